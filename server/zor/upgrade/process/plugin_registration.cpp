// The plugin adapter's registration: the web-client plug-in component over
// a pooled session of the service's own token.
#include "server/component/plugin/registration.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/zor/upgrade/process/process.h"

namespace zelc::zor::upgrade::process {

Status RegisterPlugin(const Context& ctx) {
  util::kaltoclient::Connection conn;
  conn.Auth = "token";
  return component::plugin::Register(ctx, serviceconfig::Get(), conn);
}

}  // namespace zelc::zor::upgrade::process

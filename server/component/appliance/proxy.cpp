#include <string>

#include "server/component/appliance/appliance.h"
#include "server/logger/logger.h"
#include "server/util/http/http.h"

namespace zelc::component::appliance {

namespace {
constexpr size_t kMaxNoProxy = 64 * 1024;
}

std::string GetProcessNO_PROXY(const Context& ctx) {
  std::string v = util::http::ProcessNoProxy();
  logger::WithCtxOpID(ctx).Infof("Retrieved Zelc environment 'NO_PROXY={}'", v);
  return v;
}

// The list is kept with the HTTP clients' proxy settings, not put into the
// environment: setenv would race getenv in every other thread.
Status SetProcessNO_PROXY(const Context& ctx, const std::string& value) {
  auto log = logger::WithCtxOpID(ctx);
  if (value.size() > kMaxNoProxy || value.find('\0') != std::string::npos) {
    Error e(value.size() > kMaxNoProxy ? "NO_PROXY value is longer than 65536 bytes"
                                       : "NO_PROXY value holds a NUL byte");
    log.Infof("Setting Zelc environment 'NO_PROXY=({} bytes)'", value.size());
    log.Errorf("Failed to set the environment variable: {}", e.Text());
    return Fail(std::move(e));
  }
  log.Infof("Setting Zelc environment 'NO_PROXY={}'", value);
  util::http::SetProcessNoProxy(value);
  return Ok();
}

}  // namespace zelc::component::appliance

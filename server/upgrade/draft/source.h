// What the draft reads of the managed inventories and of the source
// appliance itself: pooled sessions (handed back when their holder ends),
// the appliance's own VM and its name, the network and IP families of its
// first ethernet interface, and its deployment size.
//
//   ServerAccess a = WithDefaults({});
//   Session s = a.Open(ctx, conn);          // conn none: the appliance's own server
//   if (!s) return ...(s.Err());
//   auto vm = a.findVM(ctx, s.API());
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"
#include "server/component/deployment/config/config.h"
#include "server/component/network/config/interface.h"
#include "server/krlib/vm_client.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/zor/client/client.h"

namespace zelc::upgrade::draft {

using KaltoClient = util::kaltoclient::ClientPtr;
using ApiClient = kalto::zyvo25::ClientPtr;
using Interfaces = std::vector<component::network::config::Interface>;

// The network of the appliance's first ethernet interface.
struct SourceNetwork {
  std::string Name;
  std::string Mode;                   // as the VM client gives it, upper case
  std::vector<std::string> Families;  // "IPV4", "IPV6", one per address, at least one
};

class Session;

// The service's own collaborators unless replaced; every empty one takes
// the real one (WithDefaults).
struct ServerAccess {
  std::function<zor::client::ClientResult(const Context&, const std::optional<datamodels::Connection>&)>
      createClient;
  std::function<void(const Context&, const KaltoClient&)> release;
  std::function<Result<std::optional<kalto::object::VirtualMachine>>(const Context&, const ApiClient&)> findVM;
  // The VM's "name" property.
  std::function<Result<std::string>(const Context&, const KaltoClient&, const kalto::object::VirtualMachine&)>
      vmName;
  krlib::VMClientFactory vmClient;
  std::function<Result<SourceNetwork>(const Context&, const kalto::object::VirtualMachine&, const ApiClient&)>
      getNetwork;
  // The source's deployment size option.
  std::function<Result<component::deployment::config::VMResource>(const Context&)> sourceSize;

  // A pooled session for the connection; none: the appliance's own server.
  Session Open(const Context& ctx, const std::optional<datamodels::Connection>& conn) const;
};
ServerAccess WithDefaults(ServerAccess a);

// A pooled session, handed back exactly once when the holder ends.
class Session {
 public:
  Session(const ServerAccess* a, Context ctx, zor::client::ClientResult r)
      : a_(a), ctx_(std::move(ctx)), r_(std::move(r)) {}
  Session(Session&& o) noexcept : a_(o.a_), ctx_(o.ctx_), r_(std::exchange(o.r_, {})) {}
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session() {
    if (r_.Client) a_->release(ctx_, r_.Client);
  }
  explicit operator bool() const { return r_.Client != nullptr; }
  // Why there is no client.
  Error Err() const { return r_.Err ? *r_.Err : Error("no managed-object client"); }
  const KaltoClient& Client() const { return r_.Client; }
  ApiClient API() const { return r_.Client ? r_.Client->Client_ : nullptr; }

 private:
  const ServerAccess* a_;
  Context ctx_;
  zor::client::ClientResult r_;
};

// The network and IP families of the appliance's first ethernet interface
// (the second entry of the interface list) on the VM's own card.
Result<SourceNetwork> GetKRNetwork(const Context& ctx, const kalto::object::VirtualMachine& vm, krlib::VMClient& vc,
                                   const Interfaces& interfaces);

// The size words of the source's option ("small", "regular").
Result<std::pair<std::string, std::string>> GetSourceApplianceDeploymentSize(const Context& ctx,
                                                                           const ServerAccess& a);

}  // namespace zelc::upgrade::draft

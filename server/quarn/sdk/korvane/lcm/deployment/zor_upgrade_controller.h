// Client of a peer appliance's upgrade-controller interface: of its
// operations only "get" answers, telling whether the peer's service is up
// and whether that appliance is the target of a running upgrade.
//
//   auto c = deployment::NewZORUpgradeControllerClient(connector);   // makes no call
//   auto info = c->GetWithContext(ctx);                             // {IsHealthy, IsTarget}
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::quarnsdk::lcm::deployment {

inline constexpr std::string_view kZORUpgradeControllerInterface =
    "com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller";

struct ZORUpgradeControllerInfo : quarn::bindings::StructureOf<ZORUpgradeControllerInfo> {
  bool IsHealthy = false;
  bool IsTarget = false;
  static quarn::bindings::BindingTypePtr Type__();
};

class ZORUpgradeControllerClient {
 public:
  virtual ~ZORUpgradeControllerClient() = default;
  virtual Result<ZORUpgradeControllerInfo> GetWithContext(const Context& ctx) = 0;
};
using ZORUpgradeControllerClientPtr = std::shared_ptr<ZORUpgradeControllerClient>;

// Never null for a connector.
ZORUpgradeControllerClientPtr NewZORUpgradeControllerClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::quarnsdk::lcm::deployment

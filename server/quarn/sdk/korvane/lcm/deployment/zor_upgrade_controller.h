// Client of a peer appliance's upgrade-controller interface
// "com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller": of its
// operations only "get" answers on a peer of this release, telling whether
// the peer's service is up and whether that appliance is the target of a
// running upgrade. Record and operation are the served interface's own
// (ZORUpgradeControllerTable).
//
//   auto c = deployment::NewZORUpgradeControllerClient(connector);   // makes no call
//   auto info = c->GetWithContext(ctx);                             // {IsHealthy, IsTarget}
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/quarn/korvane/lcm/deployment/upgrade_support.h"

namespace zelc::quarnsdk::lcm::deployment {

inline constexpr std::string_view kZORUpgradeControllerInterface =
    "com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller";

using quarnapi::korvane::lcm::deployment::ZORUpgradeControllerInfo;

class ZORUpgradeControllerClient {
 public:
  virtual ~ZORUpgradeControllerClient() = default;
  virtual Result<ZORUpgradeControllerInfo> GetWithContext(const Context& ctx) = 0;
};
using ZORUpgradeControllerClientPtr = std::shared_ptr<ZORUpgradeControllerClient>;

// Never null for a connector.
ZORUpgradeControllerClientPtr NewZORUpgradeControllerClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::quarnsdk::lcm::deployment

#include "server/upgrade/zor/target/target.h"

#include "server/logger/logger.h"
#include "server/zor/upgrade/controller.h"

namespace zelc::upgrade::zor::target {

Result<client::ZORUpgradeControllerInfo> GetInfo(const Context& ctx) {
  logger::WithCtxOpID(ctx).Debug("Getting Information about the controller.");
  auto c = zelc::zor::upgrade::GetController();
  client::ZORUpgradeControllerInfo info;
  info.IsHealthy = true;
  info.IsTarget = c && c->IsTargetPeer();
  return info;
}

}  // namespace zelc::upgrade::zor::target

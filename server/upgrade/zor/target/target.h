// What this appliance's upgrade-controller API answers a peer: healthy, and
// whether it is the target of a running upgrade.
//
//   auto info = target::GetInfo(ctx);   // {IsHealthy: true, IsTarget: ...}
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/zor/client/client.h"

namespace zelc::upgrade::zor::target {

// Never fails; IsTarget is false while no upgrade controller exists.
Result<client::ZORUpgradeControllerInfo> GetInfo(const Context& ctx);

}  // namespace zelc::upgrade::zor::target

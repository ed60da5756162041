// The cluster HA operations the Switchover state runs for an upgrade into
// the HA slot, over one inventory of the target location's cluster and one
// host credential table: the state refills the table and the swap reads it.
//
//   stateexecutors::SetHaOperations(highavailability::NewHaOperations(store));
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/highavailability/highavailability.h"
#include "server/upgrade/zor/stateexecutors/stateexecutors.h"

namespace zelc::upgrade::highavailability {

// Makes the switchover object over the shared inventory and table; called
// on first use (the default, NewHaSwitchover, opens the server database).
using SwitchoverMaker = std::function<Result<std::shared_ptr<HaSwitchover>>(
    const Context&, std::shared_ptr<component::ha::HAInventory>, std::shared_ptr<database::HostDetails>)>;

zor::stateexecutors::HaOperations NewHaOperations(std::shared_ptr<dataproviders::UpgradeContextProvider> store,
                                                  SwitchoverMaker make = {});

}  // namespace zelc::upgrade::highavailability

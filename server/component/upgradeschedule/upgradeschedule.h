// The switchover schedule waiter: holds the upgrade between preparation and
// switchover until the user's window opens and the upgrade is prepared (the
// target nearly caught up, its services started ahead), planning afresh
// whenever the apply spec changes.
//
//   upgradeschedule::scheduleWaiter w;
//   Status s = w.WaitForSchedule(ctx, *store);   // no error: switch over now
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/result.h"
#include "server/util/clock/clock.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"

namespace zelc::component::upgradeschedule {

using Provider = upgrade::dataproviders::UpgradeContextProvider;

class scheduleWaiter {
 public:
  Status WaitForSchedule(const Context& ctx, Provider& ucp);
  // The schedule's times and the waits between checks.
  util::clock::ClockPtr clock = util::clock::Real();
};

// "PREPARED", or "PREPARING" with less than 10 MiB left to replicate, the
// services started ahead and no failure.
bool IsPrepared(const upgrade::datamodels::UpgradeContext& c);
// The readiness poll interval of a configured one: 30 s for 0 or less.
std::chrono::nanoseconds CheckInterval(std::chrono::nanoseconds configured);

}  // namespace zelc::component::upgradeschedule

/*
 * Holds an upgrade back until its switchover may start. The public wait subscribes to change
 * signals, then loops: it reads the current upgrade context, works out how long it may wait, and
 * sleeps until a signal, a periodic readiness check or the schedule timer wakes it. A wake-up
 * either ends the wait as ready, makes the loop plan again from a fresh context, or fails. Service
 * settings are refreshed when an end time is planned for, and again when an unprepared upgrade has
 * reached its schedule.
 */
#include "server/component/upgradeschedule/upgradeschedule.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/channel.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeschedule {

namespace {

namespace dm = upgrade::datamodels;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

// kPlanAgain makes WaitForSchedule read the context anew and wait again; kReady ends its loop with
// success.
enum WaitNextStep { kPlanAgain = 1, kReady = 2 };

// Stands for no readiness deadline.
constexpr auto kNoDeadline = std::chrono::hours(24 * 7 * 365);
constexpr auto kDefaultEstimate = 600s;

constexpr std::string_view kNotReady = "korvane.deployment.migration_upgrade.scheduled_downtime_not_ready.error";

// Chooses the resolution by whether the upgrade cancels itself. A missing cancellation policy
// counts as no automatic cancel and gives the resumable text.
Error ScheduleError(const dm::UpgradeContext& c) {
  const auto& policy = c.UpgradeParameters.CancellationPolicy;
  const bool autoCancel = policy && policy->AutoCancel;
  util::message::Definition d{
      kNotReady, autoCancel ? "korvane.deployment.migration_upgrade.scheduled_downtime_not_ready.resolution"
                            : "korvane.deployment.migration_upgrade.scheduled_downtime_not_ready_resumable.resolution"};
  return d.Err();
}

// Flooring to whole seconds keeps fractions out of the text.
std::string Time(const std::optional<dm::TimePoint>& t) {
  return t ? fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(*t)) : "<nil>";
}

Result<serviceconfig::UpgradeConfig> Refreshed(const Context& ctx) {
  if (auto s = serviceconfig::RefreshConfig(ctx); !s) {
    logger::WithCtxOpID(ctx).Errorf("Failed to refresh the service config: {}", s.error().Text());
    return Fail(s.error());
  }
  return serviceconfig::Get().Upgrade;
}

// Decides whether an upgrade may go on once its schedule is reached. A prepared one passes without
// touching the configuration; for others the configured behavior decides.
Status validatePrepared(const Context& ctx, const dm::UpgradeContext& c) {
  auto log = logger::WithCtxOpID(ctx);
  if (IsPrepared(c)) return Ok();
  log.Warn("The upgrade is not in Prepared state when the schedule was reached");
  auto cfg = Refreshed(ctx);
  if (!cfg) {
    log.Errorf("Failed to get schedule behavior for not prepared state: {}", cfg.error().Text());
    return Fail(cfg.error());
  }
  const std::string& behavior = cfg->ScheduledUpgradeUnpreparedBehavior;
  log.Infof("The upgrade is configured to '{}' unprepared upgrade.", behavior);
  // Exactly "ignore" lets an unprepared upgrade pass. Any other value, empty included, ends in the
  // schedule error.
  if (behavior == "ignore") return Ok();
  log.Error("Upgrade is not allowed to continue without Prepared state");
  return Fail(ScheduleError(c));
}

// Waits for one planning round. c is the snapshot the round was planned with, while the checks
// inside the loop ask ucp for the current state.
Result<WaitNextStep> waitOptimalSwitchover(const Context& ctx, util::clock::Clock& clock, Provider& ucp,
                                           const std::optional<dm::TimePoint>& start,
                                           const std::optional<dm::TimePoint>& end,
                                           const upgrade::dataproviders::SignalQueue& q,
                                           const upgrade::dataproviders::SignalQueue& readiness,
                                           const dm::UpgradeContext& c) {
  auto log = logger::WithCtxOpID(ctx);
  const auto now = clock.Now();
  // Without an end time this stays in place, so the timer lies about seven years ahead and signals
  // and periodic checks drive the loop.
  std::chrono::nanoseconds wait = kNoDeadline;
  if (end) {
    auto cfg = Refreshed(ctx);
    if (!cfg) return Fail(cfg.error());
    const auto offset = cfg->ScheduledUpgradeReadinessCheckOffset;
    log.Infof("The upgrade is configured to check '{}' before the schedule for Prepared state.",
              std::chrono::duration_cast<std::chrono::seconds>(offset));
    std::chrono::nanoseconds estimate = serviceconfig::Get().Upgrade.SwitchoverBaseEstimatedDuration;
    if (estimate == estimate.zero()) estimate = kDefaultEstimate;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*end - now);
    // The switchover must still fit before the end. With an estimate of 600s, 500s left fails at
    // once, whether or not the upgrade is prepared.
    if (left < estimate) {
      log.Warnf(
          "There is not enough time to run the switchover. The switchover is estimated to to take {}s, but it must "
          "also be completed by: {}",
          std::chrono::duration<double>(estimate).count(), Time(end));
      return Fail(ScheduleError(c));
    }
    // Time until the prepared state must be checked. With 3600s left, an estimate of 600s and an
    // offset of 300s, the timer fires after 2700s. With 800s left the result is -100s and the
    // check runs right away.
    wait = left - estimate - offset;
  }
  // At exactly zero as well: re-planning would find zero again and spin
  // until the clock moved on.
  if (wait <= wait.zero()) {
    log.Info("Validating that the upgrade is ready for downtime");
    if (auto s = validatePrepared(ctx, c); !s) {
      log.Errorf("Failed to validate the upgrade is prepared: {}", s.error().Text());
      return Fail(s.error());
    }
    // The check has been done for this round, so the timer is pushed far out; otherwise it would
    // fire immediately and repeat the check.
    wait = kNoDeadline;
  }

  const auto interval = CheckInterval(serviceconfig::Get().Upgrade.OptimalDowntimeCheckInterval);
  const auto begin = clock.Now();
  const auto timerAt = begin + std::chrono::duration_cast<SysClock::duration>(wait);
  auto nextTick = begin + std::chrono::duration_cast<SysClock::duration>(interval);
  for (;;) {
    // Sleeps until the earlier of timer and tick. The deadline context derives from ctx, so
    // cancelling ctx ends the sleep as well.
    auto [until, cancel] = clock.WithDeadline(ctx, std::min(timerAt, nextTick));
    Result<upgrade::dataproviders::Signal> sig = Fail(Error(ErrCanceled));
    bool changed = false;
    // Readiness signals are optional, and a closed queue is left out because receiving from it
    // would return at once on every turn.
    if (readiness && !readiness->Closed()) {
      auto which = Select(
          until,
          OnReceive(*q,
                    [&](std::optional<upgrade::dataproviders::Signal> v) {
                      // An empty value means the queue was closed, which is turned into an error
                      // so the code below can tell it from a real signal.
                      sig = v ? Result<upgrade::dataproviders::Signal>(*v) : Fail(Error(ErrClosed));
                    }),
          OnReceive(*readiness, [&](const std::optional<upgrade::dataproviders::Signal>&) { changed = true; }));
      if (!which) sig = Fail(which.error());
    } else {
      sig = q->Receive(until);
    }
    cancel();
    // What the readiness is judged by changed: a prepared upgrade goes on at
    // once instead of at the next check; else the checks keep their pace.
    if (changed) {
      const auto t = clock.Now();
      // Being prepared does not count up to and including the start time. nextTick is left alone,
      // so the periodic check still comes when it was due.
      if (start && t <= *start) continue;
      if (!IsPrepared(ucp.Get())) continue;
      log.Info("Checking if the upgrade is prepared to start the switchover.");
      log.Infof("Upgrade is prepared: {}", true);
      return kReady;
    }
    // The signal's content is not used; its arrival is enough to plan again from the current
    // context.
    if (sig) {
      log.Info("The upgrade schedule is changing, will re-calculate and wait for the new time.");
      return kPlanAgain;
    }
    if (sig.error().Is(ErrClosed)) return Fail(sig.error());
    // Tests the caller's context, not the derived one. If just the deadline ran out, control goes
    // on to the clock comparisons.
    if (ctx.Done()) {
      log.Info("The context was cancelled, stopped waiting for the upgrade time to be reached.");
      return Fail(*ctx.Err());
    }
    const auto t = clock.Now();
    // Skips ticks that were missed instead of running them one after another. With a 30s interval,
    // a tick due at 10:00:00 and the clock at 10:01:10, the next one is 10:01:30.
    if (t >= nextTick) {
      while (nextTick <= t) nextTick += std::chrono::duration_cast<SysClock::duration>(interval);
      if (start && t <= *start) continue;
      log.Info("Checking if the upgrade is prepared to start the switchover.");
      const bool prepared = IsPrepared(ucp.Get());
      log.Infof("Upgrade is prepared: {}", prepared);
      if (prepared) return kReady;
      continue;
    }
    // Planning again finds the remaining wait used up if the schedule and settings are unchanged,
    // and that is where the prepared state gets validated. If a tick was due at the same moment,
    // it was handled first and the timer is seen on the next turn.
    if (t >= timerAt) {
      log.Info("Upgrade checking Prepare state before schedule");
      return kPlanAgain;
    }
  }
}

}  // namespace

// Also accepts an upgrade still preparing if its services are prestarted, nothing has failed, and
// database and file data together have less than 10 remaining: 4 and 5 pass, 5 and 5 do not.
bool IsPrepared(const dm::UpgradeContext& c) {
  if (c.StatusState == "PREPARED") return true;
  return c.StatusState == "PREPARING" && c.RemainingDbData + c.RemainingFileData < 10 && c.ServicesPrestarted &&
         !c.CombinedStatus.FailureError;
}

// Zero or negative settings become 30s. The loop that moves nextTick forward relies on a positive
// interval and would not end without one.
std::chrono::nanoseconds CheckInterval(std::chrono::nanoseconds configured) {
  return configured > configured.zero() ? configured : std::chrono::nanoseconds(30s);
}

// Returns success when the switchover may start and an error when waiting fails or is cancelled.
// Subscribing comes before the first read of the context, so a change made after that read can
// still wake the wait.
Status scheduleWaiter::WaitForSchedule(const Context& ctx, Provider& ucp) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Checking for upgrade schedule");
  auto q = ucp.SubscribeSwitchoverBehaviorChanges();
  // Ends the subscription on every return path. It holds a reference to q, so q has to be declared
  // before it.
  struct Unsubscribe {
    Provider& ucp;
    const upgrade::dataproviders::SignalQueue& q;
    ~Unsubscribe() { ucp.UnsubscribeSwitchoverBehaviorChanges(q); }
  } unsubscribe{ucp, q};
  // May be empty, which the guard below tests before unsubscribing.
  auto readiness = ucp.SubscribeReadinessChanges();
  struct UnsubscribeReadiness {
    Provider& ucp;
    const upgrade::dataproviders::SignalQueue& q;
    ~UnsubscribeReadiness() {
      if (q) ucp.UnsubscribeReadinessChanges(q);
    }
  } unsubscribeReadiness{ucp, readiness};

  for (;;) {
    // A copy for this turn. start and end refer into it, so they stay valid and unchanged through
    // the wait even if the provider's context moves on.
    const dm::UpgradeContext c = ucp.Get();
    const auto& start = c.ApplySpec.StartSwitchover;
    const auto& end = c.ApplySpec.EndSwitchover;
    if (start) {
      log.Infof("Schedule is set to start at ({}) and end at ({}), running schedule work", Time(start), Time(end));
    } else if (end) {
      log.Infof("Schedule is set to end at ({}), running schedule work", Time(end));
    } else if (c.ApplySpec.OptimalOverallUpgradeTime) {
      // Reached when neither start nor end is set; a schedule takes precedence over this option.
      // There is nothing to wait for, not even the prepared state.
      log.Info("Upgrade is set for optimal overall upgrade time, starting switchover ");
      return Ok();
    } else {
      log.Info("Upgrade is set for optimal downtime, monitoring");
    }
    auto next = waitOptimalSwitchover(ctx, *clock, ucp, start, end, q, readiness, c);
    if (!next) {
      log.Errorf("Failed waiting for the upgrade: {}", next.error().Text());
      return Fail(next.error());
    }
    if (*next == kReady) {
      log.Info("The upgrade is ready for switchover.");
      return Ok();
    }
    log.Infof("The upgrade is not yet ready for upgrade, next step for WaitSchedule: {}", static_cast<int>(*next));
  }
}

}  // namespace zelc::component::upgradeschedule

#include "server/upgrade/zor/orchestrator.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::zor {
namespace {

namespace dm = datamodels;

constexpr util::message::Definition kCancelNotAllowed{"korvane.deployment.migration_upgrade.cancel_not_allowed",
                                                      "korvane.deployment.migration_upgrade.cancel_not_allowed.resolution"};

// MiB that one minute of replication is taken to move.
constexpr std::int64_t kMiBPerMinute = 150;
// Minutes beyond this are taken as this, so no time or product overflows.
constexpr std::int64_t kMaxMinutes = std::int64_t{100} * 365 * 24 * 60;

constexpr util::message::Definition kSwitchoverCombination{
    "korvane.deployment.applyspec.unsupported_switchover_combination",
    "korvane.deployment.applyspec.unsupported_switchover_combination.resolution"};
constexpr util::message::Definition kReplicationPauseCombination{
    "korvane.deployment.applyspec.unsupported_before_data_replication_pause",
    "korvane.deployment.applyspec.unsupported_before_data_replication.resolution"};
constexpr util::message::Definition kWindowTooShort{"korvane.deployment.applyspec.not_proper_times_set.error",
                                                    "korvane.deployment.applyspec.not_proper_times_set.resolution"};
constexpr util::message::Definition kPauseTooLate{"korvane.deployment.applyspec.already_executed_pause",
                                                  "korvane.deployment.applyspec.already_executed_pause.resolution"};

constexpr util::message::Definition kPrecheckDuringUpgrade{
    "korvane.deployment.migration_upgrade.precheck_not_allowed_in_upgrade_error",
    "korvane.deployment.migration_upgrade.precheck_not_allowed_in_upgrade_resolution"};
constexpr util::message::Definition kNoUpgrade{"korvane.deployment.migration_upgrade.no_upgrade_error",
                                               "korvane.deployment.migration_upgrade.no_upgrade_resolution"};
constexpr util::message::Definition kPrecheckDuringSwitchover{
    "korvane.deployment.migration_upgrade.precheck_not_allowed_error",
    "korvane.deployment.migration_upgrade.precheck_not_allowed_resolution"};
constexpr util::message::Definition kPrecheckDuringCancel{
    "korvane.deployment.migration_upgrade.precheck_not_allowed_in_cancellation_state_error",
    "korvane.deployment.migration_upgrade.precheck_not_allowed_in_cancellation_state_resolution"};

// Seconds in their shortest decimal form: 600, 90.5.
std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

}  // namespace

DefaultZorOrchestrator::DefaultZorOrchestrator(std::shared_ptr<dataproviders::UpgradeContextProvider> store,
                                               std::shared_ptr<Executor> executor,
                                               std::function<std::chrono::nanoseconds()> minimumWindow)
    : upgradeContextProvider_(std::move(store)),
      executor_(std::move(executor)),
      minimumWindow_(std::move(minimumWindow)) {
  if (!minimumWindow_) minimumWindow_ = [] { return serviceconfig::Get().Upgrade.SwitchoverBaseEstimatedDuration; };
}

dm::ValidationParams DefaultZorOrchestrator::GetValidationParams() {
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  return c.IsUpgradeRunning() ? c.GetValidationParams() : dm::ValidationParams{};
}

zelc::Status DefaultZorOrchestrator::CanRunPrecheck(const Context& ctx, bool withoutSpec) {
  auto log = logger::WithCtxOpID(ctx);
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  if (withoutSpec && !c.IsUpgradeInitialized()) {
    log.Infof("Upgrade is not in Initialized state. Please provide an upgrade spec for precheck execution");
    return Fail(kNoUpgrade.NotAllowedInCurrentStateErr());
  }
  if (!withoutSpec && c.IsUpgradeRunning()) {
    log.Infof(
        "Running precheck for new upgrade is not allowed while the current upgrade is in progress. Wait for the "
        "upgrade to complete or call the Precheck API without any information to precheck the running upgrade.");
    return Fail(kPrecheckDuringUpgrade.NotAllowedInCurrentStateErr());
  }
  auto post = c.Status("PostUpgrade").TaskStatus();
  if (c.StatusState != "UPGRADED" && c.StatusState != "CANCELED" &&
      c.Status("Switchover").TaskStatus() != progress::kPending && post != progress::kSucceeded &&
      post != progress::kFailed) {
    log.Infof("Cannot run precheck during/after switchover state.");
    return Fail(kPrecheckDuringSwitchover.NotAllowedInCurrentStateErr());
  }
  auto cancel = c.Status("Cancel").TaskStatus();
  if (cancel == progress::kRunning || cancel == progress::kFailed) {
    log.Infof("Cannot run precheck while cancellation is in progress or is in failed state.");
    return Fail(kPrecheckDuringCancel.NotAllowedInCurrentStateErr());
  }
  return Ok();
}

zelc::Status DefaultZorOrchestrator::ValidateApplySpec(const Context& ctx, const dm::ApplySpec& spec) {
  auto log = logger::WithCtxOpID(ctx);
  const bool beforeSwitchover = spec.Pause == "BEFORE_SWITCHOVER";
  const bool beforeReplication = spec.Pause == "BEFORE_DATA_REPLICATION";
  const bool scheduled = spec.StartSwitchover || spec.EndSwitchover;
  if (beforeSwitchover && scheduled) {
    log.Warnf("Trying to set pause and start or end of switchover in Apply spec is not allowed.");
    return Fail(kSwitchoverCombination.InvalidArgumentErr());
  }
  if (beforeReplication && scheduled) {
    log.Warnf("Trying to set Before_Data_Replication pause and start or end of switchover in Apply spec is not allowed.");
    return Fail(kReplicationPauseCombination.InvalidArgumentErr());
  }
  std::chrono::nanoseconds minimum = minimumWindow_();
  if (spec.StartSwitchover && spec.EndSwitchover && minimum != std::chrono::nanoseconds::zero()) {
    // Both times are parsed input: taken to milliseconds first, so their
    // difference cannot overflow.
    using std::chrono::milliseconds;
    auto start = std::chrono::time_point_cast<milliseconds>(*spec.StartSwitchover);
    auto end = std::chrono::time_point_cast<milliseconds>(*spec.EndSwitchover);
    std::chrono::duration<double> window = end - start;
    if (window < std::chrono::duration<double>(minimum)) {
      std::string w = fmt::format("{}", window.count());
      log.Errorf(
          "The switchover phase cannot be completed in ({}s). Please extend the end time set in the apply spec to "
          "have at least ({}s) difference with the start time",
          w, Seconds(minimum));
      return Fail(kWindowTooShort.MsgArgs(w).ResArgs(Seconds(minimum)).InvalidArgumentErr());
    }
  }
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  dm::ValidationParams params = c.GetValidationParams();
  if (beforeSwitchover && params.UpgradeState.ScheduleWaitStatus.TaskStatus() != progress::kPending) {
    log.Warnf("Trying to set switchover pause on started switchover.");
    return Fail(kPauseTooLate.InvalidArgumentErr());
  }
  if (beforeReplication && c.DesiredState.Order > dm::OrderOf("Stage")) {
    log.Warnf("Trying to set before data replication pause point post Stage.");
    return Fail(kPauseTooLate.InvalidArgumentErr());
  }
  return Ok();
}

zelc::Status DefaultZorOrchestrator::Cancel(const Context& ctx) {
  std::lock_guard l(mux_);
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  if (c.StatusState == "CANCELING" && c.Status("Cancel").TaskStatus() == progress::kRunning) return Ok();
  if (c.CanCancelUpgrade()) return executor_->Transition(ctx, dm::StateByName("Cancel"));
  return Fail(kCancelNotAllowed.NotAllowedInCurrentStateErr());
}

std::optional<config::Status> DefaultZorOrchestrator::Status(const Context&) {
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  if (c.IsEmpty()) return std::nullopt;
  config::Status out;
  out.CurrentState = c.StatusState;
  std::int64_t remaining = 0;
  if (__builtin_add_overflow(c.RemainingDbData, c.RemainingFileData, &remaining)) {
    remaining = std::numeric_limits<std::int64_t>::max();
  }
  if (out.CurrentState == "PREPARING" && remaining < 10 && c.ServicesPrestarted &&
      c.CombinedStatus.TaskStatus() != progress::kFailed) {
    out.CurrentState = "PREPARED";
  }
  if (!(c.DesiredState == dm::ZORState{})) {
    out.DesiredState = c.DesiredState.CompleteStatus == "SWITCHOVER" ? "UPGRADED" : c.DesiredState.CompleteStatus;
  }
  out.UpgradeInfo.UpgradeTo = c.UpgradeParameters.Version;
  out.UpgradeInfo.StartSwitchover = c.ApplySpec.StartSwitchover;
  out.UpgradeInfo.EndSwitchover = c.ApplySpec.EndSwitchover;
  out.UpgradeInfo.Pause = c.ApplySpec.Pause;
  out.UpgradeInfo.RemainingReplicationData = remaining;
  out.UpgradeInfo.Identifier = c.UUID;
  out.CombinedStatus = c.CombinedStatus;
  out.Notifications = c.Notifications;
  return out;
}

std::string DefaultZorOrchestrator::CheckPlannedDowntime(const Context& ctx, std::int64_t minutes) {
  auto log = logger::WithCtxOpID(ctx);
  auto st = Status(ctx);
  if (!st) {
    log.Infof("There is no upgrade configured");
    return "NO";
  }
  minutes = std::clamp(minutes, -kMaxMinutes, kMaxMinutes);
  const std::string& state = st->CurrentState;
  if (st->UpgradeInfo.StartSwitchover) {
    auto horizon = std::chrono::system_clock::now() + std::chrono::minutes(minutes);
    log.Infof("Planned downtime at {}, requested {} minutes until {}", *st->UpgradeInfo.StartSwitchover, minutes,
              horizon);
    if (state == "CANCELED" || state == "UPGRADED") {
      log.Infof("Upgrade has finished or is canceled, ignoring schedule");
      return "NO";
    }
    return horizon > *st->UpgradeInfo.StartSwitchover ? "YES" : "NO";
  }
  log.Infof("No scheduled downtime.");
  // Only the two known pauses count; any other text is no pause.
  const auto& pause = st->UpgradeInfo.Pause;
  if (pause && (*pause == "BEFORE_DATA_REPLICATION" || *pause == "BEFORE_SWITCHOVER")) return "NO";
  if (state.empty() || state == "INITIALIZING" || state == "INITIALIZED") return "NO";
  if (state == "STAGING") return minutes > 14 ? "YES" : minutes >= 2 ? "UNKNOWN" : "NO";
  if (state == "STAGED") return minutes >= 3 ? "YES" : "NO";
  if (state == "PREPARING" || state == "PREPARED") {
    log.Infof("Preparing, no schedule configured.");
    return minutes > 2 || st->UpgradeInfo.RemainingReplicationData < minutes * kMiBPerMinute ? "YES" : "UNKNOWN";
  }
  if (state == "SWITCHOVER" || state == "CANCELING") return "YES";
  if (state == "UPGRADED" || state == "CANCELED") return "NO";
  log.Errorf("An unexpected status received: [{}]", state);
  return "UNKNOWN";
}

}  // namespace zelc::upgrade::zor

#include "server/upgrade/zor/orchestrator.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "server/logger/logger.h"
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

}  // namespace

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

// The telemetry record of one reduced-downtime upgrade: identity, versions,
// start and end, outcome and error, resumes, database size, the durations
// of the upgrade's states and of its main tasks (from the engine's spans),
// the features it used and the notifications it raised. Read only.
//
//   telemetry::Install();                       // at start-up, before the pools are built
//   auto r = telemetry::Collect(ctx, uc);        // ctx: a step's, bound to the engine
//   std::string json = telemetry::ToJSON(*r);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/workflow/state/state.h"

namespace zelc::zor::upgrade::telemetry {

using TimePoint = std::chrono::system_clock::time_point;

struct Features {
  std::string ID;
  std::optional<TimePoint> ScheduledStartSwitchover, ScheduledEndSwitchover;
  std::optional<TimePoint> SwitchoverStart;
  std::string PausePoint;
  bool LocalUsersPreserved = false;
  std::string MultipleNics;
  bool ThirdPartyToolsWarning = false;
  bool InteropWarning = false;
  bool OptimalDowntimeBehavior = false;
  bool PreservedVMName = false;
  bool SourceDelete = false;
  bool Yiq = false;
  std::string Krha;
  std::string TargetContainer;
  // Needs the placement through the managed server: not filled yet.
  std::string TargetLocation;
  std::string TargetDetailLocation;
  std::string TargetDatastore;
  bool TargetDiskThin = false;
  std::string TargetNetwork;
  std::string SourceNetwork;
  std::string TshirtSize, TshirtStorageSize;
  std::string SourcePowerOff;
  bool VMReservation = false;
  std::string CancellationPolicy;
  bool LogicalReplicationEnabled = false;
};

// Task durations in whole seconds by field key, in the record's order.
struct TaskDurations {
  std::string ID;
  std::vector<std::pair<std::string, std::int64_t>> Seconds;
};

struct NotificationData {
  std::string ID, MsgID, ResolutionID, NotificationType;
};

struct Record {
  std::string ID, UpgradeUUID, KrUUID;
  TimePoint StartTime{}, EndTime{};
  std::string SourceVersion, TargetVersion, Environment;
  bool Upgraded = false;
  std::string UpgradeErr, UpgradeErrRes;
  std::int64_t ResumeCount = 0, ResumeCountCancel = 0;
  std::string ResumeDetails;
  std::int64_t DBSize = 0;
  std::int64_t OverallDuration = 0, PreparationDuration = 0, SwitchoverDuration = 0, PostUpgradeDuration = 0,
               CancelDuration = 0;
  std::int64_t EstimatedPreparationDuration = 14400, EstimatedSwitchoverDuration = 600;
  Features Feature;
  TaskDurations Duration;
  std::optional<std::vector<NotificationData>> Notifications;
};

// Where the identifiers and the clock come from; tests replace them.
struct Sources {
  std::function<Result<std::string>(const Context&)> DomainID;
  std::function<Result<std::string>(const Context&)> InstanceUUID;
  std::function<TimePoint()> Now;
};
Sources DefaultSources();

// Only the two identifiers can fail it; every other missing value leaves
// its field empty, false or 0 (logged where the value was malformed).
Result<Record> Collect(const Context& ctx, const zelc::upgrade::datamodels::UpgradeContext& uc,
                       const Sources& from = DefaultSources());
// Task durations from the engine's spans: a phase that occurs twice counts
// its last occurrence; a missing span gives 0.
TaskDurations TasksFromSpans(const std::string& id, const std::vector<workflow::state::Span>& spans);
// The record's JSON text, keys as the analytics channel expects them.
std::string ToJSON(const Record& r);

// Installs Collect as the telemetry collector of the upgrade's pools.
void Install();

}  // namespace zelc::zor::upgrade::telemetry

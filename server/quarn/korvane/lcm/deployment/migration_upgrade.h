// Records of the served status and planned-downtime interfaces of the
// migration-based upgrade: the status of the whole upgrade with its
// subtasks, and whether a downtime is expected within a number of minutes.
//
// StatusInfo and StatusTask carry the status union: by "status", which of
// progress, start_time, end_time and error must be set or unset. A record
// that breaks it does not convert, in either direction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarnlib/pqy/task/info.h"
#include "quarnlib/quarn/std/std_types.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade {

using quarn::bindings::BindingTypePtr;
using TimePoint = quarn::bindings::TimePoint;

struct StatusStateEnum : common::TextEnum {  // "INITIALIZING" ... "CANCELED"
  using TextEnum::TextEnum;
};
struct StatusBreakPointEnum : common::TextEnum {  // "BEFORE_NETWORK_IS_PRESERVED"
  using TextEnum::TextEnum;
};
struct PlannedDowntimeExpectedEnum : common::TextEnum {  // "YES", "NO", "UNKNOWN"
  using TextEnum::TextEnum;
};

inline constexpr std::string_view kStatusStateEnumName = "com.tarvik.korvane.lcm.deployment.migration_upgrade.status.state";
inline constexpr std::string_view kStatusBreakPointEnumName =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.status.break_point";
inline constexpr std::string_view kPlannedDowntimeExpectedEnumName =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime.expected";

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.status.task"
struct StatusTask : common::Record<StatusTask> {
  std::optional<quarn::pqy::task::Progress> Progress;
  std::optional<notifications::Notifications> Notifications;
  quarn::standard::LocalizableMessage Description;
  common::StatusEnum Status;
  bool Cancelable = false;
  quarn::data::ErrorValuePtr Error_;  // null is absent
  std::optional<TimePoint> StartTime;
  std::optional<TimePoint> EndTime;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.status.upgrade_info"
struct StatusUpgradeInfo : common::Record<StatusUpgradeInfo> {
  std::optional<std::string> UpgradeTo;
  std::optional<TimePoint> StartSwitchover;
  std::optional<TimePoint> EndSwitchover;
  std::optional<MigrationUpgradePausePolicyEnum> Pause;
  quarn::data::ErrorValuePtr Error_;  // null is absent
  // Never set by this service; read when a peer sends them.
  std::optional<StatusStateEnum> UpgradeState;
  std::optional<StatusStateEnum> DesiredState;
  std::optional<TimePoint> ScheduledDowntime;
  std::int64_t RemainingReplicationData = 0;  // MiB
  std::optional<StatusBreakPointEnum> PausedAt;
  std::optional<std::string> Identifier;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.status.info"
struct StatusInfo : common::Record<StatusInfo> {
  std::map<std::string, StatusTask> Subtasks;
  std::vector<std::string> SubtaskOrder;
  std::optional<StatusStateEnum> CurrentState;
  std::optional<StatusStateEnum> DesiredState;
  std::optional<quarn::pqy::task::Progress> Progress;
  std::optional<notifications::Notifications> Notifications;
  StatusUpgradeInfo UpgradeInfo;
  TimePoint LastUpdateTime{};
  quarn::standard::LocalizableMessage Description;
  common::StatusEnum Status;
  bool Cancelable = false;
  quarn::data::ErrorValuePtr Error_;  // null is absent
  std::optional<TimePoint> StartTime;
  std::optional<TimePoint> EndTime;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime.info"
struct PlannedDowntimeInfo : common::Record<PlannedDowntimeInfo> {
  PlannedDowntimeExpectedEnum Expected;
  static BindingTypePtr Type__();
};

BindingTypePtr StatusInfoBindingType();
BindingTypePtr StatusTaskBindingType();
BindingTypePtr StatusUpgradeInfoBindingType();
BindingTypePtr PlannedDowntimeInfoBindingType();

}  // namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade

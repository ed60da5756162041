#include "server/quarn/korvane/lcm/deployment/migration_upgrade.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade {

using namespace quarn::bindings;

namespace {

BindingTypePtr Opt(BindingTypePtr t) { return NewOptionalType(std::move(t)); }
template <class E>
BindingTypePtr EnumOf(std::string_view wire) {
  return NewEnumType<E>(std::string(wire));
}

// By "status": which of progress, start_time, end_time and error must be set
// (true), may be set (false), and, for the fields no case names, must be
// unset. A value with no entry, "PENDING" among them, allows none.
ValidatorPtr StatusUnion() {
  const std::vector<FieldData> running{{"progress", true}, {"start_time", true}};
  const std::vector<FieldData> succeeded{{"progress", true}, {"start_time", true}, {"end_time", true}};
  const std::vector<FieldData> ended{{"progress", true}, {"error", false}, {"start_time", true}, {"end_time", true}};
  return NewUnionValidator("status", {{"PENDING", {}},
                                      {"RUNNING", running},
                                      {"BLOCKED", running},
                                      {"SUCCEEDED", succeeded},
                                      {"FAILED", ended},
                                      {"CANCELED", ended}});
}

BindingTypePtr StatusRef() { return EnumOf<common::StatusEnum>(common::kStatusEnumName); }

}  // namespace

BindingTypePtr StatusTaskBindingType() {
  using R = StatusTask;
  return RecordBuilder<R>("com.tarvik.korvane.lcm.deployment.migration_upgrade.status.task")
      .Field("progress", QUARN_MEMBER(R, Progress), Opt(NewReferenceType(&quarn::pqy::task::ProgressBindingType)))
      .Field("notifications", QUARN_MEMBER(R, Notifications),
             Opt(NewReferenceType(&notifications::NotificationsBindingType)))
      .Field("description", QUARN_MEMBER(R, Description),
             NewReferenceType(&quarn::standard::LocalizableMessageBindingType))
      .Field("status", QUARN_MEMBER(R, Status), StatusRef())
      .Field("cancelable", QUARN_MEMBER(R, Cancelable), NewBooleanType())
      .Field("error", QUARN_MEMBER(R, Error_), Opt(NewAnyErrorType()))
      .Field("start_time", QUARN_MEMBER(R, StartTime), Opt(NewDateTimeType()))
      .Field("end_time", QUARN_MEMBER(R, EndTime), Opt(NewDateTimeType()))
      .Validator(StatusUnion())
      .Struct();
}

BindingTypePtr StatusUpgradeInfoBindingType() {
  using R = StatusUpgradeInfo;
  return RecordBuilder<R>("com.tarvik.korvane.lcm.deployment.migration_upgrade.status.upgrade_info")
      .Field("upgrade_to", QUARN_MEMBER(R, UpgradeTo), Opt(NewStringType()))
      .Field("start_switchover", QUARN_MEMBER(R, StartSwitchover), Opt(NewDateTimeType()))
      .Field("end_switchover", QUARN_MEMBER(R, EndSwitchover), Opt(NewDateTimeType()))
      .Field("pause", QUARN_MEMBER(R, Pause),
             Opt(EnumOf<MigrationUpgradePausePolicyEnum>(kMigrationUpgradePausePolicyEnumName)))
      .Field("error", QUARN_MEMBER(R, Error_), Opt(NewAnyErrorType()))
      .Field("upgrade_state", QUARN_MEMBER(R, UpgradeState), Opt(EnumOf<StatusStateEnum>(kStatusStateEnumName)))
      .Field("desired_state", QUARN_MEMBER(R, DesiredState), Opt(EnumOf<StatusStateEnum>(kStatusStateEnumName)))
      .Field("scheduled_downtime", QUARN_MEMBER(R, ScheduledDowntime), Opt(NewDateTimeType()))
      .Field("remaining_replication_data", QUARN_MEMBER(R, RemainingReplicationData), NewIntegerType())
      .Field("paused_at", QUARN_MEMBER(R, PausedAt), Opt(EnumOf<StatusBreakPointEnum>(kStatusBreakPointEnumName)))
      .Field("identifier", QUARN_MEMBER(R, Identifier), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr StatusInfoBindingType() {
  using R = StatusInfo;
  return RecordBuilder<R>("com.tarvik.korvane.lcm.deployment.migration_upgrade.status.info")
      .Field("subtasks", QUARN_MEMBER(R, Subtasks), NewMapType(NewStringType(), NewReferenceType(&StatusTaskBindingType)))
      .Field("subtask_order", QUARN_MEMBER(R, SubtaskOrder), NewListType(NewStringType()))
      .Field("current_state", QUARN_MEMBER(R, CurrentState), Opt(EnumOf<StatusStateEnum>(kStatusStateEnumName)))
      .Field("desired_state", QUARN_MEMBER(R, DesiredState), Opt(EnumOf<StatusStateEnum>(kStatusStateEnumName)))
      .Field("progress", QUARN_MEMBER(R, Progress), Opt(NewReferenceType(&quarn::pqy::task::ProgressBindingType)))
      .Field("notifications", QUARN_MEMBER(R, Notifications),
             Opt(NewReferenceType(&notifications::NotificationsBindingType)))
      .Field("upgrade_info", QUARN_MEMBER(R, UpgradeInfo), NewReferenceType(&StatusUpgradeInfoBindingType))
      .Field("last_update_time", QUARN_MEMBER(R, LastUpdateTime), NewDateTimeType())
      .Field("description", QUARN_MEMBER(R, Description),
             NewReferenceType(&quarn::standard::LocalizableMessageBindingType))
      .Field("status", QUARN_MEMBER(R, Status), StatusRef())
      .Field("cancelable", QUARN_MEMBER(R, Cancelable), NewBooleanType())
      .Field("error", QUARN_MEMBER(R, Error_), Opt(NewAnyErrorType()))
      .Field("start_time", QUARN_MEMBER(R, StartTime), Opt(NewDateTimeType()))
      .Field("end_time", QUARN_MEMBER(R, EndTime), Opt(NewDateTimeType()))
      .Validator(StatusUnion())
      .Struct();
}

BindingTypePtr PlannedDowntimeInfoBindingType() {
  using R = PlannedDowntimeInfo;
  return RecordBuilder<R>("com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime.info")
      .Field("expected", QUARN_MEMBER(R, Expected),
             EnumOf<PlannedDowntimeExpectedEnum>(kPlannedDowntimeExpectedEnumName))
      .Struct();
}

// The converter keeps one description per record; the binding functions
// build a new one on every call.
#define ZELC_KEPT_TYPE(R)                             \
  BindingTypePtr R::Type__() {                        \
    static const BindingTypePtr t = R##BindingType(); \
    return t;                                         \
  }
ZELC_KEPT_TYPE(StatusTask)
ZELC_KEPT_TYPE(StatusUpgradeInfo)
ZELC_KEPT_TYPE(StatusInfo)
ZELC_KEPT_TYPE(PlannedDowntimeInfo)
#undef ZELC_KEPT_TYPE

}  // namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade

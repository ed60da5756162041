#include "server/quarn/korvane/lcm/deployment/types.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

using namespace quarn::bindings;

namespace {

std::string Name(std::string_view shortName) {
  return "com.tarvik.korvane.lcm.deployment.migration_upgrade." + std::string(shortName);
}
BindingTypePtr Opt(BindingTypePtr t) { return NewOptionalType(std::move(t)); }
template <class E>
BindingTypePtr EnumOf(std::string_view wire) {
  return NewEnumType<E>(std::string(wire));
}
BindingTypePtr NotificationsRef() { return NewReferenceType(&notifications::NotificationsBindingType); }

}  // namespace

BindingTypePtr RepositorySpecBindingType() {
  using R = RepositorySpec;
  return RecordBuilder<R>("com.tarvik.korvane.lcm.deployment.repository.spec")
      .Field("address", QUARN_MEMBER(R, Address), NewUriType())
      .Field("username", QUARN_MEMBER(R, Username), Opt(NewStringType()))
      .Field("password", QUARN_MEMBER(R, Password), Opt(NewSecretType()))
      .Field("ssl_verify", QUARN_MEMBER(R, SslVerify), Opt(NewBooleanType()))
      .Field("certificate", QUARN_MEMBER(R, Certificate), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr MigrationUpgradeKrhaSpecBindingType() {
  using R = MigrationUpgradeKrhaSpec;
  return RecordBuilder<R>(Name("krha_spec"))
      .Field("passive_node_container", QUARN_MEMBER(R, PassiveNodeContainer),
             NewReferenceType(&common::ConnectionBindingType))
      .Field("witness_node_container", QUARN_MEMBER(R, WitnessNodeContainer),
             NewReferenceType(&common::ConnectionBindingType))
      .Struct();
}

BindingTypePtr MigrationUpgradeRenameVmPolicyBindingType() {
  using R = MigrationUpgradeRenameVmPolicy;
  return RecordBuilder<R>(Name("rename_vm_policy"))
      .Field("preserve_original_vm_name", QUARN_MEMBER(R, PreserveOriginalVmName), NewBooleanType())
      .Field("old_korvane_name", QUARN_MEMBER(R, OldKorvaneName), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr MigrationUpgradeDeleteVmPolicyBindingType() {
  using R = MigrationUpgradeDeleteVmPolicy;
  return RecordBuilder<R>(Name("delete_vm_policy")).Field("source_kr", QUARN_MEMBER(R, SourceKr), NewBooleanType()).Struct();
}

BindingTypePtr MigrationUpgradePostUpgradeConfigurationPolicyBindingType() {
  using R = MigrationUpgradePostUpgradeConfigurationPolicy;
  return RecordBuilder<R>(Name("post_upgrade_configuration_policy"))
      .Field("rename_vm_policy", QUARN_MEMBER(R, RenameVmPolicy),
             Opt(NewReferenceType(&MigrationUpgradeRenameVmPolicyBindingType)))
      .Field("delete_vm_policy", QUARN_MEMBER(R, DeleteVmPolicy),
             Opt(NewReferenceType(&MigrationUpgradeDeleteVmPolicyBindingType)))
      .Struct();
}

BindingTypePtr MigrationUpgradePrecheckResultBindingType() {
  using R = MigrationUpgradePrecheckResult;
  return RecordBuilder<R>(Name("precheck_result"))
      .Field("id", QUARN_MEMBER(R, Id), NewStringType())
      .Field("state", QUARN_MEMBER(R, State), EnumOf<common::PrecheckStateEnum>(common::kPrecheckStateEnumName))
      .Field("notifications", QUARN_MEMBER(R, Notifications), Opt(NotificationsRef()))
      .Field("error", QUARN_MEMBER(R, Error_), Opt(NewAnyErrorType()))
      .Struct();
}

BindingTypePtr MigrationUpgradeValidationResultBindingType() {
  using R = MigrationUpgradeValidationResult;
  return RecordBuilder<R>(Name("validation_result"))
      .Field("notifications", QUARN_MEMBER(R, Notifications), Opt(NotificationsRef()))
      .Field("details", QUARN_MEMBER(R, Details),
             Opt(NewListType(NewReferenceType(&MigrationUpgradePrecheckResultBindingType))))
      .Struct();
}

BindingTypePtr MigrationUpgradeSourceConnectionBindingType() {
  using R = MigrationUpgradeSourceConnection;
  return RecordBuilder<R>(Name("source_connection"))
      .Field("connection_type", QUARN_MEMBER(R, ConnectionType),
             EnumOf<MigrationUpgradeConnectionTypeEnum>(kMigrationUpgradeConnectionTypeEnumName))
      .Validator(NewUnionValidator("connection_type", {{"DIRECT", {}}}))
      .Struct();
}

BindingTypePtr MigrationUpgradeCancellationPolicyBindingType() {
  using R = MigrationUpgradeCancellationPolicy;
  return RecordBuilder<R>(Name("cancellation_policy"))
      .Field("automatic", QUARN_MEMBER(R, Automatic), Opt(NewBooleanType()))
      .Field("method", QUARN_MEMBER(R, Method),
             Opt(NewListType(EnumOf<MigrationUpgradeCancelTypeEnum>(kMigrationUpgradeCancelTypeEnumName))))
      .Field("source_connection", QUARN_MEMBER(R, SourceConnection),
             Opt(NewReferenceType(&MigrationUpgradeSourceConnectionBindingType)))
      .Struct();
}

BindingTypePtr MigrationUpgradeInitSpecBindingType() {
  using R = MigrationUpgradeInitSpec;
  return RecordBuilder<R>(Name("init_spec"))
      .Field("deployment", QUARN_MEMBER(R, Deployment), NewReferenceType(&common::ApplianceDeploymentConfigBindingType))
      .Field("version", QUARN_MEMBER(R, Version), NewStringType())
      .Field("answers", QUARN_MEMBER(R, Answers),
             Opt(NewMapType(NewIdType({"com.tarvik.korvane.lcm.deployment.common.dataitem"}), NewStringType())))
      .Field("break_points", QUARN_MEMBER(R, BreakPoints),
             Opt(NewListType(EnumOf<MigrationUpgradeBreakPointEnum>(kMigrationUpgradeBreakPointEnumName))))
      .Field("cancellation_policy", QUARN_MEMBER(R, CancellationPolicy),
             Opt(NewReferenceType(&MigrationUpgradeCancellationPolicyBindingType)))
      .Field("source_shutdown_policy", QUARN_MEMBER(R, SourceShutdownPolicy),
             Opt(EnumOf<MigrationUpgradeSourceShutdownPolicyEnum>(kMigrationUpgradeSourceShutdownPolicyEnumName)))
      .Field("repository", QUARN_MEMBER(R, Repository), Opt(NewReferenceType(&RepositorySpecBindingType)))
      .Field("post_upgrade_configuration_policy", QUARN_MEMBER(R, PostUpgradeConfigurationPolicy),
             Opt(NewReferenceType(&MigrationUpgradePostUpgradeConfigurationPolicyBindingType)))
      .Field("krha_spec", QUARN_MEMBER(R, KrhaSpec), Opt(NewReferenceType(&MigrationUpgradeKrhaSpecBindingType)))
      .Struct();
}

BindingTypePtr MigrationUpgradeUpgradeOperatorSpecBindingType() {
  using R = MigrationUpgradeUpgradeOperatorSpec;
  return RecordBuilder<R>(Name("upgrade_operator_spec"))
      .Field("repository", QUARN_MEMBER(R, Repository), Opt(NewReferenceType(&RepositorySpecBindingType)))
      .Struct();
}

BindingTypePtr MigrationUpgradeApplySpecBindingType() {
  using R = MigrationUpgradeApplySpec;
  return RecordBuilder<R>(Name("apply_spec"))
      .Field("pause", QUARN_MEMBER(R, Pause),
             Opt(EnumOf<MigrationUpgradePausePolicyEnum>(kMigrationUpgradePausePolicyEnumName)))
      .Field("start_switchover", QUARN_MEMBER(R, StartSwitchover), Opt(NewDateTimeType()))
      .Field("end_switchover", QUARN_MEMBER(R, EndSwitchover), Opt(NewDateTimeType()))
      .Struct();
}

BindingTypePtr MigrationUpgradeUpgradeDefaultsRequestBindingType() {
  using R = MigrationUpgradeUpgradeDefaultsRequest;
  return RecordBuilder<R>(Name("upgrade_defaults_request"))
      .Field("init_spec", QUARN_MEMBER(R, InitSpec), NewReferenceType(&MigrationUpgradeInitSpecBindingType))
      .Struct();
}

BindingTypePtr MigrationUpgradeUpgradeDefaultsResultBindingType() {
  using R = MigrationUpgradeUpgradeDefaultsResult;
  return RecordBuilder<R>(Name("upgrade_defaults_result"))
      .Field("notifications", QUARN_MEMBER(R, Notifications), Opt(NotificationsRef()))
      .Field("spec", QUARN_MEMBER(R, Spec), Opt(NewReferenceType(&MigrationUpgradeInitSpecBindingType)))
      .Struct();
}

// The converter keeps one description per record (its member layout lives
// in it); the binding functions above build a new one on every call.
#define ZELC_KEPT_TYPE(R)                               \
  BindingTypePtr R::Type__() {                          \
    static const BindingTypePtr t = R##BindingType();   \
    return t;                                           \
  }
ZELC_KEPT_TYPE(RepositorySpec)
ZELC_KEPT_TYPE(MigrationUpgradeKrhaSpec)
ZELC_KEPT_TYPE(MigrationUpgradeRenameVmPolicy)
ZELC_KEPT_TYPE(MigrationUpgradeDeleteVmPolicy)
ZELC_KEPT_TYPE(MigrationUpgradePostUpgradeConfigurationPolicy)
ZELC_KEPT_TYPE(MigrationUpgradePrecheckResult)
ZELC_KEPT_TYPE(MigrationUpgradeValidationResult)
ZELC_KEPT_TYPE(MigrationUpgradeSourceConnection)
ZELC_KEPT_TYPE(MigrationUpgradeCancellationPolicy)
ZELC_KEPT_TYPE(MigrationUpgradeInitSpec)
ZELC_KEPT_TYPE(MigrationUpgradeUpgradeOperatorSpec)
ZELC_KEPT_TYPE(MigrationUpgradeApplySpec)
ZELC_KEPT_TYPE(MigrationUpgradeUpgradeDefaultsRequest)
ZELC_KEPT_TYPE(MigrationUpgradeUpgradeDefaultsResult)
#undef ZELC_KEPT_TYPE

}  // namespace zelc::quarnapi::korvane::lcm::deployment

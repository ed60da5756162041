#include "server/upgrade/draft/types.h"

#include "quarnrt/bindings/localizable_message.h"
#include "quarnrt/bindings/record.h"

namespace zelc::upgrade::draft {

using namespace quarn::bindings;

namespace {

std::string Name(std::string_view shortName) {
  return "com.tarvik.korvane.lcm.deployment.upgrade_draft." + std::string(shortName);
}
BindingTypePtr Opt(BindingTypePtr t) { return NewOptionalType(std::move(t)); }
template <class E>
BindingTypePtr EnumOf(std::string_view wire) {
  return NewEnumType<E>(std::string(wire));
}
BindingTypePtr VersionId() { return NewIdType({std::string(kDraftResourceType)}); }
BindingTypePtr NotificationsRef() { return NewReferenceType(&quarnapi::notifications::NotificationsBindingType); }
BindingTypePtr Ref(BindingTypeFunction f) { return NewReferenceType(f); }

}  // namespace

BindingTypePtr UpgradeDraftInfoBindingType() {
  using R = UpgradeDraftInfo;
  return RecordBuilder<R>(Name("info"))
      .Field("version", QUARN_MEMBER(R, Version), VersionId())
      .Field("created_time", QUARN_MEMBER(R, CreatedTime), NewDateTimeType())
      .Field("last_updated_time", QUARN_MEMBER(R, LastUpdatedTime), NewDateTimeType())
      .Field("target_version", QUARN_MEMBER(R, TargetVersion), NewStringType())
      .Field("subsection_on_focus", QUARN_MEMBER(R, SubsectionOnFocus),
             EnumOf<UpgradeDraftSubsectionEnum>(kSubsectionEnumName))
      .Field("backup_taken", QUARN_MEMBER(R, BackupTaken), NewBooleanType())
      .Field("target_appliance_config_reviewed", QUARN_MEMBER(R, TargetApplianceConfigReviewed),
             Opt(NewBooleanType()))
      .Field("eula_accepted", QUARN_MEMBER(R, EulaAccepted), Opt(NewBooleanType()))
      .Field("vm_folder_path_moid", QUARN_MEMBER(R, VmFolderPathMoid), Opt(NewStringType()))
      .Field("deployment_location_config", QUARN_MEMBER(R, DeploymentLocationConfig),
             Opt(EnumOf<UpgradeDraftDeploymentConfigEnum>(kDeploymentConfigEnumName)))
      .Field("vm_folder_path_moid_type", QUARN_MEMBER(R, VmFolderPathMoidType), Opt(NewStringType()))
      .Field("resource_path_moid", QUARN_MEMBER(R, ResourcePathMoid), Opt(NewStringType()))
      .Field("resource_path_moid_type", QUARN_MEMBER(R, ResourcePathMoidType), Opt(NewStringType()))
      .Field("appliance_deployment_config", QUARN_MEMBER(R, ApplianceDeploymentConfig),
             Ref(&dep::common::ApplianceDeploymentConfigBindingType))
      .Field("user_name", QUARN_MEMBER(R, UserName), NewStringType())
      .Field("target_korvane_build_number", QUARN_MEMBER(R, TargetKorvaneBuildNumber), NewStringType())
      .Field("switchover", QUARN_MEMBER(R, Switchover),
             Opt(EnumOf<UpgradeDraftSwitchoverTypeEnum>(kSwitchoverTypeEnumName)))
      .Field("network_config", QUARN_MEMBER(R, NetworkConfig),
             Opt(EnumOf<UpgradeDraftNetworkConfigEnum>(kNetworkConfigEnumName)))
      .Field("post_upgrade_configuration_policy", QUARN_MEMBER(R, PostUpgradeConfigurationPolicy),
             Opt(Ref(&dep::MigrationUpgradePostUpgradeConfigurationPolicyBindingType)))
      .Field("source_shutdown_policy", QUARN_MEMBER(R, SourceShutdownPolicy),
             Opt(EnumOf<dep::MigrationUpgradeSourceShutdownPolicyEnum>(dep::kMigrationUpgradeSourceShutdownPolicyEnumName)))
      .Field("cancellation_policy", QUARN_MEMBER(R, CancellationPolicy),
             Opt(Ref(&dep::MigrationUpgradeCancellationPolicyBindingType)))
      .Field("start_switchover", QUARN_MEMBER(R, StartSwitchover), Opt(NewDateTimeType()))
      .Field("end_switchover", QUARN_MEMBER(R, EndSwitchover), Opt(NewDateTimeType()))
      .Field("krha_spec", QUARN_MEMBER(R, KrhaSpec), Opt(Ref(&dep::MigrationUpgradeKrhaSpecBindingType)))
      .Field("source_vm_name", QUARN_MEMBER(R, SourceVmName), Opt(NewStringType()))
      .Field("current_system_time", QUARN_MEMBER(R, CurrentSystemTime), Opt(NewDateTimeType()))
      .Field("upgrade_payload_type", QUARN_MEMBER(R, UpgradePayloadType),
             Opt(EnumOf<UpgradeDraftUpgradePayloadTypeEnum>(kUpgradePayloadTypeEnumName)))
      .Struct();
}

BindingTypePtr UpgradeDraftUpdateSpecBindingType() {
  using R = UpgradeDraftUpdateSpec;
  return RecordBuilder<R>(Name("update_spec"))
      .Field("version", QUARN_MEMBER(R, Version), VersionId())
      .Field("target_version", QUARN_MEMBER(R, TargetVersion), NewStringType())
      .Field("subsection_on_focus", QUARN_MEMBER(R, SubsectionOnFocus),
             EnumOf<UpgradeDraftSubsectionEnum>(kSubsectionEnumName))
      .Field("backup_taken", QUARN_MEMBER(R, BackupTaken), Opt(NewBooleanType()))
      .Field("eula_accepted", QUARN_MEMBER(R, EulaAccepted), Opt(NewBooleanType()))
      .Field("target_appliance_config_reviewed", QUARN_MEMBER(R, TargetApplianceConfigReviewed),
             Opt(NewBooleanType()))
      .Field("vm_folder_path_moid", QUARN_MEMBER(R, VmFolderPathMoid), Opt(NewStringType()))
      .Field("resource_path_moid", QUARN_MEMBER(R, ResourcePathMoid), Opt(NewStringType()))
      .Field("vm_folder_path_moid_type", QUARN_MEMBER(R, VmFolderPathMoidType), Opt(NewStringType()))
      .Field("resource_path_moid_type", QUARN_MEMBER(R, ResourcePathMoidType), Opt(NewStringType()))
      .Field("deployment_location_config", QUARN_MEMBER(R, DeploymentLocationConfig),
             Opt(EnumOf<UpgradeDraftDeploymentConfigEnum>(kDeploymentConfigEnumName)))
      .Field("appliance_deployment_config", QUARN_MEMBER(R, ApplianceDeploymentConfig),
             Opt(Ref(&dep::common::ApplianceDeploymentConfigBindingType)))
      .Field("switchover", QUARN_MEMBER(R, Switchover),
             Opt(EnumOf<UpgradeDraftSwitchoverTypeEnum>(kSwitchoverTypeEnumName)))
      .Field("network_config", QUARN_MEMBER(R, NetworkConfig),
             Opt(EnumOf<UpgradeDraftNetworkConfigEnum>(kNetworkConfigEnumName)))
      .Field("post_upgrade_configuration_policy", QUARN_MEMBER(R, PostUpgradeConfigurationPolicy),
             Opt(Ref(&dep::MigrationUpgradePostUpgradeConfigurationPolicyBindingType)))
      .Field("source_shutdown_policy", QUARN_MEMBER(R, SourceShutdownPolicy),
             Opt(EnumOf<dep::MigrationUpgradeSourceShutdownPolicyEnum>(dep::kMigrationUpgradeSourceShutdownPolicyEnumName)))
      .Field("cancellation_policy", QUARN_MEMBER(R, CancellationPolicy),
             Opt(Ref(&dep::MigrationUpgradeCancellationPolicyBindingType)))
      .Field("start_switchover", QUARN_MEMBER(R, StartSwitchover), Opt(NewDateTimeType()))
      .Field("end_switchover", QUARN_MEMBER(R, EndSwitchover), Opt(NewDateTimeType()))
      .Field("krha_spec", QUARN_MEMBER(R, KrhaSpec), Opt(Ref(&dep::MigrationUpgradeKrhaSpecBindingType)))
      .Field("upgrade_payload_type", QUARN_MEMBER(R, UpgradePayloadType),
             Opt(EnumOf<UpgradeDraftUpgradePayloadTypeEnum>(kUpgradePayloadTypeEnumName)))
      .Struct();
}

BindingTypePtr UpgradeDraftCreateSpecBindingType() {
  using R = UpgradeDraftCreateSpec;
  return RecordBuilder<R>(Name("create_spec"))
      .Field("target_korvane_version", QUARN_MEMBER(R, TargetKorvaneVersion), NewStringType())
      .Field("target_korvane_build_number", QUARN_MEMBER(R, TargetKorvaneBuildNumber), NewStringType())
      .Struct();
}

BindingTypePtr UpgradeDraftInventoryResourceInfoBindingType() {
  using R = UpgradeDraftInventoryResourceInfo;
  return RecordBuilder<R>(Name("inventory_resource_info"))
      .Field("id", QUARN_MEMBER(R, Id), Opt(NewStringType()))
      .Field("path", QUARN_MEMBER(R, Path), Opt(NewStringType()))
      .Field("path_moid", QUARN_MEMBER(R, PathMoid), Opt(NewStringType()))
      .Field("path_type", QUARN_MEMBER(R, PathType), Opt(NewStringType()))
      .Field("notifications", QUARN_MEMBER(R, Notifications), NotificationsRef())
      .Struct();
}

BindingTypePtr UpgradeDraftNetworkInventoryInfoBindingType() {
  using R = UpgradeDraftNetworkInventoryInfo;
  return RecordBuilder<R>(Name("network_inventory_info"))
      .Field("type", QUARN_MEMBER(R, Type_),
             EnumOf<dep::common::NetworkNetworkModeEnum>(dep::common::kNetworkNetworkModeEnumName))
      .Field("id", QUARN_MEMBER(R, Id), Opt(NewStringType()))
      .Field("path", QUARN_MEMBER(R, Path), Opt(NewStringType()))
      .Field("path_moid", QUARN_MEMBER(R, PathMoid), Opt(NewStringType()))
      .Field("path_type", QUARN_MEMBER(R, PathType), Opt(NewStringType()))
      .Field("notifications", QUARN_MEMBER(R, Notifications), NotificationsRef())
      .Struct();
}

BindingTypePtr UpgradeDraftAppliancePlacementValidationBindingType() {
  using R = UpgradeDraftAppliancePlacementValidation;
  return RecordBuilder<R>(Name("appliance_placement_validation"))
      .Field("folder", QUARN_MEMBER(R, Folder), Opt(Ref(&UpgradeDraftInventoryResourceInfoBindingType)))
      .Field("resource", QUARN_MEMBER(R, Resource), Opt(Ref(&UpgradeDraftInventoryResourceInfoBindingType)))
      .Field("appliance", QUARN_MEMBER(R, Appliance), Opt(Ref(&UpgradeDraftInventoryResourceInfoBindingType)))
      .Field("deployment_size", QUARN_MEMBER(R, DeploymentSize),
             Opt(Ref(&UpgradeDraftInventoryResourceInfoBindingType)))
      .Field("data_store", QUARN_MEMBER(R, DataStore), Opt(Ref(&UpgradeDraftInventoryResourceInfoBindingType)))
      .Field("network", QUARN_MEMBER(R, Network), Opt(Ref(&UpgradeDraftNetworkInventoryInfoBindingType)))
      .Field("notifications", QUARN_MEMBER(R, Notifications), NotificationsRef())
      .Struct();
}

BindingTypePtr UpgradeDraftEulaSelectionBindingType() {
  using R = UpgradeDraftEulaSelection;
  return RecordBuilder<R>(Name("eula_selection"))
      .Field("eula_accepted", QUARN_MEMBER(R, EulaAccepted), NewBooleanType())
      .Struct();
}

BindingTypePtr UpgradeDraftEulaBindingType() {
  using R = UpgradeDraftEula;
  return RecordBuilder<R>(Name("eula"))
      .Field("eula", QUARN_MEMBER(R, Eula), NewReferenceType(&LocalizableMessageType))
      .Field("previous_selection", QUARN_MEMBER(R, PreviousSelection), Opt(Ref(&UpgradeDraftEulaSelectionBindingType)))
      .Struct();
}

BindingTypePtr UpgradeDraftCeipSelectionBindingType() {
  using R = UpgradeDraftCeipSelection;
  return RecordBuilder<R>(Name("ceip_selection"))
      .Field("ceip_enabled", QUARN_MEMBER(R, CeipEnabled), NewBooleanType())
      .Struct();
}

BindingTypePtr UpgradeDraftCeipBindingType() {
  using R = UpgradeDraftCeip;
  return RecordBuilder<R>(Name("ceip"))
      .Field("ceip", QUARN_MEMBER(R, Ceip), NewReferenceType(&LocalizableMessageType))
      .Field("previous_selection", QUARN_MEMBER(R, PreviousSelection), Opt(Ref(&UpgradeDraftCeipSelectionBindingType)))
      .Struct();
}

#define ZELC_KEPT_TYPE(R)                               \
  BindingTypePtr R::Type__() {                          \
    static const BindingTypePtr t = R##BindingType();   \
    return t;                                           \
  }
ZELC_KEPT_TYPE(UpgradeDraftInfo)
ZELC_KEPT_TYPE(UpgradeDraftUpdateSpec)
ZELC_KEPT_TYPE(UpgradeDraftCreateSpec)
ZELC_KEPT_TYPE(UpgradeDraftInventoryResourceInfo)
ZELC_KEPT_TYPE(UpgradeDraftNetworkInventoryInfo)
ZELC_KEPT_TYPE(UpgradeDraftAppliancePlacementValidation)
ZELC_KEPT_TYPE(UpgradeDraftEulaSelection)
ZELC_KEPT_TYPE(UpgradeDraftEula)
ZELC_KEPT_TYPE(UpgradeDraftCeipSelection)
ZELC_KEPT_TYPE(UpgradeDraftCeip)
#undef ZELC_KEPT_TYPE

namespace {
bool Errs(const Notifications& n) { return n.Errors && !n.Errors->empty(); }
template <class S>
bool SectionErrs(const std::optional<S>& s) {
  return s && Errs(s->Notifications);
}
}  // namespace

bool HasError(const UpgradeDraftAppliancePlacementValidation& v) {
  return SectionErrs(v.Folder) || SectionErrs(v.Resource) || SectionErrs(v.Appliance) ||
         SectionErrs(v.DeploymentSize) || SectionErrs(v.DataStore) || SectionErrs(v.Network) ||
         Errs(v.Notifications);
}

}  // namespace zelc::upgrade::draft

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

BindingTypePtr UpgradeDraftSelectedDeploymentConfigBindingType() {
  using R = UpgradeDraftSelectedDeploymentConfig;
  return RecordBuilder<R>(Name("selected_deployment_config"))
      .Field("config", QUARN_MEMBER(R, Config), EnumOf<UpgradeDraftDeploymentConfigEnum>(kDeploymentConfigEnumName))
      .Struct();
}

BindingTypePtr UpgradeDraftSourceDeploymentConfigBindingType() {
  using R = UpgradeDraftSourceDeploymentConfig;
  return RecordBuilder<R>(Name("source_deployment_config"))
      .Field("previous_selection", QUARN_MEMBER(R, PreviousSelection),
             Opt(Ref(&UpgradeDraftSelectedDeploymentConfigBindingType)))
      .Field("folder", QUARN_MEMBER(R, Folder), Ref(&UpgradeDraftInventoryResourceInfoBindingType))
      .Field("resource", QUARN_MEMBER(R, Resource), Ref(&UpgradeDraftInventoryResourceInfoBindingType))
      .Field("appliance", QUARN_MEMBER(R, Appliance), NewStringType())
      .Field("appliance_size", QUARN_MEMBER(R, ApplianceSize),
             EnumOf<dep::common::ApplianceSizeEnum>(dep::common::kApplianceSizeEnumName))
      .Field("storage_size", QUARN_MEMBER(R, StorageSize),
             EnumOf<dep::common::StorageSizeEnum>(dep::common::kStorageSizeEnumName))
      .Field("data_store", QUARN_MEMBER(R, DataStore), Ref(&UpgradeDraftInventoryResourceInfoBindingType))
      .Field("network", QUARN_MEMBER(R, Network), Ref(&UpgradeDraftNetworkInventoryInfoBindingType))
      .Field("notifications", QUARN_MEMBER(R, Notifications), NotificationsRef())
      .Struct();
}

BindingTypePtr UpgradeDraftFolderInfoBindingType() {
  using R = UpgradeDraftFolderInfo;
  return RecordBuilder<R>(Name("folder_info"))
      .Field("id", QUARN_MEMBER(R, Id), NewStringType())
      .Field("name", QUARN_MEMBER(R, Name), NewStringType())
      .Field("path", QUARN_MEMBER(R, Path), NewStringType())
      .Field("type", QUARN_MEMBER(R, Type_), EnumOf<UpgradeDraftFolderTypeEnum>(kFolderTypeEnumName))
      .Struct();
}

BindingTypePtr UpgradeDraftFolderSelectionBindingType() {
  using R = UpgradeDraftFolderSelection;
  return RecordBuilder<R>(Name("folder_selection"))
      .Field("vm_folder_path", QUARN_MEMBER(R, VmFolderPath), NewStringType())
      .Field("vm_folder_path_moid", QUARN_MEMBER(R, VmFolderPathMoid), NewStringType())
      .Field("vm_folder_path_moid_type", QUARN_MEMBER(R, VmFolderPathMoidType), NewStringType())
      .Struct();
}

BindingTypePtr UpgradeDraftFolderBindingType() {
  using R = UpgradeDraftFolder;
  return RecordBuilder<R>(Name("folder"))
      .Field("previous_selection", QUARN_MEMBER(R, PreviousSelection), Opt(Ref(&UpgradeDraftFolderSelectionBindingType)))
      .Field("folders", QUARN_MEMBER(R, Folders), NewListType(Ref(&UpgradeDraftFolderInfoBindingType)))
      .Struct();
}

BindingTypePtr UpgradeDraftFolderMoRefBindingType() {
  using R = UpgradeDraftFolderMoRef;
  return RecordBuilder<R>(Name("folder_mo_ref"))
      .Field("id", QUARN_MEMBER(R, Id), NewStringType())
      .Field("type", QUARN_MEMBER(R, Type_), EnumOf<UpgradeDraftFolderTypeEnum>(kFolderTypeEnumName))
      .Struct();
}

BindingTypePtr UpgradeDraftResourceInfoBindingType() {
  using R = UpgradeDraftResourceInfo;
  return RecordBuilder<R>(Name("resource_info"))
      .Field("id", QUARN_MEMBER(R, Id), NewStringType())
      .Field("name", QUARN_MEMBER(R, Name), NewStringType())
      .Field("path", QUARN_MEMBER(R, Path), NewStringType())
      .Field("type", QUARN_MEMBER(R, Type_), EnumOf<UpgradeDraftResourceTypeEnum>(kResourceTypeEnumName))
      .Struct();
}

BindingTypePtr UpgradeDraftComputeResourceBindingType() {
  using R = UpgradeDraftComputeResource;
  return RecordBuilder<R>(Name("compute_resource"))
      .Field("resource_path", QUARN_MEMBER(R, ResourcePath), NewStringType())
      .Field("resource_path_moid", QUARN_MEMBER(R, ResourcePathMoid), NewStringType())
      .Field("resource_path_moid_type", QUARN_MEMBER(R, ResourcePathMoidType), NewStringType())
      .Struct();
}

BindingTypePtr UpgradeDraftResourceBindingType() {
  using R = UpgradeDraftResource;
  return RecordBuilder<R>(Name("resource"))
      .Field("previous_selection", QUARN_MEMBER(R, PreviousSelection), Opt(Ref(&UpgradeDraftComputeResourceBindingType)))
      .Field("resources", QUARN_MEMBER(R, Resources), NewListType(Ref(&UpgradeDraftResourceInfoBindingType)))
      .Struct();
}

BindingTypePtr UpgradeDraftResourceMoRefBindingType() {
  using R = UpgradeDraftResourceMoRef;
  return RecordBuilder<R>(Name("resource_mo_ref"))
      .Field("id", QUARN_MEMBER(R, Id), NewStringType())
      .Field("type", QUARN_MEMBER(R, Type_), EnumOf<UpgradeDraftResourceTypeEnum>(kResourceTypeEnumName))
      .Struct();
}

BindingTypePtr UpgradeDraftDeploymentSizeDetailsBindingType() {
  using R = UpgradeDraftDeploymentSizeDetails;
  return RecordBuilder<R>(Name("deployment_size_details"))
      .Field("cpu", QUARN_MEMBER(R, Cpu), NewIntegerType())
      .Field("memory", QUARN_MEMBER(R, Memory), NewIntegerType())
      .Field("storage", QUARN_MEMBER(R, Storage), NewIntegerType())
      .Field("host_count", QUARN_MEMBER(R, HostCount), NewIntegerType())
      .Field("vm_count", QUARN_MEMBER(R, VmCount), NewIntegerType())
      .Struct();
}

BindingTypePtr UpgradeDraftSelectedDeploymentSizeBindingType() {
  using R = UpgradeDraftSelectedDeploymentSize;
  return RecordBuilder<R>(Name("selected_deployment_size"))
      .Field("appliance_size", QUARN_MEMBER(R, ApplianceSize),
             EnumOf<dep::common::ApplianceSizeEnum>(dep::common::kApplianceSizeEnumName))
      .Field("storage_size", QUARN_MEMBER(R, StorageSize),
             EnumOf<dep::common::StorageSizeEnum>(dep::common::kStorageSizeEnumName))
      .Struct();
}

BindingTypePtr UpgradeDraftDeploymentSizeSummaryBindingType() {
  using R = UpgradeDraftDeploymentSizeSummary;
  using Inner = std::map<dep::common::StorageSizeEnum, UpgradeDraftDeploymentSizeDetails>;
  using Outer = std::map<dep::common::ApplianceSizeEnum, Inner>;
  auto inner = NewMapType(EnumOf<dep::common::StorageSizeEnum>(dep::common::kStorageSizeEnumName),
                          Ref(&UpgradeDraftDeploymentSizeDetailsBindingType), &NativeTypeOf<Inner>());
  auto outer = NewMapType(EnumOf<dep::common::ApplianceSizeEnum>(dep::common::kApplianceSizeEnumName), inner,
                          &NativeTypeOf<Outer>());
  return RecordBuilder<R>(Name("deployment_size_summary"))
      .Field("previous_selection", QUARN_MEMBER(R, PreviousSelection),
             Opt(Ref(&UpgradeDraftSelectedDeploymentSizeBindingType)))
      .Field("available_sizes", QUARN_MEMBER(R, AvailableSizes), outer)
      .Field("source_size", QUARN_MEMBER(R, SourceSize), Ref(&UpgradeDraftDeploymentSizeDetailsBindingType))
      .Struct();
}

BindingTypePtr UpgradeDraftDatastoreInfoBindingType() {
  using R = UpgradeDraftDatastoreInfo;
  return RecordBuilder<R>(Name("datastore_info"))
      .Field("name", QUARN_MEMBER(R, Name), NewStringType())
      .Field("type", QUARN_MEMBER(R, Type_), EnumOf<UpgradeDraftDatastoreTypeEnum>(kDatastoreTypeEnumName))
      .Field("accessible", QUARN_MEMBER(R, Accessible), NewBooleanType())
      .Field("free_space", QUARN_MEMBER(R, FreeSpace), NewStringType())
      .Field("capacity", QUARN_MEMBER(R, Capacity), NewStringType())
      .Field("provisioned", QUARN_MEMBER(R, Provisioned), NewStringType())
      .Field("multiple_host_access", QUARN_MEMBER(R, MultipleHostAccess), NewBooleanType())
      .Field("thin_provisioning_supported", QUARN_MEMBER(R, ThinProvisioningSupported), NewBooleanType())
      .Struct();
}

BindingTypePtr UpgradeDraftSelectedDatastoreBindingType() {
  using R = UpgradeDraftSelectedDatastore;
  return RecordBuilder<R>(Name("selected_datastore"))
      .Field("name", QUARN_MEMBER(R, Name), NewStringType())
      .Field("thin_disk_mode", QUARN_MEMBER(R, ThinDiskMode), NewBooleanType())
      .Struct();
}

BindingTypePtr UpgradeDraftDatastoreBindingType() {
  using R = UpgradeDraftDatastore;
  return RecordBuilder<R>(Name("datastore"))
      .Field("previous_selection", QUARN_MEMBER(R, PreviousSelection), Opt(Ref(&UpgradeDraftSelectedDatastoreBindingType)))
      .Field("datastore", QUARN_MEMBER(R, Datastore), NewListType(Ref(&UpgradeDraftDatastoreInfoBindingType)))
      .Struct();
}

BindingTypePtr UpgradeDraftNetworkInfoBindingType() {
  using R = UpgradeDraftNetworkInfo;
  return RecordBuilder<R>(Name("network_info"))
      .Field("previous_selection", QUARN_MEMBER(R, PreviousSelection), Opt(Ref(&dep::common::NetworkBindingType)))
      .Field("networks", QUARN_MEMBER(R, Networks), NewListType(NewStringType()))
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
ZELC_KEPT_TYPE(UpgradeDraftSelectedDeploymentConfig)
ZELC_KEPT_TYPE(UpgradeDraftSourceDeploymentConfig)
ZELC_KEPT_TYPE(UpgradeDraftFolderInfo)
ZELC_KEPT_TYPE(UpgradeDraftFolderSelection)
ZELC_KEPT_TYPE(UpgradeDraftFolder)
ZELC_KEPT_TYPE(UpgradeDraftFolderMoRef)
ZELC_KEPT_TYPE(UpgradeDraftResourceInfo)
ZELC_KEPT_TYPE(UpgradeDraftComputeResource)
ZELC_KEPT_TYPE(UpgradeDraftResource)
ZELC_KEPT_TYPE(UpgradeDraftResourceMoRef)
ZELC_KEPT_TYPE(UpgradeDraftDeploymentSizeDetails)
ZELC_KEPT_TYPE(UpgradeDraftSelectedDeploymentSize)
ZELC_KEPT_TYPE(UpgradeDraftDeploymentSizeSummary)
ZELC_KEPT_TYPE(UpgradeDraftDatastoreInfo)
ZELC_KEPT_TYPE(UpgradeDraftSelectedDatastore)
ZELC_KEPT_TYPE(UpgradeDraftDatastore)
ZELC_KEPT_TYPE(UpgradeDraftNetworkInfo)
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

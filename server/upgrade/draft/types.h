// Records of the upgrade draft: the whole draft (the result of get and the
// content of the draft file), one patch of it, the create request, the
// validation result with its sections, and the two agreement texts with the
// choice the draft already holds. The placement records they embed are the
// served deployment API's own (common.h, types.h).
//
//   UpgradeDraftInfo d;
//   d.SubsectionOnFocus = UpgradeDraftSubsectionEnum{"None"};
//   auto dv = d.GetDataValue__();   // a STRUCTURE value, or the messages
//
// Each record R has R##BindingType(), a new description on every call, and
// R::Type__(), the one the converter keeps. Enumerations carry any text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::upgrade::draft {

namespace dep = quarnapi::korvane::lcm::deployment;
using quarn::bindings::BindingTypePtr;
using quarn::bindings::TimePoint;
using quarnapi::notifications::Notification;
using quarnapi::notifications::Notifications;

// The draft file's zero time ("0001-01-01T00:00:00Z"): the framework's, so
// that the served records write it as year 1 too.
inline constexpr TimePoint kZeroTime = quarn::bindings::ZeroTime();

// Names the draft as a resource type; it stands apart from the record and enumeration names, which
// all begin with the lcm.deployment.upgrade_draft prefix instead.
inline constexpr std::string_view kDraftResourceType = "com.tarvik.korvane.deployment.draft";

// Makes a distinct type for each enumeration, so that a switchover text cannot be assigned to a
// network config field by mistake, while the inherited constructors still accept whatever text
// arrives. The body ends without a semicolon because each use supplies it.
#define ZELC_DRAFT_ENUM(Name)           \
  struct Name : dep::common::TextEnum { \
    using TextEnum::TextEnum;           \
  }
ZELC_DRAFT_ENUM(UpgradeDraftSubsectionEnum);          // "None", "TargetPreparation"
// ServerTarget in validation.cpp compares the patch's text with exactly "SAME"; a match turns thin
// disks on and stops the search for changed selections.
ZELC_DRAFT_ENUM(UpgradeDraftDeploymentConfigEnum);    // "SAME"
// In a patch, a text other than "SCHEDULED", the empty one included, makes validation clear both
// switchover times of the draft.
ZELC_DRAFT_ENUM(UpgradeDraftSwitchoverTypeEnum);      // "SCHEDULED"
// Validation never reads this text; it only resets the draft's field when an earlier placement
// choice changes.
ZELC_DRAFT_ENUM(UpgradeDraftNetworkConfigEnum);       // carried only
ZELC_DRAFT_ENUM(UpgradeDraftUpgradePayloadTypeEnum);  // "ISO"
#undef ZELC_DRAFT_ENUM

inline constexpr std::string_view kSubsectionEnumName = "com.tarvik.korvane.lcm.deployment.upgrade_draft.subsection";
inline constexpr std::string_view kDeploymentConfigEnumName =
    "com.tarvik.korvane.lcm.deployment.upgrade_draft.deployment_config";
inline constexpr std::string_view kSwitchoverTypeEnumName =
    "com.tarvik.korvane.lcm.deployment.upgrade_draft.switchover_type";
inline constexpr std::string_view kNetworkConfigEnumName =
    "com.tarvik.korvane.lcm.deployment.upgrade_draft.network_config";
inline constexpr std::string_view kUpgradePayloadTypeEnumName =
    "com.tarvik.korvane.lcm.deployment.upgrade_draft.upgrade_payload_type";

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.info"; the native field
// names are the keys of the draft file, in this order.
struct UpgradeDraftInfo : dep::common::Record<UpgradeDraftInfo> {
  std::string Version;
  // Both times start at year 1 and not at a default TimePoint, which would be the clock's epoch
  // and would show in the file as a real date in 1970.
  TimePoint CreatedTime = kZeroTime;
  TimePoint LastUpdatedTime = kZeroTime;
  std::string TargetVersion;
  UpgradeDraftSubsectionEnum SubsectionOnFocus;
  // A plain bool here but optional in the patch: the draft always has an answer, while a patch can
  // tell "not mentioned" from "false".
  bool BackupTaken = false;
  // Validation resets this to absent, not to false, whenever an earlier placement choice changes,
  // because a review of the old placement says nothing about the new one.
  std::optional<bool> TargetApplianceConfigReviewed;
  std::optional<bool> EulaAccepted;
  // Belongs with VmFolderPathMoidType and with the folder path inside the placement config.
  // Validation writes the three together when the patch has a folder path, so changing one alone
  // would leave them describing different folders.
  std::optional<std::string> VmFolderPathMoid;
  std::optional<UpgradeDraftDeploymentConfigEnum> DeploymentLocationConfig;
  std::optional<std::string> VmFolderPathMoidType;
  // Validation compares the patch's id with this one to notice a changed resource. It takes a new
  // value only after the resource has passed its checks, and is cleared when the folder changes.
  std::optional<std::string> ResourcePathMoid;
  std::optional<std::string> ResourcePathMoidType;
  // Never absent, unlike its counterpart in the patch. What may be absent are the source container
  // and the location inside it, so test those before dereferencing.
  dep::common::ApplianceDeploymentConfig ApplianceDeploymentConfig;
  std::string UserName;
  std::string TargetKorvaneBuildNumber;
  std::optional<UpgradeDraftSwitchoverTypeEnum> Switchover;
  std::optional<UpgradeDraftNetworkConfigEnum> NetworkConfig;
  std::optional<dep::MigrationUpgradePostUpgradeConfigurationPolicy> PostUpgradeConfigurationPolicy;
  std::optional<dep::MigrationUpgradeSourceShutdownPolicyEnum> SourceShutdownPolicy;
  std::optional<dep::MigrationUpgradeCancellationPolicy> CancellationPolicy;
  // Validation copies both times from the patch. The start is taken only if it lies far enough
  // ahead or the upgrade is already in the PREPARED state.
  std::optional<TimePoint> StartSwitchover;
  std::optional<TimePoint> EndSwitchover;
  std::optional<dep::MigrationUpgradeKrhaSpec> KrhaSpec;
  // Filled in by validation from the source's inventory once the target connection is open. It is
  // only informative there: if the lookup fails, the previous value stays and the call goes on.
  std::optional<std::string> SourceVmName;
  std::optional<TimePoint> CurrentSystemTime;
  std::optional<UpgradeDraftUpgradePayloadTypeEnum> UpgradePayloadType;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.update_spec"
struct UpgradeDraftUpdateSpec : dep::common::Record<UpgradeDraftUpdateSpec> {
  // Version, TargetVersion and SubsectionOnFocus are the plain fields of a patch; all others are
  // optional, so that leaving one out differs from giving it an empty value. The creation and
  // update times, user name, build number, source VM name and current time of the draft have no
  // counterpart here and cannot be patched.
  std::string Version;
  std::string TargetVersion;
  UpgradeDraftSubsectionEnum SubsectionOnFocus;
  std::optional<bool> BackupTaken;
  std::optional<bool> EulaAccepted;
  std::optional<bool> TargetApplianceConfigReviewed;
  std::optional<std::string> VmFolderPathMoid;
  // Compared with the draft's id during validation. For a server target, a patch that leaves it
  // out while the draft has one counts as a change of resource too.
  std::optional<std::string> ResourcePathMoid;
  std::optional<std::string> VmFolderPathMoidType;
  std::optional<std::string> ResourcePathMoidType;
  std::optional<UpgradeDraftDeploymentConfigEnum> DeploymentLocationConfig;
  // When absent, the validation driver puts an empty one into its working copy, so its later steps
  // dereference this field without a test.
  std::optional<dep::common::ApplianceDeploymentConfig> ApplianceDeploymentConfig;
  std::optional<UpgradeDraftSwitchoverTypeEnum> Switchover;
  std::optional<UpgradeDraftNetworkConfigEnum> NetworkConfig;
  std::optional<dep::MigrationUpgradePostUpgradeConfigurationPolicy> PostUpgradeConfigurationPolicy;
  std::optional<dep::MigrationUpgradeSourceShutdownPolicyEnum> SourceShutdownPolicy;
  std::optional<dep::MigrationUpgradeCancellationPolicy> CancellationPolicy;
  // When absent, the check of the lead time is skipped and the draft keeps the start it has.
  std::optional<TimePoint> StartSwitchover;
  std::optional<TimePoint> EndSwitchover;
  std::optional<dep::MigrationUpgradeKrhaSpec> KrhaSpec;
  std::optional<UpgradeDraftUpgradePayloadTypeEnum> UpgradePayloadType;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.create_spec"
struct UpgradeDraftCreateSpec : dep::common::Record<UpgradeDraftCreateSpec> {
  std::string TargetKorvaneVersion;
  std::string TargetKorvaneBuildNumber;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.inventory_resource_info"
struct UpgradeDraftInventoryResourceInfo : dep::common::Record<UpgradeDraftInventoryResourceInfo> {
  // One shape serves folder, resource, appliance, deployment size and datastore. All four
  // descriptive fields are optional because a section may consist of notifications alone, as
  // validation produces it after a failed check.
  std::optional<std::string> Id;
  std::optional<std::string> Path;
  std::optional<std::string> PathMoid;
  std::optional<std::string> PathType;
  // The type keeps its full namespace although a using-declaration for it exists: writing
  // "Notifications Notifications" would change the meaning of the name within the class, which the
  // language forbids.
  quarnapi::notifications::Notifications Notifications;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.network_inventory_info"
struct UpgradeDraftNetworkInventoryInfo : dep::common::Record<UpgradeDraftNetworkInventoryInfo> {
  // Type_ is data of the record, whereas Type__() gives its binding description; only one
  // underscore tells them apart.
  dep::common::NetworkNetworkModeEnum Type_;
  std::optional<std::string> Id;
  std::optional<std::string> Path;
  std::optional<std::string> PathMoid;
  std::optional<std::string> PathType;
  quarnapi::notifications::Notifications Notifications;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.appliance_placement_validation"
struct UpgradeDraftAppliancePlacementValidation : dep::common::Record<UpgradeDraftAppliancePlacementValidation> {
  // An absent section and an empty one differ. Validation starts with all six present and empty,
  // and hands back a result with all of them absent when the call ends because the target or the
  // folder has changed.
  std::optional<UpgradeDraftInventoryResourceInfo> Folder;
  std::optional<UpgradeDraftInventoryResourceInfo> Resource;
  std::optional<UpgradeDraftInventoryResourceInfo> Appliance;
  std::optional<UpgradeDraftInventoryResourceInfo> DeploymentSize;
  std::optional<UpgradeDraftInventoryResourceInfo> DataStore;
  std::optional<UpgradeDraftNetworkInventoryInfo> Network;
  // Holds what belongs to no single section: findings on the source container, the target's
  // certificate and connection, the datacenter and the switchover schedule.
  quarnapi::notifications::Notifications Notifications;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.eula_selection"
struct UpgradeDraftEulaSelection : dep::common::Record<UpgradeDraftEulaSelection> {
  bool EulaAccepted = false;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.eula"
struct UpgradeDraftEula : dep::common::Record<UpgradeDraftEula> {
  quarn::bindings::LocalizableMessage Eula;
  // Absent means that no choice is recorded, which is not the same as a recorded choice with
  // EulaAccepted false.
  std::optional<UpgradeDraftEulaSelection> PreviousSelection;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.ceip_selection"
struct UpgradeDraftCeipSelection : dep::common::Record<UpgradeDraftCeipSelection> {
  bool CeipEnabled = false;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.upgrade_draft.ceip"
struct UpgradeDraftCeip : dep::common::Record<UpgradeDraftCeip> {
  quarn::bindings::LocalizableMessage Ceip;
  // As with the licence text, an absent selection must not be read as CeipEnabled false.
  std::optional<UpgradeDraftCeipSelection> PreviousSelection;
  static BindingTypePtr Type__();
};

BindingTypePtr UpgradeDraftInfoBindingType();
BindingTypePtr UpgradeDraftUpdateSpecBindingType();
BindingTypePtr UpgradeDraftCreateSpecBindingType();
BindingTypePtr UpgradeDraftInventoryResourceInfoBindingType();
BindingTypePtr UpgradeDraftNetworkInventoryInfoBindingType();
BindingTypePtr UpgradeDraftAppliancePlacementValidationBindingType();
BindingTypePtr UpgradeDraftEulaSelectionBindingType();
BindingTypePtr UpgradeDraftEulaBindingType();
BindingTypePtr UpgradeDraftCeipSelectionBindingType();
BindingTypePtr UpgradeDraftCeipBindingType();

// Inventory browsing (get_source_config, get_folder, get_compute_resource,
// get_deployment_size, get_datastore, get_network).
#define ZELC_DRAFT_ENUM(Name)           \
  struct Name : dep::common::TextEnum { \
    using TextEnum::TextEnum;           \
  }
// The helper macro is defined a second time because it was undefined after its first group;
// undefining it again keeps it from leaking into the files that include this header.
ZELC_DRAFT_ENUM(UpgradeDraftFolderTypeEnum);     // "DATACENTER", "FOLDER"
ZELC_DRAFT_ENUM(UpgradeDraftResourceTypeEnum);   // "FOLDER", "COMPUTE_RESOURCE", "CLUSTER_COMPUTE_RESOURCE", ...
ZELC_DRAFT_ENUM(UpgradeDraftDatastoreTypeEnum);  // "ZOLT", "NFS", "NFS41", "CIFS", "QUALL", "DZNQ", "PIRN", "PMEM"
#undef ZELC_DRAFT_ENUM

inline constexpr std::string_view kFolderTypeEnumName = "com.tarvik.korvane.lcm.deployment.upgrade_draft.folder_type";
inline constexpr std::string_view kResourceTypeEnumName = "com.tarvik.korvane.lcm.deployment.upgrade_draft.resource_type";
inline constexpr std::string_view kDatastoreTypeEnumName =
    "com.tarvik.korvane.lcm.deployment.upgrade_draft.datastore_type";

// A record around a single text, so that the selection as a whole can be absent in the result that
// embeds it.
struct UpgradeDraftSelectedDeploymentConfig : dep::common::Record<UpgradeDraftSelectedDeploymentConfig> {
  UpgradeDraftDeploymentConfigEnum Config;
  static BindingTypePtr Type__();
};

// Folder, resource, datastore and network are plain members here, unlike the optional sections of
// the placement validation: a caller finds them present but perhaps empty.
struct UpgradeDraftSourceDeploymentConfig : dep::common::Record<UpgradeDraftSourceDeploymentConfig> {
  std::optional<UpgradeDraftSelectedDeploymentConfig> PreviousSelection;
  UpgradeDraftInventoryResourceInfo Folder;
  UpgradeDraftInventoryResourceInfo Resource;
  std::string Appliance;
  dep::common::ApplianceSizeEnum ApplianceSize;
  dep::common::StorageSizeEnum StorageSize;
  UpgradeDraftInventoryResourceInfo DataStore;
  UpgradeDraftNetworkInventoryInfo Network;
  quarnapi::notifications::Notifications Notifications;
  static BindingTypePtr Type__();
};

struct UpgradeDraftFolderInfo : dep::common::Record<UpgradeDraftFolderInfo> {
  std::string Id;
  std::string Name;
  std::string Path;
  UpgradeDraftFolderTypeEnum Type_;
  static BindingTypePtr Type__();
};

// In the draft these three values live in two places: the path in the placement config of the
// location, the id and its type at the top level.
struct UpgradeDraftFolderSelection : dep::common::Record<UpgradeDraftFolderSelection> {
  std::string VmFolderPath;
  std::string VmFolderPathMoid;
  std::string VmFolderPathMoidType;
  static BindingTypePtr Type__();
};

struct UpgradeDraftFolder : dep::common::Record<UpgradeDraftFolder> {
  std::optional<UpgradeDraftFolderSelection> PreviousSelection;
  std::vector<UpgradeDraftFolderInfo> Folders;
  static BindingTypePtr Type__();
};

// An id together with its kind. The kind is carried even if no enumeration lists it, so whoever
// uses it has to handle an unknown text.
struct UpgradeDraftFolderMoRef : dep::common::Record<UpgradeDraftFolderMoRef> {
  std::string Id;
  UpgradeDraftFolderTypeEnum Type_;
  static BindingTypePtr Type__();
};

struct UpgradeDraftResourceInfo : dep::common::Record<UpgradeDraftResourceInfo> {
  std::string Id;
  std::string Name;
  std::string Path;
  UpgradeDraftResourceTypeEnum Type_;
  static BindingTypePtr Type__();
};

// The draft has no single resource path: its placement config has separate fields for host,
// cluster and resource pool, of which validation fills one and clears the other two.
struct UpgradeDraftComputeResource : dep::common::Record<UpgradeDraftComputeResource> {
  std::string ResourcePath;
  std::string ResourcePathMoid;
  std::string ResourcePathMoidType;
  static BindingTypePtr Type__();
};

struct UpgradeDraftResource : dep::common::Record<UpgradeDraftResource> {
  std::optional<UpgradeDraftComputeResource> PreviousSelection;
  std::vector<UpgradeDraftResourceInfo> Resources;
  static BindingTypePtr Type__();
};

struct UpgradeDraftResourceMoRef : dep::common::Record<UpgradeDraftResourceMoRef> {
  std::string Id;
  UpgradeDraftResourceTypeEnum Type_;
  static BindingTypePtr Type__();
};

// The tests build this record with designated initializers, which need an aggregate and the order
// of declaration. Adding a constructor or reordering the fields would stop them from compiling.
struct UpgradeDraftDeploymentSizeDetails : dep::common::Record<UpgradeDraftDeploymentSizeDetails> {
  std::int64_t Cpu = 0;
  std::int64_t Memory = 0;
  std::int64_t Storage = 0;
  std::int64_t HostCount = 0;
  std::int64_t VmCount = 0;
  static BindingTypePtr Type__();
};

// The two sizes make sense only as a pair: when a patch gives just one of them, validation stores
// neither.
struct UpgradeDraftSelectedDeploymentSize : dep::common::Record<UpgradeDraftSelectedDeploymentSize> {
  dep::common::ApplianceSizeEnum ApplianceSize;
  dep::common::StorageSizeEnum StorageSize;
  static BindingTypePtr Type__();
};

struct UpgradeDraftDeploymentSizeSummary : dep::common::Record<UpgradeDraftDeploymentSizeSummary> {
  std::optional<UpgradeDraftSelectedDeploymentSize> PreviousSelection;
  // Keyed first by appliance size, then by storage size. An appliance size with no storage sizes
  // keeps its empty inner map across conversion. Read with find, since operator[] adds the key it
  // does not find.
  std::map<dep::common::ApplianceSizeEnum, std::map<dep::common::StorageSizeEnum, UpgradeDraftDeploymentSizeDetails>>
      AvailableSizes;
  // Not optional, so a source size that was never set shows as zeros in all five numbers.
  UpgradeDraftDeploymentSizeDetails SourceSize;
  static BindingTypePtr Type__();
};

// FreeSpace, Capacity and Provisioned are texts, unlike the numbers of the deployment size.
// Comparing them directly orders by character, so "9" would rank above "10".
struct UpgradeDraftDatastoreInfo : dep::common::Record<UpgradeDraftDatastoreInfo> {
  std::string Name;
  UpgradeDraftDatastoreTypeEnum Type_;
  bool Accessible = false;
  std::string FreeSpace;
  std::string Capacity;
  std::string Provisioned;
  bool MultipleHostAccess = false;
  bool ThinProvisioningSupported = false;
  static BindingTypePtr Type__();
};

// ThinDiskMode starts as false here, whereas validation assumes true for a patch that does not
// mention it; set it explicitly when filling this record.
struct UpgradeDraftSelectedDatastore : dep::common::Record<UpgradeDraftSelectedDatastore> {
  std::string Name;
  bool ThinDiskMode = false;
  static BindingTypePtr Type__();
};

struct UpgradeDraftDatastore : dep::common::Record<UpgradeDraftDatastore> {
  // Of the earlier choice only the name and the disk mode are kept; the other properties of a
  // datastore appear in the list below.
  std::optional<UpgradeDraftSelectedDatastore> PreviousSelection;
  // A list in spite of its singular name; renaming it would also change the native form, where the
  // field names serve as keys.
  std::vector<UpgradeDraftDatastoreInfo> Datastore;
  static BindingTypePtr Type__();
};

struct UpgradeDraftNetworkInfo : dep::common::Record<UpgradeDraftNetworkInfo> {
  // The earlier choice is a complete set of network settings, the same type the appliance config
  // holds, while the list below offers names only.
  std::optional<dep::common::Network> PreviousSelection;
  std::vector<std::string> Networks;
  static BindingTypePtr Type__();
};

BindingTypePtr UpgradeDraftSelectedDeploymentConfigBindingType();
BindingTypePtr UpgradeDraftSourceDeploymentConfigBindingType();
BindingTypePtr UpgradeDraftFolderInfoBindingType();
BindingTypePtr UpgradeDraftFolderSelectionBindingType();
BindingTypePtr UpgradeDraftFolderBindingType();
BindingTypePtr UpgradeDraftFolderMoRefBindingType();
BindingTypePtr UpgradeDraftResourceInfoBindingType();
BindingTypePtr UpgradeDraftComputeResourceBindingType();
BindingTypePtr UpgradeDraftResourceBindingType();
BindingTypePtr UpgradeDraftResourceMoRefBindingType();
BindingTypePtr UpgradeDraftDeploymentSizeDetailsBindingType();
BindingTypePtr UpgradeDraftSelectedDeploymentSizeBindingType();
BindingTypePtr UpgradeDraftDeploymentSizeSummaryBindingType();
BindingTypePtr UpgradeDraftDatastoreInfoBindingType();
BindingTypePtr UpgradeDraftSelectedDatastoreBindingType();
BindingTypePtr UpgradeDraftDatastoreBindingType();
BindingTypePtr UpgradeDraftNetworkInfoBindingType();

// Whether a section or the result's own notifications hold an error.
bool HasError(const UpgradeDraftAppliancePlacementValidation& v);

}  // namespace zelc::upgrade::draft

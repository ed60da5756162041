// Records of the served migration-upgrade API: the init spec that describes
// a whole migration-based upgrade with its policies, high-availability spec
// and repository, the apply spec, the operator spec, the precheck run's
// result and the request and result of filling an init spec with defaults.
// The placement records they embed are in common.h.
//
//   MigrationUpgradeInitSpec spec;
//   spec.Version = "9.0.1";
//   auto dv = spec.GetDataValue__();   // a STRUCTURE value, or the messages
//
// Each record R has R##BindingType(), a new description on every call, and
// R::Type__(), the one the converter keeps. An optional field that is not
// set is absent; an optional list or map that is absent differs from an
// empty one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/bindings/uri.h"
#include "quarnrt/data/data_value.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

using Uri = quarn::bindings::Uri;
using TimePoint = quarn::bindings::TimePoint;
using quarn::bindings::BindingTypePtr;
using notifications::Notifications;

#define ZELC_MIGRATION_ENUM(Name) \
  struct Name : common::TextEnum { \
    using TextEnum::TextEnum;     \
  }
ZELC_MIGRATION_ENUM(MigrationUpgradeBreakPointEnum);             // "BEFORE_NETWORK_IS_PRESERVED"
ZELC_MIGRATION_ENUM(MigrationUpgradeSourceShutdownPolicyEnum);   // "DURING_UPGRADE", "ON_SUCCESSFUL_UPGRADE", "NO_SHUTDOWN"
ZELC_MIGRATION_ENUM(MigrationUpgradeCancelTypeEnum);             // "CLEAN_UP"
ZELC_MIGRATION_ENUM(MigrationUpgradeConnectionTypeEnum);         // "DIRECT"
ZELC_MIGRATION_ENUM(MigrationUpgradePausePolicyEnum);            // "BEFORE_DATA_REPLICATION", "BEFORE_SWITCHOVER"
#undef ZELC_MIGRATION_ENUM

inline constexpr std::string_view kMigrationUpgradeBreakPointEnumName =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.break_point";
inline constexpr std::string_view kMigrationUpgradeSourceShutdownPolicyEnumName =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.source_shutdown_policy";
inline constexpr std::string_view kMigrationUpgradeCancelTypeEnumName =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.cancel_type";
inline constexpr std::string_view kMigrationUpgradeConnectionTypeEnumName =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.connection_type";
inline constexpr std::string_view kMigrationUpgradePausePolicyEnumName =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.pause_policy";

// "com.tarvik.korvane.lcm.deployment.repository.spec". SslVerify false is
// carried as given: the consumer decides what it allows.
struct RepositorySpec : common::Record<RepositorySpec> {
  Uri Address;
  std::optional<std::string> Username;
  std::optional<std::string> Password;  // secret on the wire
  std::optional<bool> SslVerify;
  std::optional<std::string> Certificate;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.krha_spec"
struct MigrationUpgradeKrhaSpec : common::Record<MigrationUpgradeKrhaSpec> {
  common::Connection PassiveNodeContainer;
  common::Connection WitnessNodeContainer;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.rename_vm_policy"
struct MigrationUpgradeRenameVmPolicy : common::Record<MigrationUpgradeRenameVmPolicy> {
  bool PreserveOriginalVmName = false;
  std::optional<std::string> OldKorvaneName;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.delete_vm_policy"
struct MigrationUpgradeDeleteVmPolicy : common::Record<MigrationUpgradeDeleteVmPolicy> {
  bool SourceKr = false;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.post_upgrade_configuration_policy"
struct MigrationUpgradePostUpgradeConfigurationPolicy
    : common::Record<MigrationUpgradePostUpgradeConfigurationPolicy> {
  std::optional<MigrationUpgradeRenameVmPolicy> RenameVmPolicy;
  std::optional<MigrationUpgradeDeleteVmPolicy> DeleteVmPolicy;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.precheck_result"
struct MigrationUpgradePrecheckResult : common::Record<MigrationUpgradePrecheckResult> {
  std::string Id;
  common::PrecheckStateEnum State;
  std::optional<notifications::Notifications> Notifications;
  quarn::data::ErrorValuePtr Error_;  // null is absent
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.validation_result"
struct MigrationUpgradeValidationResult : common::Record<MigrationUpgradeValidationResult> {
  std::optional<notifications::Notifications> Notifications;
  std::optional<std::vector<MigrationUpgradePrecheckResult>> Details;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.source_connection";
// a union on ConnectionType whose one case has no fields.
struct MigrationUpgradeSourceConnection : common::Record<MigrationUpgradeSourceConnection> {
  MigrationUpgradeConnectionTypeEnum ConnectionType;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.cancellation_policy"
struct MigrationUpgradeCancellationPolicy : common::Record<MigrationUpgradeCancellationPolicy> {
  std::optional<bool> Automatic;
  std::optional<std::vector<MigrationUpgradeCancelTypeEnum>> Method;
  std::optional<MigrationUpgradeSourceConnection> SourceConnection;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.init_spec"
struct MigrationUpgradeInitSpec : common::Record<MigrationUpgradeInitSpec> {
  common::ApplianceDeploymentConfig Deployment;
  std::string Version;
  std::optional<std::map<std::string, std::string>> Answers;  // by data-item ID
  std::optional<std::vector<MigrationUpgradeBreakPointEnum>> BreakPoints;
  std::optional<MigrationUpgradeCancellationPolicy> CancellationPolicy;
  std::optional<MigrationUpgradeSourceShutdownPolicyEnum> SourceShutdownPolicy;
  std::optional<RepositorySpec> Repository;
  std::optional<MigrationUpgradePostUpgradeConfigurationPolicy> PostUpgradeConfigurationPolicy;
  std::optional<MigrationUpgradeKrhaSpec> KrhaSpec;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.upgrade_operator_spec"
struct MigrationUpgradeUpgradeOperatorSpec : common::Record<MigrationUpgradeUpgradeOperatorSpec> {
  std::optional<RepositorySpec> Repository;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.apply_spec"
struct MigrationUpgradeApplySpec : common::Record<MigrationUpgradeApplySpec> {
  std::optional<MigrationUpgradePausePolicyEnum> Pause;
  std::optional<TimePoint> StartSwitchover;
  std::optional<TimePoint> EndSwitchover;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.upgrade_defaults_request"
struct MigrationUpgradeUpgradeDefaultsRequest : common::Record<MigrationUpgradeUpgradeDefaultsRequest> {
  MigrationUpgradeInitSpec InitSpec;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.upgrade_defaults_result"
struct MigrationUpgradeUpgradeDefaultsResult : common::Record<MigrationUpgradeUpgradeDefaultsResult> {
  std::optional<notifications::Notifications> Notifications;
  std::optional<MigrationUpgradeInitSpec> Spec;
  static BindingTypePtr Type__();
};

BindingTypePtr RepositorySpecBindingType();
BindingTypePtr MigrationUpgradeInitSpecBindingType();
BindingTypePtr MigrationUpgradeKrhaSpecBindingType();
BindingTypePtr MigrationUpgradePostUpgradeConfigurationPolicyBindingType();
BindingTypePtr MigrationUpgradeRenameVmPolicyBindingType();
BindingTypePtr MigrationUpgradeDeleteVmPolicyBindingType();
BindingTypePtr MigrationUpgradePrecheckResultBindingType();
BindingTypePtr MigrationUpgradeValidationResultBindingType();
BindingTypePtr MigrationUpgradeSourceConnectionBindingType();
BindingTypePtr MigrationUpgradeCancellationPolicyBindingType();
BindingTypePtr MigrationUpgradeUpgradeOperatorSpecBindingType();
BindingTypePtr MigrationUpgradeApplySpecBindingType();
BindingTypePtr MigrationUpgradeUpgradeDefaultsRequestBindingType();
BindingTypePtr MigrationUpgradeUpgradeDefaultsResultBindingType();

}  // namespace zelc::quarnapi::korvane::lcm::deployment

// The served upgrade-support interfaces: the precheck list, the upgrade
// repository, the target's desired state, the appliance's capabilities and
// the controller of the earlier peer protocol. Each is one table of the
// generic skeleton; the work is the provider's.
//
//   auto api = NewPrecheckListApiInterface(provider);   // a DualInterface
//
// REST, below the router's prefix:
//   "/korvane/lcm/deployment/prechecks"              POST ?tvk-task=true 202 (the task identifier)
//   "/korvane/lcm/deployment/precheck-list"          GET 200, PATCH 204
//   "/korvane/lcm/deployment/repository"             PUT 204, GET 200, DELETE 204
//   "/korvane/lcm/deployment/desired-state"          PATCH 204, GET 200
//   "/korvane/lcm/deployment/capabilities"           GET 200, PUT 204
//   "/korvane/lcm/deployment/zor-upgrade-controller" GET ?action=..., POST ?action=...;
//       a GET that no "action" route takes is `get`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/quarn/notifications/notifications.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

inline constexpr std::string_view kPrechecksInterface = "com.tarvik.korvane.lcm.deployment.prechecks";
inline constexpr std::string_view kPrecheckListInterface = "com.tarvik.korvane.lcm.deployment.precheck_list";
inline constexpr std::string_view kRepositoryInterface = "com.tarvik.korvane.lcm.deployment.repository";
inline constexpr std::string_view kDesiredStateInterface = "com.tarvik.korvane.lcm.deployment.desired_state";
inline constexpr std::string_view kCapabilitiesInterface = "com.tarvik.korvane.lcm.deployment.capabilities";
inline constexpr std::string_view kZORUpgradeControllerInterface =
    "com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller";

// ---- unified prechecks

// "com.tarvik.korvane.lcm.deployment.prechecks.upgrade_mechanism"
struct PrechecksUpgradeMechanismEnum : common::TextEnum {
  using TextEnum::TextEnum;
};
inline constexpr std::string_view kPrechecksUpgradeMechanismEnumName =
    "com.tarvik.korvane.lcm.deployment.prechecks.upgrade_mechanism";

// "com.tarvik.korvane.lcm.deployment.prechecks.in_place_upgrade_spec"
struct PrechecksInPlaceUpgradeSpec : common::Record<PrechecksInPlaceUpgradeSpec> {
  std::string Version;
  std::optional<Uri> RepositoryUrl;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.prechecks.precheck_spec". Its unions:
// "upgrade_mechanism" only with "UPGRADE_COMMIT" (and then required), and
// the spec that the mechanism names, alone.
struct PrechecksPrecheckSpec : common::Record<PrechecksPrecheckSpec> {
  common::PerspectiveEnum Perspective;
  std::optional<PrechecksUpgradeMechanismEnum> UpgradeMechanism;
  std::optional<MigrationUpgradeInitSpec> MigrationUpgradeSpec;
  std::optional<PrechecksInPlaceUpgradeSpec> InPlaceUpgradeSpec;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.prechecks.precheck_result"
struct PrechecksPrecheckResult : common::Record<PrechecksPrecheckResult> {
  std::string Id;
  common::PrecheckStateEnum State;
  std::optional<notifications::Notifications> Notifications;
  quarn::data::ErrorValuePtr Error_;  // null is absent
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.prechecks.validation_result"
struct PrechecksValidationResult : common::Record<PrechecksValidationResult> {
  std::optional<std::vector<PrechecksPrecheckResult>> PrechecksResults;
  static BindingTypePtr Type__();
};

class PrechecksProvider {
 public:
  virtual ~PrechecksProvider() = default;
  // The identifier of the task started; the execution context carries the
  // task invocation context.
  virtual zelc::Result<std::string> Validate(const PrechecksPrecheckSpec& spec, quarn::core::ExecutionContext& ec) = 0;
  virtual std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() = 0;
};

// ---- precheck list

// "com.tarvik.korvane.lcm.deployment.precheck_list.precheck"
struct PrecheckListPrecheck : common::Record<PrecheckListPrecheck> {
  std::string Id;
  bool Enabled = false;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.precheck_list.info"
struct PrecheckListInfo : common::Record<PrecheckListInfo> {
  std::vector<PrecheckListPrecheck> Prechecks;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.precheck_list.update_spec"
struct PrecheckListUpdateSpec : common::Record<PrecheckListUpdateSpec> {
  std::vector<std::string> Enabled;
  std::vector<std::string> Disabled;
  static BindingTypePtr Type__();
};

class PrecheckListProvider {
 public:
  virtual ~PrecheckListProvider() = default;
  virtual zelc::Result<PrecheckListInfo> Get(quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Status Update(const PrecheckListUpdateSpec& spec, quarn::core::ExecutionContext& ec) = 0;
};

// ---- repository (the spec is RepositorySpec of types.h)

// "com.tarvik.korvane.lcm.deployment.repository.info": no password field.
struct RepositoryInfo : common::Record<RepositoryInfo> {
  Uri Address;
  std::optional<std::string> Username;
  std::optional<bool> SslVerify;
  std::optional<std::string> Certificate;
  static BindingTypePtr Type__();
};

class RepositoryProvider {
 public:
  virtual ~RepositoryProvider() = default;
  virtual zelc::Status Delete(quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Result<RepositoryInfo> Get(quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Status Set(const RepositorySpec& spec, quarn::core::ExecutionContext& ec) = 0;
};

// ---- desired state

// "com.tarvik.korvane.lcm.deployment.desired_state.update_spec"
struct DesiredStateUpdateSpec : common::Record<DesiredStateUpdateSpec> {
  std::optional<bool> HaResourceOptimisedDeploymentEnabled;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.desired_state.info"
struct DesiredStateInfo : common::Record<DesiredStateInfo> {
  bool HaResourceOptimisedDeploymentEnabled = false;
  static BindingTypePtr Type__();
};

class DesiredStateProvider {
 public:
  virtual ~DesiredStateProvider() = default;
  virtual zelc::Result<DesiredStateInfo> Get(quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Status Update(const DesiredStateUpdateSpec& spec, quarn::core::ExecutionContext& ec) = 0;
};

// ---- capabilities

// "com.tarvik.korvane.lcm.deployment.capabilities.info"
struct CapabilitiesInfo : common::Record<CapabilitiesInfo> {
  std::optional<bool> HAResourceOptimisedDeploymentEnabled;
  std::optional<notifications::Notifications> Notifications;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.capabilities.set_info"
struct CapabilitiesSetInfo : common::Record<CapabilitiesSetInfo> {
  bool HAResourceOptimisedDeploymentEnabled = false;
  static BindingTypePtr Type__();
};

class CapabilitiesProvider {
 public:
  virtual ~CapabilitiesProvider() = default;
  virtual zelc::Result<CapabilitiesInfo> Get(quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Status Set(const CapabilitiesSetInfo& spec, quarn::core::ExecutionContext& ec) = 0;
};

// ---- upgrade controller of the earlier protocol

// "com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller.upgrade_configuration"
struct ZORUpgradeControllerUpgradeConfiguration : common::Record<ZORUpgradeControllerUpgradeConfiguration> {
  std::string Version;
  std::string PublicKey;
  std::vector<std::string> KnownHostEntries;
  std::string Address;
  std::optional<std::int64_t> DatabaseVersion;
  static BindingTypePtr Type__();
};

// "...ZOR_upgrade_controller.file_replication_config"
struct ZORUpgradeControllerFileReplicationConfig : common::Record<ZORUpgradeControllerFileReplicationConfig> {
  std::map<std::string, std::string> Configuration;
  static BindingTypePtr Type__();
};

// "com.tarvik.pqy.task.status"
struct TaskStatusEnum : common::TextEnum {
  using TextEnum::TextEnum;
};
inline constexpr std::string_view kTaskStatusEnumName = "com.tarvik.pqy.task.status";

// "...ZOR_upgrade_controller.replication_info"; "setup_error" only with "FAILED".
struct ZORUpgradeControllerReplicationInfo : common::Record<ZORUpgradeControllerReplicationInfo> {
  TaskStatusEnum SetupStatus;
  quarn::data::ErrorValuePtr SetupError;  // null is absent
  std::int64_t ReplicatedDatabaseSize = 0;
  static BindingTypePtr Type__();
};

// "...ZOR_upgrade_controller.info"
struct ZORUpgradeControllerInfo : common::Record<ZORUpgradeControllerInfo> {
  bool IsHealthy = false;
  bool IsTarget = false;
  static BindingTypePtr Type__();
};

// "...ZOR_upgrade_controller.IP_stack"
struct ZORUpgradeControllerIPStack : common::Record<ZORUpgradeControllerIPStack> {
  std::string Address;
  std::string Prefix;
  std::string DefaultGateway;
  static BindingTypePtr Type__();
};

// "...ZOR_upgrade_controller.network_interface"; the stacks travel as
// "I_pv4" and "I_pv6".
struct ZORUpgradeControllerNetworkInterface : common::Record<ZORUpgradeControllerNetworkInterface> {
  std::string ID;
  std::string NetworkType;
  std::string UnsupportedNetworkType;
  std::string MAC;
  std::string DUID;
  std::string IAID;
  std::optional<ZORUpgradeControllerIPStack> IPv4;
  std::optional<ZORUpgradeControllerIPStack> IPv6;
  bool IsActive = false;
  static BindingTypePtr Type__();
};

class ZORUpgradeControllerProvider {
 public:
  virtual ~ZORUpgradeControllerProvider() = default;
  virtual zelc::Result<ZORUpgradeControllerUpgradeConfiguration> ConfigureForUpgrade(
      const ZORUpgradeControllerUpgradeConfiguration& config, quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Result<ZORUpgradeControllerInfo> Get(quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Result<ZORUpgradeControllerFileReplicationConfig> GetDefaultReplicationConfig(
      quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Result<ZORUpgradeControllerReplicationInfo> GetReplicationInfo(quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Result<std::string> PreStartServices(quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Status SetupPassiveReplicationNode(const std::string& activeNodeAddress,
                                                   std::int64_t sourcePostgresVersion,
                                                   quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Status SetupSecondaryNetwork(const std::vector<ZORUpgradeControllerNetworkInterface>& interfaces,
                                             quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Status Switchover(quarn::core::ExecutionContext& ec) = 0;
  virtual std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() = 0;
};

BindingTypePtr PrechecksInPlaceUpgradeSpecBindingType();
BindingTypePtr PrechecksPrecheckSpecBindingType();
BindingTypePtr PrechecksPrecheckResultBindingType();
BindingTypePtr PrechecksValidationResultBindingType();
BindingTypePtr PrecheckListPrecheckBindingType();
BindingTypePtr PrecheckListInfoBindingType();
BindingTypePtr PrecheckListUpdateSpecBindingType();
BindingTypePtr RepositoryInfoBindingType();
BindingTypePtr DesiredStateUpdateSpecBindingType();
BindingTypePtr DesiredStateInfoBindingType();
BindingTypePtr CapabilitiesInfoBindingType();
BindingTypePtr CapabilitiesSetInfoBindingType();
BindingTypePtr ZORUpgradeControllerUpgradeConfigurationBindingType();
BindingTypePtr ZORUpgradeControllerFileReplicationConfigBindingType();
BindingTypePtr ZORUpgradeControllerReplicationInfoBindingType();
BindingTypePtr ZORUpgradeControllerInfoBindingType();
BindingTypePtr ZORUpgradeControllerIPStackBindingType();
BindingTypePtr ZORUpgradeControllerNetworkInterfaceBindingType();

skeleton::ApiInterfacePtr NewPrechecksApiInterface(std::shared_ptr<PrechecksProvider> provider);
skeleton::ApiInterfacePtr NewPrecheckListApiInterface(std::shared_ptr<PrecheckListProvider> provider);
skeleton::ApiInterfacePtr NewRepositoryApiInterface(std::shared_ptr<RepositoryProvider> provider);
skeleton::ApiInterfacePtr NewDesiredStateApiInterface(std::shared_ptr<DesiredStateProvider> provider);
skeleton::ApiInterfacePtr NewCapabilitiesApiInterface(std::shared_ptr<CapabilitiesProvider> provider);
// The controller interface's one definition, served and read by the
// peer's client.
skeleton::Table<ZORUpgradeControllerProvider> ZORUpgradeControllerTable();
skeleton::ApiInterfacePtr NewZORUpgradeControllerApiInterface(std::shared_ptr<ZORUpgradeControllerProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::deployment

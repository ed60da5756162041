// Records of the served deployment API that the upgrade model reads: the
// migration-upgrade init spec with its deployment, placement, repository and
// policy records, and the apply spec. Plain records for now; the served
// interface adds their binding types. Wire names are given beside each
// field; an optional field that is not set is absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarnrt/bindings/uri.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

using Uri = quarn::bindings::Uri;
using TimePoint = std::chrono::system_clock::time_point;

// "com.tarvik.korvane.lcm.deployment.common.connection"
struct Connection {
  std::string hostname;
  std::string username;
  std::string password;
  std::optional<std::int64_t> https_port;
  std::optional<bool> ssl_verify;
  std::optional<std::string> certificate;
};

// "com.tarvik.korvane.lcm.deployment.common.network"
struct Network {
  std::optional<std::string> ip_family;  // "IPV4", "IPV6"
  std::string mode;                      // "STATIC", "DHCP"
  std::optional<std::string> ip;
  std::optional<std::int64_t> prefix;
  std::optional<std::string> gateway;
  std::optional<std::string> hostname;
  std::vector<std::string> dns_servers;
};

// "com.tarvik.korvane.lcm.deployment.common.ova_info"
struct OvaInfo {
  Uri location;
  std::optional<bool> ssl_verify;
  std::optional<std::string> ova_checksum;
  std::optional<std::string> ova_checksum_algorithm;
  std::optional<std::string> certificate;
};

// "com.tarvik.korvane.lcm.deployment.common.resource_allocation_info"
struct ResourceAllocationInfo {
  std::int64_t reservation = 0;
  std::optional<std::string> allocate;  // "ON_DEPLOYMENT", "ON_SUCCESSFUL_UPGRADE"
};

// "com.tarvik.korvane.lcm.deployment.common.appliance_deployment"
struct ApplianceDeployment {
  std::optional<std::string> name;
  std::optional<std::string> size;       // "TINY" ... "XLARGE"
  std::optional<bool> thin_disk_mode;
  std::optional<std::string> disk_size;  // "REGULAR", "LARGE", "XLARGE"
  std::string root_password;             // secret
  std::optional<Network> network_settings;
  std::optional<OvaInfo> ova_info;
  std::optional<bool> ceip_enabled;
  std::optional<ResourceAllocationInfo> cpu_allocation;
  std::optional<ResourceAllocationInfo> memory_allocation;
};

struct NodrPlacementConfig {
  std::string datastore_name;
  std::optional<std::string> network_name;
  std::optional<std::string> resource_pool_path;
};

struct Nodr {
  Connection connection;
  NodrPlacementConfig placement_config;
};

struct KrPlacementConfig {
  std::optional<std::string> vm_folder_path, resource_pool_path, cluster_path, host_path, datastore_name,
      datastore_cluster_name, storage_policy, network_name;
};

// "com.tarvik.korvane.lcm.deployment.common.K_orvane"
struct Korvane {
  std::optional<Connection> connection;
  KrPlacementConfig placement_config;
};

// "com.tarvik.korvane.lcm.deployment.common.location"
struct Location {
  std::optional<Nodr> nodr;
  std::optional<Korvane> korvane;
};

// "com.tarvik.korvane.lcm.deployment.common.appliance_deployment_config"
struct ApplianceDeploymentConfig {
  std::optional<Connection> source_container;
  ApplianceDeployment appliance;
  std::optional<deployment::Location> location;
};

// "com.tarvik.korvane.lcm.deployment.repository.spec"
struct RepositorySpec {
  Uri address;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> certificate;
  std::optional<bool> ssl_verify;
};

struct MigrationUpgradeSourceConnection {
  std::string connection_type;  // "DIRECT", ...
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.cancellation_policy"
struct MigrationUpgradeCancellationPolicy {
  std::optional<bool> automatic;
  std::vector<std::string> method;  // "CLEAN_UP", ...
  std::optional<MigrationUpgradeSourceConnection> source_connection;
};

struct MigrationUpgradeRenameVmPolicy {
  bool preserve_original_vm_name = false;
  std::optional<std::string> old_korvane_name;
};

struct MigrationUpgradeDeleteVmPolicy {
  bool source_kr = false;
};

struct MigrationUpgradePostUpgradeConfigurationPolicy {
  std::optional<MigrationUpgradeRenameVmPolicy> rename_vm_policy;
  std::optional<MigrationUpgradeDeleteVmPolicy> delete_vm_policy;
};

struct MigrationUpgradeKrhaSpec {
  Connection passive_node_container;
  Connection witness_node_container;
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.init_spec"
struct MigrationUpgradeInitSpec {
  ApplianceDeploymentConfig deployment;
  std::string version;
  std::map<std::string, std::string> answers;
  std::vector<std::string> break_points;
  std::optional<MigrationUpgradeCancellationPolicy> cancellation_policy;
  std::optional<std::string> source_shutdown_policy;
  std::optional<RepositorySpec> repository;
  std::optional<MigrationUpgradePostUpgradeConfigurationPolicy> post_upgrade_configuration_policy;
  std::optional<MigrationUpgradeKrhaSpec> krha_spec;
};

struct MigrationUpgradeApplySpec {
  std::optional<std::string> pause;  // "BEFORE_DATA_REPLICATION", "BEFORE_SWITCHOVER"
  std::optional<TimePoint> start_switchover;
  std::optional<TimePoint> end_switchover;
};

// "com.tarvik.korvane.lcm.deployment.desired_state.update_spec"
struct DesiredStateUpdateSpec {
  std::optional<bool> ha_resource_optimised_deployment_enabled;
};

}  // namespace zelc::quarnapi::korvane::lcm::deployment

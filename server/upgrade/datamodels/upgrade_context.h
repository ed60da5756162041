// The one reduced-downtime upgrade as data: the user's parameters, the
// deployments of source and target, the apply spec and the context that
// survives restarts, with the rules that read and change a context. Nothing
// here locks, persists or notifies: the context store does that around them.
//
//   auto c = datamodels::NewUpgradeContext(uuid, params, version);
//   c.SetDesiredState(datamodels::StateByName("Cancel"));
//   if (c.CanCancelUpgrade()) ...
//
// Secret fields: every connection password, RootPassword, the target's
// Password, the repository password and every answer. The store encrypts
// them in the file; no text form here shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "server/quarn/notifications/notifications.h"
#include "server/upgrade/datamodels/zor_state.h"
#include "server/upgrade/progress/status.h"
#include "server/util/crypto/sensitive.h"

struct x509_st;

namespace zelc::upgrade::datamodels {

using TimePoint = std::chrono::system_clock::time_point;
using Notifications = quarnapi::notifications::Notifications;

struct Connection {
  std::string Hostname;
  std::string Username;
  std::string Password;  // secret
  std::int64_t HTTPSPort = 0;
  bool SSLVerify = false;
  std::string Certificate;
  friend bool operator==(const Connection&, const Connection&);
};

struct NetworkInformation {
  bool AutoTargetNetwork = false;
  std::string IPFamily;  // "IPv4" or "IPv6"
  std::string Mode;      // "STATIC" or "DHCP"
  std::string IPAddress;
  std::string IPPrefix;
  std::string IPGateway;
  std::vector<std::string> DNSServers;
  std::string Hostname;
  // "NetworkInformation[Family: %s, Mode: %s]"
  std::string String() const;
  friend bool operator==(const NetworkInformation&, const NetworkInformation&);
};

struct OvaInformation {
  std::string Location;
  std::string LocalStorage;
  bool SSLVerify = false;
  std::string Checksum;
  std::string ChecksumAlgorithm;
  std::string Certificate;
  friend bool operator==(const OvaInformation&, const OvaInformation&);
};

struct ResourceAllocationInfo {
  std::int64_t Reservation = 0;
  std::string Allocate;  // "ON_DEPLOYMENT" or "ON_SUCCESSFUL_UPGRADE"
  friend bool operator==(const ResourceAllocationInfo&, const ResourceAllocationInfo&);
};

struct DesiredState {
  bool HaSlotDeployment = false;  // JSON "ha_slot_deployment"
  friend bool operator==(const DesiredState&, const DesiredState&);
};

struct ApplianceDeployment {
  std::optional<std::string> Name;
  std::string Size;      // "tiny" ... "xlarge" or "unknown"
  std::optional<bool> ThinDiskMode;
  std::string DiskSize;  // "regular", "large", "xlarge" or "unknown"
  std::string RootPassword;  // secret
  std::optional<bool> CEIP;
  NetworkInformation NetworkInfo;
  OvaInformation Ova;
  std::optional<ResourceAllocationInfo> CPUAllocation;
  std::optional<ResourceAllocationInfo> MemoryAllocation;
  DesiredState DesiredStateInstallParam;
  // The fields but the root password.
  std::string String() const;
  friend bool operator==(const ApplianceDeployment&, const ApplianceDeployment&);
};

struct KorvaneInventory {
  std::string VMFolderPath, ResourcePoolPath, ClusterPath, HostPath, DatastoreName, DatastoreClusterName, NetworkName;
  friend bool operator==(const KorvaneInventory&, const KorvaneInventory&);
};

struct NodrInventory {
  std::string ResourcePoolPath, DatastoreName, NetworkName;
  friend bool operator==(const NodrInventory&, const NodrInventory&);
};

struct Location {
  std::optional<datamodels::Connection> Connection;
  std::optional<KorvaneInventory> KRDeployment;
  std::optional<NodrInventory> NODRDeployment;
  bool IsKR() const { return KRDeployment.has_value(); }
  friend bool operator==(const Location&, const Location&);
};

struct RepositorySettings {
  std::string URL;
  std::string Username;
  util::crypto::Sensitive Password;
  bool SSLVerify = false;
  std::string Certificate;
  friend bool operator==(const RepositorySettings&, const RepositorySettings&);
};

struct ScriptsLocation {
  std::string LocalPath;
  datamodels::RepositorySettings RepositorySettings;
  friend bool operator==(const ScriptsLocation&, const ScriptsLocation&);
};

struct SourceConnection {
  std::string ConnectionType;
  friend bool operator==(const SourceConnection&, const SourceConnection&);
};

struct CancellationPolicy {
  bool AutoCancel = false;
  std::vector<std::string> Methods;
  std::optional<datamodels::SourceConnection> SourceConnection;
  friend bool operator==(const CancellationPolicy&, const CancellationPolicy&);
};

struct RenameVMPolicy {
  bool PreserveOriginalVMName = false;
  std::string OldKorvaneVMName;
  friend bool operator==(const RenameVMPolicy&, const RenameVMPolicy&);
};

struct DeleteVMPolicy {
  bool SourceKR = false;
  friend bool operator==(const DeleteVMPolicy&, const DeleteVMPolicy&);
};

struct PostUpgradeConfiguration {
  std::optional<datamodels::RenameVMPolicy> RenameVMPolicy;
  std::optional<datamodels::DeleteVMPolicy> DeleteVMPolicy;
  friend bool operator==(const PostUpgradeConfiguration&, const PostUpgradeConfiguration&);
};

struct KrhaConfiguration {
  Connection PassiveNodeContainerConnection;
  Connection WitnessNodeContainerConnection;
  friend bool operator==(const KrhaConfiguration&, const KrhaConfiguration&);
};

struct UpgradeParameters {
  std::string Version;
  std::string User;
  std::string SourceKRName;
  std::optional<Connection> SourceContainer;
  ApplianceDeployment Deployment;
  datamodels::Location Location;
  datamodels::ScriptsLocation ScriptsLocation;
  std::map<std::string, std::string> Answers;  // every value is secret
  std::vector<std::string> BreakPoints;
  std::string SourceShutdownPolicy;
  std::optional<datamodels::CancellationPolicy> CancellationPolicy;
  datamodels::PostUpgradeConfiguration PostUpgradeConfiguration;
  std::optional<datamodels::KrhaConfiguration> KrhaConfiguration;

  // The answers for an upgrade hook: the answers themselves plus "optional",
  // a JSON object of the endpoints, the placement, the target name and the
  // caller's extra entries. Logs the added keys, never their values.
  std::map<std::string, std::string> GetAnswersWithSpecInfo(const Context& ctx,
                                                            const std::map<std::string, std::string>& extra) const;
  friend bool operator==(const UpgradeParameters&, const UpgradeParameters&);
};

struct SourceDeployment {
  std::string CancelMethod;
  friend bool operator==(const SourceDeployment&, const SourceDeployment&);
};

struct TargetDeployment {
  std::string Address;
  std::string Username;
  std::string Password;  // secret
  std::string PrivateKey;  // path of the upgrade's SSH key
  std::string Knownhosts;  // path of the known-hosts file
  std::shared_ptr<x509_st> PublicCert;  // none when unknown
  std::string InstanceUUID;
  std::string TargetTopology;
  // Certificates compare by their DER bytes.
  friend bool operator==(const TargetDeployment& a, const TargetDeployment& b);
};

struct ApplySpec {
  std::optional<std::string> Pause;
  std::optional<TimePoint> StartSwitchover;
  std::optional<TimePoint> EndSwitchover;
  bool OptimalOverallUpgradeTime = false;
  friend bool operator==(const ApplySpec&, const ApplySpec&);
};

// The statuses of five states as the prechecks see them.
struct UpgradeState {
  progress::Status StageStatus, ExpandStatus, PrepareStatus, ScheduleWaitStatus, SwitchoverStatus;
};

struct ValidationParams : UpgradeParameters {
  std::optional<datamodels::SourceDeployment> SourceDeployment;
  datamodels::UpgradeState UpgradeState;
  std::optional<datamodels::TargetDeployment> TargetDeployment;
};

struct UpgradeContext {
  std::string UUID;  // empty: no upgrade
  progress::CombinedStatus CombinedStatus;
  ZORState DesiredState;
  std::string StatusState;
  datamodels::UpgradeParameters UpgradeParameters;
  std::optional<datamodels::SourceDeployment> SourceDeployment;
  std::optional<datamodels::TargetDeployment> TargetDeployment;
  std::optional<datamodels::Notifications> Notifications;
  std::int64_t RemainingDbData = 0;
  std::int64_t RemainingFileData = 0;
  bool ServicesPrestarted = false;
  std::vector<std::string> ResumedBreakPoints;
  std::string CurrentZelcVersion;
  datamodels::ApplySpec ApplySpec;
  bool WaitingForCADRIXUpgrade = false;

  // The sub-status of the state, or a pending record holding its key.
  progress::Status Status(const ZORState& state) const;
  progress::Status Status(std::string_view stateName) const;
  bool IsEmpty() const { return UUID.empty(); }
  bool IsUpgradeCompleted() const;
  bool IsUpgradeRunning() const;
  bool IsUpgradeInitialized() const;
  bool CanInitializeNewUpgrade() const;
  bool CanCancelUpgrade() const;
  bool IsUpgradeCanceling() const;
  bool IsPaused() const;
  ValidationParams GetValidationParams() const;

  // Folds a combined status into the context (sorted sub-statuses, derived
  // status state, kept start and end times, cancel masking, blocked flags).
  void SetCombinedStatus(progress::CombinedStatus c);
  // Sets the desired state and marks paused or failed states for resumption.
  void SetDesiredState(const ZORState& s);

  friend bool operator==(const UpgradeContext&, const UpgradeContext&);
};

UpgradeContext NewUpgradeContext(std::string id, UpgradeParameters params, std::string version);

// The sub-statuses sorted by the order of their states (unknown keys first,
// keeping their relative order).
void SortByStateOrder(std::vector<progress::Status>& statuses);

}  // namespace zelc::upgrade::datamodels

// The configuration catalogue: every value the upgrade's processes, steps,
// controllers and telemetry exchange, as a typed variable (fixed key) or a
// per-appliance template (completed with "source" or "target").
//
//   ParamNetSwap.Load(ctx);                 // "Param:NetSwap", default "no"
//   NetAddress.For("target").Load(ctx);     // "target:net.Address"
//   DbReplPgPass.WithExt("replication");    // "dbRepl.PgPass.replication"
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/zor/internal/cfg/cfg.h"

namespace zelc::zor::internal::cfg {

using Text = std::string;
using Texts = std::vector<std::string>;
using TextLists = std::vector<std::vector<std::string>>;

// Upgrade parameters and run bookkeeping.
extern const Cfg<Text> ParamUpgradeStatus;
extern const Cfg<Text> ParamRequiresSpec;
extern const Cfg<Text> ParamSensitiveDataEncryptionKey;
extern const Cfg<Text> ParamAutoCancel;
extern const Cfg<Texts> ParamCancelMethod;
extern const Cfg<Text> ParamHaSlot;
extern const Cfg<Text> ParamLinkLocal;
extern const Cfg<Text> ParamNetSwap;
extern const Cfg<Text> ParamSourceShutdown;
extern const Cfg<Text> ParamWorkDir;
extern const Cfg<Text> ParamReportDir;
extern const Cfg<Texts> ParamPausePolicies;
extern const Cfg<std::int64_t> ParamResumeCount;
extern const Cfg<std::int64_t> ParamResumeCountCancel;
extern const Cfg<std::vector<ByteString>> ParamResumeDetails;
extern const Cfg<Time> ParamPreparationTimeEnd;

// The target's support bundle.
extern const Cfg<Text> SupportBundleCollect;
extern const Cfg<Text> SupportBundleSource;
extern const Cfg<Text> SupportBundleTarget;
extern const Cfg<std::vector<RawJSON>> SupportBundleCmd;

extern const Cfg<Notifications> PreCheckValidate;

// Operating system.
extern const Cfg<Text> OsShellOriginal;
extern const Cfg<Text> OsShellTemporary;
extern const Cfg<std::vector<FileSystem>> OsFileSystemNetShares;
extern const Cfg<Text> OsProcessNoProxy;
extern const CfgPeer<Text> OsShadowFile;
extern const CfgPeer<std::int64_t> OsTime;
extern const CfgPeer<Texts> OsFirewallV4;
extern const CfgPeer<Texts> OsFirewallV6;
extern const CfgPeer<std::vector<User>> OsUsers;
extern const CfgPeer<std::vector<Group>> OsGroups;

// Database replication and size.
extern const Cfg<PgPassEntry> DbReplPgPass;
extern const Cfg<DbConnection> DbReplDbConnection;
extern const Cfg<TextLists> DbReplFirewall;
extern const Cfg<Text> DbReplFirewallVersion;
extern const Cfg<Text> DbReplPGPassPath;
extern const Cfg<Text> DbReplZPostgresSSLPath;
extern const Cfg<Text> DbReplZELCDBPath;
extern const Cfg<Bytes> DbReplDBRemainingReplicationSize;
extern const Cfg<Bytes> DbReplFileRemainingReplicationSize;
extern const Cfg<Text> DbReplLogicalReplicationEnabled;
extern const Cfg<Text> DbReplConfirmedFlushLSN;
extern const Cfg<Text> DbReplLastReplayedLSN;
extern const Cfg<TextLists> DbReplSequences;
extern const Cfg<Bytes> DbSize;

// Database engine upgrade.
extern const Cfg<Text> DbUpgradePackagePath;
extern const Cfg<util::rpm::RPM> DbUpgradePackageRPM;
extern const Cfg<std::vector<FileSystem>> DbUpgradeRpmMount;
extern const CfgPeer<DbVersion> DbUpgradeVersion;

// Target deployment and the product catalogue file.
extern const Cfg<Notifications> DeploymentValidateOvaVersion;
extern const Cfg<Notifications> DeploymentValidateDeploySpec;
extern const Cfg<Notifications> DeploymentValidateSameNetwork;
extern const Cfg<Text> DeploymentDir;
extern const Cfg<Repository> DeploymentRepository;
extern const Cfg<Text> DeploymentIsoWrappingOva;
extern const Cfg<Text> DeploymentIsoMountDir;
extern const Cfg<File> DeploymentIsoFile;
extern const Cfg<Text> DeploymentIsoFileLocalPath;
extern const Cfg<Text> DeploymentIsoFileIsLocal;
extern const Cfg<File> PvcFile;
extern const Cfg<File> DeploymentFile;
extern const Cfg<util::appliance::Version> DeploymentFileVersion;
extern const Cfg<Text> DeploymentFilePattern;
extern const Cfg<Text> DeploymentFileLocalPath;
extern const Cfg<Text> DeploymentFileIsLocal;
extern const Cfg<Text> DeploymentInventoryLocation;
extern const Cfg<Text> DeploymentInventoryDatastoreType;

// File replication.
extern const Cfg<Text> FileReplZorJsonFilePath;
extern const Cfg<Text> FileReplZELCConfigFilePath;
extern const Cfg<Text> FileReplTempDir;
extern const Cfg<TextMap> FileReplConfigDefault;
extern const Cfg<TextMap> FileReplConfigSystem;

// Feature switches, network and network swap.
extern const Cfg<FlagMap> FssOverrides;
extern const Cfg<Text> NetSourceWelviNetConfigStyle;
extern const Cfg<Text> NetSwapComplete;
extern const CfgPeer<Address> NetAddress;
extern const CfgPeer<std::vector<Interface>> NetInterfaces;
extern const CfgPeer<DNS> NetDNS;
extern const CfgPeer<HostName> NetHostName;
extern const CfgPeer<Text> NetRevert;
extern const CfgPeer<Text> NetSwapFailed;
extern const CfgPeer<std::vector<Address>> NetAddresses;

// Time, patch runner, services, sessions and SSH.
extern const CfgPeer<NTP> NtpNTP;
extern const Cfg<Text> PatchRunnerDir;
extern const Cfg<File> PatchRunnerPackage;
extern const Cfg<Discovery> PatchRunnerHookDiscovery;
extern const Cfg<util::appliance::Version> ServiceZELCVersion;
extern const CfgPeer<std::vector<Service>> ServiceTarvik;
extern const CfgPeer<Service> ServiceOs;
extern const CfgPeer<std::vector<Session>> SessionSessions;
extern const Cfg<Text> SshSSHConfigBackupFile;
extern const CfgPeer<std::vector<HostKey>> SshHostKeys;
extern const CfgPeer<Texts> SshAuthorizedKeys;
extern const CfgPeer<HostKey> SshUpgradeKey;

// Upgrade repository.
extern const Cfg<Text> UpgRepoStageDir;
extern const Cfg<Repository> UpgRepoDepot;
extern const Cfg<Text> UpgRepoDepotURL;
extern const Cfg<Repository> UpgRepoRepository;
extern const Cfg<util::appliance::Version> UpgRepoRepositoryVersion;
extern const Cfg<File> UpgRepoFileManifest;
extern const Cfg<File> UpgRepoFileRPMManifest;

// Managed server and validation.
extern const Cfg<Text> KrYIQ;
extern const Cfg<Text> KrHVFOLD;
extern const Cfg<Text> KrKRHA;
extern const Cfg<Text> KrTargetPublicCert;
extern const CfgPeer<util::appliance::Version> KrApplianceVersion;
extern const Cfg<Notifications> ValidationKRHealth;

// Virtual machines.
extern const Cfg<std::optional<std::vector<ResourceAllocation>>> VmResourceAllocation;
extern const Cfg<Deploy> VmDeploy;
extern const CfgPeer<Connection> VmConn;
extern const CfgPeer<Connection> VmConnSelf;
extern const CfgPeer<Reference> VmVirtualMachine;
extern const CfgPeer<Text> VmVirtualMachineUuid;
extern const CfgPeer<Text> VmPostUpgradeName;
extern const CfgPeer<Text> VmVMOriginalName;
extern const CfgPeer<Text> VmDestroy;

// Upgrade-wide results, the network product and spec auto-population.
extern const Cfg<Notifications> ZorValidateAll;
extern const Cfg<ByteString> ZorTargetError;
extern const Cfg<Text> ZorTargetTopology;
extern const Cfg<TextMap> ZorFilesRequiredByB2BHooks;
extern const Cfg<Notifications> CadrixNotifications;
extern const Cfg<Notifications> AutopopulationAutopopulateNotifications;
extern const Cfg<Text> AutopopulationPopulateCEIP;
extern const Cfg<Text> AutopopulationPopulateThinDiskMode;
extern const Cfg<Text> AutopopulationPopulateTargetName;
extern const Cfg<Text> AutopopulationPopulateTargetApplianceSize;
extern const Cfg<Text> AutopopulationPopulateDeploymentViaKR;
extern const Cfg<Text> AutopopulationPopulateDeploymentViaNODR;
extern const Cfg<Text> AutopopulationPopulateReservations;

// One row per catalogue entry, in declaration order, for walks and checks.
struct Entry {
  std::string Key;       // for a template: the key after the peer
  bool PerAppliance = false;
  bool Default = false;   // a text with a default
  bool Computed = false;  // a loader of its own
  // For an entry with a default: loads it for the peer (ignored by variables).
  std::function<Result<std::string>(const Context&, const std::string& peer)> LoadDefault;
};
const std::vector<Entry>& Catalogue();

// The built-in tables: hook files (appliance path to a path relative to the
// stage directory) and appliance paths for file replication.
const TextMap& HookFiles();
const TextMap& SystemPaths();

}  // namespace zelc::zor::internal::cfg

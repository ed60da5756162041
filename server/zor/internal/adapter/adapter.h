// The step adapters of the upgrade: one interface per component whose every
// method returns a ready workflow step, and the conventions they share.
//
// A step is an activity named by the adapter's prefix and the method
// ("os.SetShadowFileRecord"), with its textual inputs in parentheses
// ("net.RestoreInterfaces(target,disable)"). A step's run loads its inputs
// from the configuration catalogue, calls one component operation, stores
// the results and returns an outcome ("", "yes"/"no", or a short text) and
// one of the failure forms below. Adapters never decorate their steps with
// error options; the pools do.
//
//   auto s = adapter::NewStep(adapter::Network::kPrefix, "RestoreInterfaces", {"target", "disable"}, run);
//   auto p = adapter::Testing("Pause", "StartAllServices");     // blocks while "Pause" is "UntilCancel"
//   if (auto e = adapter::quarnErrConnect(err)) return {"", *e};
//
// Adapters is built once per process (process::CreateAdapters) and passed
// by value to every pool builder; its stateful members are shared.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/quarn/auth/session_manager.h"
#include "server/workflow/controller/adapter.h"
#include "server/workflow/process/process.h"
#include "server/component/deployment/config/config.h"
#include "server/component/vm/vm.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/internal/cfg/cfg.h"
#include "server/zor/internal/status/notifications.h"

namespace zelc::component::network {
class NotifyNeighbours;
}
namespace zelc::component::coordination {
class Wait;
}
namespace zelc::component::certrefresh {
class Refresher;
}
namespace zelc::component::dbreplication {
class Monitor;
}
namespace zelc::component::filereplication {
class Replicator;
}

namespace zelc::zor::internal::adapter {

namespace process = workflow::process;

// The progress callback of the replication adapters: the remaining-size
// variable and its new value in bytes.
using ReplicationProgressFunc = std::function<void(const Context&, const cfg::Cfg<cfg::Bytes>&, cfg::Bytes)>;

// An activity named prefix+method, followed by "(p1,p2)" when params is not
// empty.
process::ObjectPtr NewStep(std::string_view prefix, std::string_view method, std::vector<std::string> params,
                           process::Execute run);

// The pause step "<kind>:<name>", tagged with the same text. Of kind
// "Pause" it blocks while the running step's property "Pause" holds
// "UntilCancel", until the execution is cancelled (and then fails with the
// cancellation); every other case completes at once with an empty outcome.
process::ObjectPtr Testing(std::string_view kind, std::string_view name);
inline constexpr const char* kPropPause = "Pause";
inline constexpr const char* kPauseUntilCancel = "UntilCancel";

// Failure forms.
// A standard error of kind "ERROR" with no messages.
Error BareError();
// The general message and resolution, both without arguments.
Error GeneralError();

// A failed connection to a managed server as the user should read it: the
// remote message with "[host:port]" for a password connection, the local one
// for a token connection; none for an error of any other kind.
std::optional<Error> quarnErrConnect(const Error& err);

inline constexpr std::string_view kMsgPrefix = "korvane.deployment.migration_upgrade.";
inline constexpr std::string_view kGeneralResolution = "korvane.deployment.migration_upgrade.general_resolution";


using Provider = std::shared_ptr<zelc::upgrade::dataproviders::UpgradeContextProvider>;
using Step = process::ObjectPtr;
template <class T>
using Var = cfg::Cfg<T>;

// The database engine release of each appliance, the package that lets
// the target run the source's older release, and the engine's start, stop,
// saved configuration and in-place upgrade.
class DBUpgrade {
 public:
  static constexpr std::string_view kPrefix = "dbUpgrade.";
  virtual ~DBUpgrade() = default;
  virtual Step BackupConfigFiles() const = 0;
  virtual Step GetPackageName(std::string a, std::string b) const = 0;
  virtual Step GetVersion(std::string peer) const = 0;
  virtual Step InstallUpgradeBinary(Var<std::string> path, Var<util::rpm::RPM> pkg) const = 0;
  virtual Step RemoveUpgradeBinary(Var<util::rpm::RPM> pkg) const = 0;
  virtual Step RestoreConfigFiles() const = 0;
  virtual Step StartDatabase(std::string peer) const = 0;
  virtual Step StopDatabase(std::string peer) const = 0;
  virtual Step Upgrade() const = 0;
};
struct dbupgradeImpl : DBUpgrade {
  // The package utility (tests record what it is given).
  std::function<Result<util::rpm::RPM>(const Context&, const std::string& path)> install;
  std::function<Result<util::rpm::RPM>(const Context&, const util::rpm::RPM&)> uninstall;
  dbupgradeImpl();

  Step BackupConfigFiles() const override;
  Step GetPackageName(std::string a, std::string b) const override;
  Step GetVersion(std::string peer) const override;
  Step InstallUpgradeBinary(Var<std::string> path, Var<util::rpm::RPM> pkg) const override;
  Step RemoveUpgradeBinary(Var<util::rpm::RPM> pkg) const override;
  Step RestoreConfigFiles() const override;
  Step StartDatabase(std::string peer) const override;
  Step StopDatabase(std::string peer) const override;
  Step Upgrade() const override;
};
// The one file a package path names; a "*" in its last part is matched
// against the folder's entries and must match exactly one.
Result<std::string> expandPackagePath(const std::string& path);

// The upgrade's own control steps: the user's parameters turned into
// process parameters; the collected notifications cleared, turned into a
// failure or published into the upgrade context; the prechecks run inside
// the workflow; the target's version, topology and deployment record; the
// target's failure carried to the source; the scheduled switchover wait;
// and the service re-reading its identity, configuration and database.
class ZOR {
 public:
  static constexpr std::string_view kPrefix = "zor.";
  virtual ~ZOR() = default;
  virtual Step CheckVersion() const = 0;
  virtual Step ClearNotifications(std::shared_ptr<status::Notifications> n) const = 0;
  virtual Step FailOnErrors(std::shared_ptr<status::Notifications> n) const = 0;
  virtual Step GetTargetTopology() const = 0;
  virtual Step GetVersion(std::string peer) const = 0;
  virtual Step InitParamAutoCancel(Provider ucp, Var<std::string> v) const = 0;
  virtual Step InitParamCancelMethod(Provider ucp, Var<std::vector<std::string>> v) const = 0;
  virtual Step InitParamNetSwap(Provider ucp, Var<std::string> v) const = 0;
  virtual Step InitParamSourceShutdown(Provider ucp, Var<std::string> v) const = 0;
  virtual Step InitParamWorkDir(std::string dir, Var<std::string> v) const = 0;
  virtual Step InitializeService() const = 0;
  virtual Step PreserveTargetError(Provider ucp) const = 0;
  virtual Step PublishNotifications(std::shared_ptr<status::Notifications> n, bool dropErrors,
                                    bool failOnErrors) const = 0;
  virtual Step RefreshServiceConfig() const = 0;
  virtual Step ReloadUpgradeContext(Provider ucp) const = 0;
  virtual Step SetTargetDeployment(Provider ucp, std::string privateKey, std::string knownHosts) const = 0;
  virtual Step SetTargetVersion(Provider ucp) const = 0;
  virtual Step UpdateServicesPrestarted(Provider ucp, bool prestarted) const = 0;
  virtual Step UpdateTargetError(Provider ucp) const = 0;
  virtual Step Validate(std::shared_ptr<status::Notifications> n, Provider ucp) const = 0;
  virtual Step ValidateTargetHealth(Provider ucp) const = 0;
  virtual Step WaitScheduledSwitchover(Provider ucp) const = 0;
};

// The precheck runner as the validation steps call it: what to run, and the
// notifications of each precheck run with the run's own error.
struct PrecheckOptions {
  std::vector<std::string> IDs;  // empty: every precheck of the perspective
  int MaxConcurrency = 0;        // 0 or less: the runner's default
  bool ForcePrechecks = false;   // run listed prechecks even when disabled
  int Perspective = 0;
};
struct PrecheckFindings {
  std::vector<quarnapi::notifications::Notifications> Executions;
  std::optional<Error> Err;
};
using PrecheckRunner = std::function<PrecheckFindings(
    const Context&, const zelc::upgrade::datamodels::ValidationParams&, const PrecheckOptions&)>;

// The process-wide objects the service steps replace; every member defaults
// to the service's own (tests replace the ones they watch).
struct ServiceOps {
  std::function<Status(const Context&)> readPNID;
  std::function<Status(const Context&)> renewTokenClient;
  std::function<Status(const Context&)> initConfig;
  std::function<Status(const Context&)> refreshConfig;
  std::function<serviceconfig::ServiceConfig()> currentConfig;
  ServiceOps();
};

struct zorImpl : ZOR {
  // The precheck runner and the schedule waiter, set by the process
  // (the assembly check refuses a process without them).
  PrecheckRunner validate;
  std::function<Status(const Context&, const Provider&)> waitForSchedule;
  ServiceOps service;

  Step CheckVersion() const override;
  Step ClearNotifications(std::shared_ptr<status::Notifications> n) const override;
  Step FailOnErrors(std::shared_ptr<status::Notifications> n) const override;
  Step GetTargetTopology() const override;
  Step GetVersion(std::string peer) const override;
  Step InitParamAutoCancel(Provider ucp, Var<std::string> v) const override;
  Step InitParamCancelMethod(Provider ucp, Var<std::vector<std::string>> v) const override;
  Step InitParamNetSwap(Provider ucp, Var<std::string> v) const override;
  Step InitParamSourceShutdown(Provider ucp, Var<std::string> v) const override;
  Step InitParamWorkDir(std::string dir, Var<std::string> v) const override;
  Step InitializeService() const override;
  Step PreserveTargetError(Provider ucp) const override;
  Step PublishNotifications(std::shared_ptr<status::Notifications> n, bool dropErrors,
                            bool failOnErrors) const override;
  Step RefreshServiceConfig() const override;
  Step ReloadUpgradeContext(Provider ucp) const override;
  Step SetTargetDeployment(Provider ucp, std::string privateKey, std::string knownHosts) const override;
  Step SetTargetVersion(Provider ucp) const override;
  Step UpdateServicesPrestarted(Provider ucp, bool prestarted) const override;
  Step UpdateTargetError(Provider ucp) const override;
  Step Validate(std::shared_ptr<status::Notifications> n, Provider ucp) const override;
  Step ValidateTargetHealth(Provider ucp) const override;
  Step WaitScheduledSwitchover(Provider ucp) const override;
};
// Opens the database handle for cfg and only then closes the one it
// replaces; a failed open keeps the old handle open and in place.
Status reopenDatabase(const Context& ctx, const serviceconfig::ServiceConfig& cfg);

// File replication: single copies of chosen paths to a peer, and the
// continuous replication of the configured tree until switchover, its
// progress stored as the data still to copy.
class FileReplication {
 public:
  static constexpr std::string_view kPrefix = "fileRepl.";
  virtual ~FileReplication() = default;
  virtual Step Complete() const = 0;
  virtual Step Copy(std::string peer, Var<std::string> path) const = 0;
  virtual Step GetDefaultConfig() const = 0;
  virtual Step Init() const = 0;
  virtual Step Run() const = 0;
  virtual Step TrackProgress(Provider ucp) const = 0;
  virtual Step WaitInitialReplicationComplete() const = 0;
};

// Database replication: the source opened to the target, the base backup
// taken on the target and followed through the target pool's tags, the
// replication monitor's waits, promotion, and the logical hand-over with
// its publication, slot, subscription and sequences.
class DBReplication {
 public:
  static constexpr std::string_view kPrefix = "dbRepl.";
  virtual ~DBReplication() = default;
  virtual Step Backup(std::string monitoringFile) const = 0;
  virtual Step Checkpoint(std::string db) const = 0;
  virtual Step DisableRemoteConnection() const = 0;
  virtual Step EnableRemoteConnection(std::string db, Var<std::vector<cfg::Address>> addresses) const = 0;
  virtual Step GetDatabaseSize(Provider ucp) const = 0;
  virtual Step GetPgPassEntry(std::string host, std::string db) const = 0;
  virtual Step IsBackupRunning() const = 0;
  virtual Step MonitorBackup(std::chrono::nanoseconds interval, Step sync, Provider ucp) const = 0;
  virtual Step PromoteStandby(std::string peer) const = 0;
  virtual Step ResetMonitor(Var<std::vector<cfg::Address>> addresses) const = 0;
  virtual Step StopMonitor() const = 0;
  virtual Step TrackProgress(Provider ucp) const = 0;
  virtual Step WaitBackup() const = 0;
  virtual Step WaitInSync() const = 0;
  virtual Step CreatePublication(std::string name) const = 0;
  virtual Step CreateReplicationSlot(std::string name) const = 0;
  virtual Step CreateSubscription(std::string name, std::string publication) const = 0;
  virtual Step DeletePublication(std::string name) const = 0;
  virtual Step DeleteReplicationSlot(std::string name) const = 0;
  virtual Step DeleteSubscription(std::string name) const = 0;
  virtual Step GetLastReplayedLSN() const = 0;
  virtual Step GetSequences() const = 0;
  virtual Step IsLogical() const = 0;
  virtual Step SetReplicationSlotAdvance(std::string slot, Var<std::string> lsn) const = 0;
  virtual Step SetSequences() const = 0;
  virtual Step WaitLSNIsReplicated(Var<std::string> lsn) const = 0;
  virtual Step WaitLogical(Step sync) const = 0;
};
// The database replication component as the adapter calls it; every member
// defaults to the component (tests replace the ones that need a server).
struct DBReplicationOps {
  std::function<Result<cfg::Bytes>(const Context&)> getDatabaseSize;
  std::function<Status(const Context&, const std::string& db)> checkpoint;
  std::function<Result<bool>(const Context&)> isLogical;
  // The target's standby connections on this source, by id (a local query).
  std::function<Result<std::vector<std::string>>(const Context&, const std::vector<std::string>& addresses)>
      standbyConnections;
  DBReplicationOps();
};
// What the source knows of a pool that runs on the peer, as fresh as the
// last sync: the empty text when the label never started, the first tag
// reached after its latest start, kProgressInterrupted when it neither
// reached one nor runs any more, else the label. With several labels the
// latest start of any of them counts.
inline constexpr const char* kProgressInterrupted = "interrupted";
std::string getProcessProgress(const Context& ctx, const std::string& pool, const std::vector<std::string>& labels,
                               const std::vector<std::string>& tags);

// Network identity: interfaces, DNS, host name, the lock flag, neighbour
// announcements, the target's planned address and single address moves.
// P is "source" or "target"; S is "first", "disable" or "all".
class Network {
 public:
  static constexpr std::string_view kPrefix = "net.";
  virtual ~Network() = default;
  virtual Step AddAddress(std::string peer, std::string iface, std::string label) const = 0;
  virtual Step GetDNS(std::string peer) const = 0;
  virtual Step GetHostName(std::string peer) const = 0;
  virtual Step GetInterfaces(std::string peer) const = 0;
  virtual Step InitializeNetworkWriterStyle() const = 0;
  virtual Step LockConfiguration() const = 0;
  virtual Step MigrateDNSConfiguration() const = 0;
  virtual Step Notify(std::shared_ptr<zelc::component::network::NotifyNeighbours> n, std::string selection) const = 0;
  virtual Step NotifyStop(std::shared_ptr<zelc::component::network::NotifyNeighbours> n) const = 0;
  virtual Step RemoveAddress(std::string peer, std::string iface) const = 0;
  virtual Step RestoreInterfaces(std::string peer, std::string selection) const = 0;
  virtual Step RestoreInterfacesLegacy(std::string peer, std::string selection) const = 0;
  virtual Step SelectLinkLocalAddresses() const = 0;
  virtual Step SetDNS(std::string peer, bool keepLoopback) const = 0;
  virtual Step SetHostName(std::string peer) const = 0;
  virtual Step SetInterfaces(std::string peer, std::string selection) const = 0;
  virtual Step SetInterfacesLegacy(std::string peer, std::string selection) const = 0;
  virtual Step SetUpgradeSpec(Provider ucp) const = 0;
  virtual Step ShutdownInterfaces() const = 0;
  virtual Step UnlockConfiguration() const = 0;
  virtual Step UpdateAddress() const = 0;
  virtual Step UpdateNetworkInfo(Provider ucp) const = 0;
};

// The two-sided "NetConfig Swap" rendezvous around the identity exchange;
// an object given to Start or Complete is an activity (a peer request)
// whose run becomes the rendezvous's callback.
class NetworkSwap {
 public:
  static constexpr std::string_view kPrefix = "netSwap.";
  virtual ~NetworkSwap() = default;
  virtual Step Complete(process::ObjectPtr ack) const = 0;
  virtual Step Failed(std::vector<std::string> messageIDs) const = 0;
  virtual Step Start(process::ObjectPtr start) const = 0;
  virtual Step WaitAck() const = 0;
};

// Operating-system settings: firewall, reachability, power, proxy
// exclusions, accounts, clock, folders, copies and mounts.
class Appliance {
 public:
  static constexpr std::string_view kPrefix = "os.";
  virtual ~Appliance() = default;
  virtual Step AppendFirewallRulesIfMissing(Var<std::string> version, Var<cfg::TextLists> rules) const = 0;
  virtual Step ClearDir(Var<std::string> path) const = 0;
  virtual Step CopyFiles(Var<cfg::TextMap> copies) const = 0;
  virtual Step CreateDir(Var<std::string> path, unsigned mode) const = 0;
  virtual Step DeleteFirewallRulesIfPresent(Var<std::string> version, Var<cfg::TextLists> rules) const = 0;
  virtual Step GetFileSystems(Var<std::vector<cfg::FileSystem>> list, std::string type,
                              std::vector<std::string> moreTypes) const = 0;
  virtual Step GetFirewall(std::string peer) const = 0;
  virtual Step GetProcessNO_PROXY() const = 0;
  virtual Step GetShadowFileRecord(std::string peer) const = 0;
  virtual Step GetShell(Var<std::string> shell) const = 0;
  virtual Step GetTime(std::string peer) const = 0;
  virtual Step GetUsersAndGroups(std::string peer) const = 0;
  virtual Step Init() const = 0;
  virtual Step MountFileSystems(Var<std::vector<cfg::FileSystem>> list) const = 0;
  virtual Step MountISO(Var<cfg::File> iso, Var<std::string> dir) const = 0;
  virtual Step ReloadFirewall() const = 0;
  virtual Step RemovePath(Var<std::string> path) const = 0;
  // An empty peer applies the lockdown sets ("block").
  virtual Step SetFirewall(std::string peer) const = 0;
  virtual Step SetProcessNO_PROXY() const = 0;
  virtual Step SetShadowFileRecord(std::string peer) const = 0;
  virtual Step SetShell(Var<std::string> shell) const = 0;
  virtual Step SetTime(std::string peer) const = 0;
  virtual Step SetUsersAndGroups(std::string peer) const = 0;
  virtual Step Shutdown() const = 0;
  virtual Step UnmountFileSystems(Var<std::vector<cfg::FileSystem>> list, std::string kind) const = 0;
  virtual Step UnmountISO(Var<std::string> dir) const = 0;
  virtual Step UpdateGuestInfo() const = 0;
  virtual Step WaitHostUnreachable(std::string peer, std::int64_t seconds) const = 0;
};

// The appliance management service's software-update state and history.
class PlomVar {
 public:
  static constexpr std::string_view kPrefix = "applianceManagement.";
  virtual ~PlomVar() = default;
  virtual Step RecordUpgradeHistory(Provider ucp) const = 0;
  virtual Step SetUpgradeCompleted() const = 0;
  virtual Step SetUpgradeInProgress() const = 0;
};

// The appliance's services; it also names steps of one service.
class Service {
 public:
  static constexpr std::string_view kPrefix = "service.";
  static constexpr std::string_view kPrefixSshd = "service(sshd).";
  static constexpr std::string_view kPrefixKtafd = "service(ktafd).";
  static constexpr std::string_view kPrefixJwh = "service(jwh).";
  virtual ~Service() = default;
  virtual Step AlignStartType(std::string peer, std::string fromPeer) const = 0;
  virtual Step CleanDXQCache() const = 0;
  virtual Step DisableAll(std::string peer, std::vector<std::string> excluded) const = 0;
  virtual Step Enable(std::string peer, std::string name) const = 0;
  virtual Step EnableAll(std::string peer, std::vector<std::string> excluded) const = 0;
  virtual Step Get(std::string peer, std::string name) const = 0;
  virtual Step GetZELCVersion() const = 0;
  virtual Step List(std::string peer) const = 0;
  virtual Step PreStart(std::string peer) const = 0;
  virtual Step SendSIGHUP(std::string name) const = 0;
  virtual Step Set(std::string peer, std::string name) const = 0;
  virtual Step SshdAllowRunning(bool allow) const = 0;
  virtual Step SshdWaitDisabledPostFirstBoot() const = 0;
  virtual Step Start(std::string peer, std::string name) const = 0;
  virtual Step StartAll(std::string peer, std::vector<std::string> excluded) const = 0;
  virtual Step Stop(std::string peer, std::string name) const = 0;
  virtual Step StopAll(std::string peer, std::vector<std::string> excluded) const = 0;
  virtual Step ValidateHealth(std::shared_ptr<status::Notifications> notifications,
                              std::vector<std::string> names) const = 0;
  virtual Step KtafdUpdateFilesOwnership() const = 0;
};

// SSH trust of the upgrade: upgrade keys, host keys, authorized keys,
// known hosts and the SSH server's configuration.
class SSH {
 public:
  static constexpr std::string_view kPrefix = "ssh.";
  virtual ~SSH() = default;
  virtual Step AddAuthorizedKeys(std::vector<std::string> peers) const = 0;
  virtual Step DisableDoSPenalties() const = 0;
  virtual Step EnableSSHRC(bool enable) const = 0;
  virtual Step GenerateUpgradeKey(std::string peer) const = 0;
  virtual Step GetAuthorizedKeys(std::string peer) const = 0;
  virtual Step GetHostKeys(std::string peer) const = 0;
  virtual Step PreserveSSHDConfig() const = 0;
  virtual Step RemoveAuthorizedKeys(std::vector<std::string> peers) const = 0;
  virtual Step RestoreSSHDConfig() const = 0;
  virtual Step SetAuthorizedKeys(std::string peer) const = 0;
  virtual Step SetHostKeys(std::string peer) const = 0;
  virtual Step SetKnownHosts(std::string peer) const = 0;
};

// The reverse proxy's maintenance modes.
class EnvoyProxy {
 public:
  static constexpr std::string_view kPrefix = "envoy.";
  virtual ~EnvoyProxy() = default;
  virtual Step DisableFailover() const = 0;
  virtual Step DisableOverride() const = 0;
  virtual Step EnableFailover() const = 0;
  virtual Step EnableOverride() const = 0;
  virtual Step MaintenanceAvailable(std::string peer) const = 0;
};

// Feature switches and their overrides.
class FSS {
 public:
  static constexpr std::string_view kPrefix = "fss.";
  virtual ~FSS() = default;
  virtual Step ApplyOverrides() const = 0;
  virtual Step Enabled(std::string name) const = 0;
  virtual Step GetOverrides() const = 0;
  virtual Step SetOverrides() const = 0;
};

// Time synchronisation settings.
class NTP {
 public:
  static constexpr std::string_view kPrefix = "ntp.";
  virtual ~NTP() = default;
  virtual Step GetNTP(std::string peer) const = 0;
  virtual Step SetNTP(std::string peer) const = 0;
};

// The certificate-refresh switch and refresh.
class NDC {
 public:
  static constexpr std::string_view kPrefix = "ndc.";
  virtual ~NDC() = default;
  virtual Step Enable(bool enable) const = 0;
  virtual Step Refresh() const = 0;
  virtual Step ReloadCertificates() const = 0;
};

// The appliance's service account.
class ServiceAccount {
 public:
  static constexpr std::string_view kPrefix = "svcaccount.";
  virtual ~ServiceAccount() = default;
  virtual Step ClearFiles() const = 0;
  virtual Step RecreateIfNeeded() const = 0;
  virtual Step Reload() const = 0;
  virtual Step Supported() const = 0;
};

// The directory service's mode.
class Mirvo {
 public:
  static constexpr std::string_view kPrefix = "mirvo.";
  virtual ~Mirvo() = default;
  virtual Step ResetMode() const = 0;
};

// The service's own API sessions and the authorization switch.
class QUARNAuth {
 public:
  static constexpr std::string_view kPrefix = "quarnauth.";
  virtual ~QUARNAuth() = default;
  virtual Step DisableAuthorization() const = 0;
  virtual Step EnableAuthorization() const = 0;
  virtual Step SetSessions(std::string peer, bool extend) const = 0;
  virtual Step StoreSessions(std::string peer) const = 0;
};

// The web-client plugin and its switchover session.
class Plugin {
 public:
  static constexpr std::string_view kPrefix = "plugin.";
  virtual ~Plugin() = default;
  virtual Step Register() const = 0;
  virtual Step SessionReadFromFile(std::string expiry) const = 0;
};

// The service's own staged release.
class Operator {
 public:
  static constexpr std::string_view kPrefix = "operator.";
  virtual ~Operator() = default;
  virtual Step CopyManifestToStageDir(Var<std::string> stageDir) const = 0;
  virtual Step IsOperatorStaged() const = 0;
};

// The upgrade's telemetry record.
class Telemetry {
 public:
  static constexpr std::string_view kPrefix = "telemetry.";
  virtual ~Telemetry() = default;
  // The record as the caller builds it from the upgrade context.
  using Build = std::function<Result<cfg::RawJSON>(const Context&, const zelc::upgrade::datamodels::UpgradeContext&)>;
  virtual Step Send(Provider ucp, Build build) const = 0;
};


// The state the stateful implementations hold, fixed at construction.
struct dbReplicationImpl : DBReplication {
  std::shared_ptr<component::dbreplication::Monitor> monitor;
  ReplicationProgressFunc updateProgress;
  DBReplicationOps ops;
  // Held while MonitorBackup watches the target's base copy: the file
  // replication's flush of the target waits until the copy has ended.
  std::function<std::shared_ptr<void>()> holdFileFlush;

  Step Backup(std::string monitoringFile) const override;
  Step Checkpoint(std::string db) const override;
  Step DisableRemoteConnection() const override;
  Step EnableRemoteConnection(std::string db, Var<std::vector<cfg::Address>> addresses) const override;
  Step GetDatabaseSize(Provider ucp) const override;
  Step GetPgPassEntry(std::string host, std::string db) const override;
  Step IsBackupRunning() const override;
  Step MonitorBackup(std::chrono::nanoseconds interval, Step sync, Provider ucp) const override;
  Step PromoteStandby(std::string peer) const override;
  Step ResetMonitor(Var<std::vector<cfg::Address>> addresses) const override;
  Step StopMonitor() const override;
  Step TrackProgress(Provider ucp) const override;
  Step WaitBackup() const override;
  Step WaitInSync() const override;
  Step CreatePublication(std::string name) const override;
  Step CreateReplicationSlot(std::string name) const override;
  Step CreateSubscription(std::string name, std::string publication) const override;
  Step DeletePublication(std::string name) const override;
  Step DeleteReplicationSlot(std::string name) const override;
  Step DeleteSubscription(std::string name) const override;
  Step GetLastReplayedLSN() const override;
  Step GetSequences() const override;
  Step IsLogical() const override;
  Step SetReplicationSlotAdvance(std::string slot, Var<std::string> lsn) const override;
  Step SetSequences() const override;
  Step WaitLSNIsReplicated(Var<std::string> lsn) const override;
  Step WaitLogical(Step sync) const override;
};
struct fileReplicationImpl : FileReplication {
  std::string sshPrivateKey;
  std::string sshKnownHosts;
  std::string tempDir;
  ReplicationProgressFunc updateProgress;
  std::shared_ptr<component::filereplication::Replicator> replicator;
  // The last run ended through a successful Complete (its final pass is on
  // the target): a switchover run again after a later step failed finds the
  // replicator done and must not fail on it.
  std::shared_ptr<std::atomic<bool>> finalPassDone = std::make_shared<std::atomic<bool>>(false);

  Step Complete() const override;
  Step Copy(std::string peer, Var<std::string> path) const override;
  Step GetDefaultConfig() const override;
  Step Init() const override;
  Step Run() const override;
  Step TrackProgress(Provider ucp) const override;
  Step WaitInitialReplicationComplete() const override;
};
// The two-sided "NetConfig Swap" wait, shared by every pool.
struct netSwapAdapter : NetworkSwap {
  std::shared_ptr<component::coordination::Wait> wait;

  Step Complete(process::ObjectPtr ack) const override;
  Step Failed(std::vector<std::string> messageIDs) const override;
  Step Start(process::ObjectPtr start) const override;
  Step WaitAck() const override;
};
struct sshImpl : SSH {
  std::string sshDir;
  std::string sshUpgradeKey;
  // Root's SSH directory (under the file helper's root).
  std::string rootSSHDir = "/root/.ssh";

  Step AddAuthorizedKeys(std::vector<std::string> peers) const override;
  Step DisableDoSPenalties() const override;
  Step EnableSSHRC(bool enable) const override;
  Step GenerateUpgradeKey(std::string peer) const override;
  Step GetAuthorizedKeys(std::string peer) const override;
  Step GetHostKeys(std::string peer) const override;
  Step PreserveSSHDConfig() const override;
  Step RemoveAuthorizedKeys(std::vector<std::string> peers) const override;
  Step RestoreSSHDConfig() const override;
  Step SetAuthorizedKeys(std::string peer) const override;
  Step SetHostKeys(std::string peer) const override;
  Step SetKnownHosts(std::string peer) const override;
};

// The feature-switch component of the switchover, set by the process
// (the assembly check refuses a process without them).
struct featureSwitchPort {
  std::function<Result<bool>(const Context&, const std::string&)> enabled;
  // None when the appliance has no override file.
  std::function<Result<std::optional<cfg::FlagMap>>(const Context&)> getOverrides;
  // None removes the override file.
  std::function<Status(const Context&, const std::optional<cfg::FlagMap>&)> setOverrides;
  std::function<Status(const Context&)> applyOverrides;
};
struct fssImpl : FSS {
  featureSwitchPort port;

  Step ApplyOverrides() const override;
  Step Enabled(std::string name) const override;
  Step GetOverrides() const override;
  Step SetOverrides() const override;
};
struct ndcImpl : NDC {
  std::shared_ptr<component::certrefresh::Refresher> refresher;

  Step Enable(bool enable) const override;
  Step Refresh() const override;
  Step ReloadCertificates() const override;
};
struct svcaccountImpl : ServiceAccount {
  std::function<Result<bool>(const Context&)> supported;
  std::function<Status(const Context&)> recreateIfNeeded, reload, clearFiles;

  Step ClearFiles() const override;
  Step RecreateIfNeeded() const override;
  Step Reload() const override;
  Step Supported() const override;
};
struct mirvo : Mirvo {
  std::function<Status(const Context&)> resetMode;

  Step ResetMode() const override;
};
struct plomVarImpl : PlomVar {
  std::function<Status(const Context&)> setUpgradeInProgress, setUpgradeCompleted;
  std::function<Status(const Context&, const Provider&, const std::string& sourceVersion)> recordUpgradeHistory;

  Step RecordUpgradeHistory(Provider ucp) const override;
  Step SetUpgradeCompleted() const override;
  Step SetUpgradeInProgress() const override;
};
struct quarnAuthImpl : QUARNAuth {
  // The sessions of the users who may upgrade, set by the process.
  std::function<std::vector<quarnapi::auth::Session>(const Context&)> getSessions;

  Step DisableAuthorization() const override;
  Step EnableAuthorization() const override;
  Step SetSessions(std::string peer, bool extend) const override;
  Step StoreSessions(std::string peer) const override;
};
struct pluginImpl : Plugin {
  std::function<Status(const Context&)> registerPlugin;
  std::function<Status(const Context&, const std::string& expiry)> sessionReadFromFile;

  Step Register() const override;
  Step SessionReadFromFile(std::string expiry) const override;
};
struct operatorImpl : Operator {
  // The operator folder: "current" is the link to the running release.
  std::string operatorDir = "/var/lib/tarvik-zelc/operator";

  Step CopyManifestToStageDir(Var<std::string> stageDir) const override;
  Step IsOperatorStaged() const override;
};
struct telemetryImpl : Telemetry {
  std::function<Status(const Context&, const cfg::RawJSON&)> send;

  Step Send(Provider ucp, Build build) const override;
};

// ---- Deployment and infrastructure adapters

// The VMs of both appliances: their containers and references, deployment,
// power, network adapters, reservations, guest programs and files, names,
// cluster VM rules and removal.
class VM {
 public:
  static constexpr std::string_view kPrefix = "vm.";
  virtual ~VM() = default;
  virtual Step ConfigResourceAllocation(std::string when, Provider ucp) const = 0;
  virtual Step CopyNetworkAdapters(std::string from, std::string to) const = 0;
  virtual Step Deploy(std::string peer) const = 0;
  virtual Step Destroy(std::string peer) const = 0;
  virtual Step DownloadFile(std::string peer, Var<std::string> local, Var<std::string> guest) const = 0;
  virtual Step Exists(std::string peer) const = 0;
  virtual Step PowerOn(std::string peer) const = 0;
  virtual Step Rename(std::string peer, Var<std::string> name) const = 0;
  virtual Step SaveKorvaneNames(Provider ucp) const = 0;
  virtual Step SetUpgradeSpec(Provider ucp, Var<std::vector<cfg::Interface>> interfaces) const = 0;
  virtual Step ShouldUpdateVMHostRules() const = 0;
  virtual Step StartProgram(std::string peer, Var<std::vector<cfg::RawJSON>> command) const = 0;
  virtual Step UpdateResourceAllocation(std::string peer, std::string when) const = 0;
  virtual Step UpdateVMHostRules() const = 0;
  virtual Step UploadFile(std::string peer, Var<std::string> local, Var<std::string> guest) const = 0;
};

// The VM component's operations; the adapter set binds the component, tests
// a recording stand-in.
struct vmOps {
  using Conn = component::vm::config::Connection;
  using Ref = component::vm::config::Reference;
  std::function<Result<bool>(const Context&, const Conn&, const Ref&)> exists;
  std::function<Result<Ref>(const Context&, const Conn&, Ref, component::vm::config::Deploy)> deploy;
  std::function<Result<std::string>(const Context&, bool, const Conn&, const Ref&)> powerOn;
  std::function<Status(const Context&, const Conn&, const Ref&)> destroy;
  std::function<Status(const Context&, const Conn&, const Ref&, const Conn&, const Ref&)> copyNetworkAdapters;
  std::function<Result<Ref>(const Context&, const std::string&, const Conn&, Ref)> rename;
  std::function<Status(const Context&, const std::vector<component::vm::config::ResourceAllocation>&, const Conn&,
                       const Ref&)>
      updateResourceAllocation;
  std::function<Result<bool>(const Context&, const Conn&, const Ref&, const Ref&)> shouldUpdateVmHostRules;
  std::function<Status(const Context&, const Conn&, const Ref&, const Ref&)> updateVmHostRules;
  std::function<Result<std::pair<std::string, std::string>>(const Context&, const std::string&,
                                                            const std::vector<std::string>&, const Conn&, const Ref&)>
      startProgram;
  std::function<Status(const Context&, const std::string&, const std::string&, const Conn&, const Ref&)> uploadFile,
      downloadFile;
  std::function<Result<bool>(const Context&, const Conn&, const Ref&)> thinDiskMode;
  std::function<Result<component::vm::Reservations>(const Context&, const Conn&, const Ref&)> getResourceAllocation;
  std::function<Result<bool>(const Context&)> getCeip;
};
// The ops of the VM component itself.
vmOps VMComponentOps();

// The catalogue's records of a connection and a VM and the component's.
Result<component::vm::config::Connection> LoadConnection(const Context& ctx, const Var<cfg::Connection>& v);
// The connection record of a stored connection's JSON (empty: the empty record).
Result<component::vm::config::Connection> DecodeConnection(const cfg::Connection& raw);
Status StoreConnection(const Context& ctx, const Var<cfg::Connection>& v, const component::vm::config::Connection& c);
Result<component::vm::config::Reference> LoadReference(const Context& ctx, const Var<cfg::Reference>& v);
Status StoreReference(const Context& ctx, const Var<cfg::Reference>& v, const component::vm::config::Reference& r);

struct vmImpl : VM {
  vmOps ops;

  Step ConfigResourceAllocation(std::string when, Provider ucp) const override;
  Step CopyNetworkAdapters(std::string from, std::string to) const override;
  Step Deploy(std::string peer) const override;
  Step Destroy(std::string peer) const override;
  Step DownloadFile(std::string peer, Var<std::string> local, Var<std::string> guest) const override;
  Step Exists(std::string peer) const override;
  Step PowerOn(std::string peer) const override;
  Step Rename(std::string peer, Var<std::string> name) const override;
  Step SaveKorvaneNames(Provider ucp) const override;
  Step SetUpgradeSpec(Provider ucp, Var<std::vector<cfg::Interface>> interfaces) const override;
  Step ShouldUpdateVMHostRules() const override;
  Step StartProgram(std::string peer, Var<std::vector<cfg::RawJSON>> command) const override;
  Step UpdateResourceAllocation(std::string peer, std::string when) const override;
  Step UpdateVMHostRules() const override;
  Step UploadFile(std::string peer, Var<std::string> local, Var<std::string> guest) const override;
};

// The target's OVA and deployment spec: where the deployment works, where
// the OVA comes from (a file or URL, or an ISO image around it), its
// version and signature, the network check and the spec the VM adapter
// deploys. The component-bound implementation is NewDeployment.
class Deployment {
 public:
  static constexpr std::string_view kPrefix = "deployment.";
  virtual ~Deployment() = default;
  virtual Step CreateDeploySpec(std::string peer, std::shared_ptr<status::Notifications> n, Provider ucp) const = 0;
  virtual Step GetOvaVersion(Var<util::appliance::Version> version, Var<std::string> ovaPath) const = 0;
  virtual Step SetCustomFileLocation(Provider ucp) const = 0;
  virtual Step SetDeploymentDir(std::string dir) const = 0;
  virtual Step SetOvaFromIso(Var<std::string> mountDir) const = 0;
  virtual Step UpdateDeploySpec(std::string peer, Provider ucp) const = 0;
  virtual Step UpdateOvaSpec(Provider ucp) const = 0;
  virtual Step ValidateOvaVersion(std::shared_ptr<status::Notifications> n, Var<util::appliance::Version> ova,
                                  Var<util::appliance::Version> repository) const = 0;
  virtual Step ValidateSameNetwork(std::shared_ptr<status::Notifications> n, Provider ucp) const = 0;
  virtual Step VerifyOvaSignature(Var<std::string> ovaPath) const = 0;
};
std::shared_ptr<Deployment> NewDeployment();

// The appliance's HA slot: whether the deployment uses one, the target
// marked preemptible and unmarked, and the cluster's HA configuration at
// switchover. The component-bound implementation is NewHA.
class HA {
 public:
  static constexpr std::string_view kPrefix = "ha.";
  virtual ~HA() = default;
  virtual Step AddPreemptible(std::string peer, Provider ucp) const = 0;
  virtual Step RemovePreemptible(std::string peer) const = 0;
  virtual Step SetUpgradeSpec(Provider ucp) const = 0;
  virtual Step UpdateClusterConfig(bool removePair, Provider ucp) const = 0;
};
std::shared_ptr<HA> NewHA();

// The wait until the network product registered with the managed server
// runs a release the new appliance supports.
class CADRIX {
 public:
  static constexpr std::string_view kPrefix = "cadrix.";
  virtual ~CADRIX() = default;
  virtual Step WaitForCADRIXUpgrade(std::shared_ptr<status::Notifications> n, Provider ucp) const = 0;
};
std::shared_ptr<CADRIX> NewCADRIX();

// The release's upgrade hooks: where the scripts are, their discovery and
// one hook phase.
class PatchRunner {
 public:
  static constexpr std::string_view kPrefix = "patchRunner.";
  virtual ~PatchRunner() = default;
  virtual Step Discovery(Provider ucp, std::vector<std::string> skip) const = 0;
  virtual Step Run(std::string phase, Provider ucp) const = 0;
  virtual Step SetUpgradeSpec(Provider ucp) const = 0;
};
std::shared_ptr<PatchRunner> NewPatchRunner();

// The managed server as a product: an appliance's version, its own VM in
// a container, the wait until a new appliance has configured itself, the
// passwords removed from its VM, its machine certificate, and the server
// features the upgrade records. The component-bound implementation is NewKR.
class KR {
 public:
  static constexpr std::string_view kPrefix = "kr.";
  virtual ~KR() = default;
  virtual Step CollectPublicCertificate() const = 0;
  virtual Step FindVirtualMachine(std::string peer) const = 0;
  virtual Step GetYiq() const = 0;
  // The peer names the server asked (its "vm.Conn.Self"), not the step.
  virtual Step GetHVFOLD(std::string peer) const = 0;
  virtual Step GetKRHA(Provider ucp) const = 0;
  virtual Step GetVersion(std::string peer) const = 0;
  virtual Step RemoveSensitiveConfig(std::string peer) const = 0;
  virtual Step SetCeip(Provider ucp) const = 0;
  virtual Step WaitConfigured(std::string peer) const = 0;
};
std::shared_ptr<KR> NewKR();

// The upgrade repository: where the upgrade scripts come from (the user's
// repository or the local depot), manifests and files downloaded and
// verified, the OVA located in the depot's catalogue, the scripts package
// found and unpacked, checksums and the repository's version. The
// component-bound implementation is NewUpgradeRepo.
class UpgradeRepo {
 public:
  static constexpr std::string_view kPrefix = "upgradeRepo.";
  virtual ~UpgradeRepo() = default;
  virtual Step CalculateChecksum(Var<cfg::File> file) const = 0;
  virtual Step DownloadFile(Var<cfg::File> file, Var<std::string> dir, Var<cfg::Repository> repo) const = 0;
  virtual Step DownloadManifest(Var<cfg::File> file, Var<std::string> dir, Var<cfg::Repository> repo) const = 0;
  virtual Step FindPackage(Var<cfg::File> file, Var<std::string> dir) const = 0;
  virtual Step GetDepot() const = 0;
  virtual Step GetVersion(Var<std::string> dir) const = 0;
  virtual Step IsCustomScriptRepoSet(Provider ucp) const = 0;
  virtual Step SetCustomScriptRepo(Provider ucp) const = 0;
  virtual Step SetDepotFileLocation(Var<cfg::File> file, Var<cfg::Repository> repo, Var<std::string> dir,
                                    Var<std::string> pattern, Var<util::appliance::Version> version) const = 0;
  virtual Step SetDepotScriptRepo(Var<util::appliance::Version> version) const = 0;
  virtual Step SetStageDir(Provider ucp) const = 0;
  virtual Step Unzip(Var<cfg::File> file, Var<std::string> dir) const = 0;
};
std::shared_ptr<UpgradeRepo> NewUpgradeRepo();

// Filling in what the user's upgrade spec leaves out: placement, name,
// sizes, disk mode, the usage-data flag and reservations.
class AutoPopulation {
 public:
  static constexpr std::string_view kPrefix = "autoPopulation.";
  virtual ~AutoPopulation() = default;
  virtual Step Init(Provider ucp) const = 0;
  virtual Step PopulateCEIP(Provider ucp) const = 0;
  virtual Step PopulateDeploymentViaNODR(Provider ucp) const = 0;
  virtual Step PopulateDeploymentViaKR(Provider ucp) const = 0;
  virtual Step PopulateReservations(std::shared_ptr<status::Notifications> n, Provider ucp) const = 0;
  virtual Step PopulateTargetApplianceSize(Provider ucp) const = 0;
  virtual Step PopulateTargetName(Provider ucp) const = 0;
  virtual Step PopulateThinDiskMode(Provider ucp) const = 0;
};

// The inventory questions of placement: the container's API type, the
// source VM found by its instance UUID in the container, the appliance's
// own interfaces, and a standalone host's datastore and standard networks.
struct placementOps {
  using Conn = component::vm::config::Connection;
  struct Paths {
    std::string Host, Cluster, ResourcePool;  // at most one is set
  };
  struct SourceVM {
    std::function<Result<Paths>()> placementPath;
    std::function<Result<std::string>()> folderPath;
    std::function<Result<std::pair<std::string, std::string>>()> datastoreInfo;  // datastore, datastore cluster
    // The network behind the VM's card with the interface's MAC; none when
    // no card matches or the network is of no known kind.
    std::function<Result<std::optional<std::string>>(const cfg::Interface&)> networkOf;
  };
  // A failure means no client could be had.
  std::function<Result<std::string>(const Context&, const Conn&)> apiType;
  // Runs fill on the VM; the look-up fails with the VM component's "find"
  // or "not found" kinds.
  std::function<Status(const Context&, const Conn&, const std::string& uuid,
                       const std::function<Status(const SourceVM&)>& fill)>
      withSourceVM;
  std::function<Result<std::vector<cfg::Interface>>(const Context&)> interfaces;
  // The one datastore of the whole inventory; fails for none or several.
  std::function<Result<std::string>(const Context&, const Conn&)> hostDatastore;
  std::function<Result<std::vector<std::string>>(const Context&, const Conn&)> hostStandardNetworks;
};
placementOps PlacementComponentOps();

// The sizing functions of target planning and the VM operations.
struct autoPopulationImpl : AutoPopulation {
  std::function<Result<component::deployment::config::VMResource>(const Context&)> getSourceDeploymentSize;
  std::function<std::pair<component::deployment::config::VMResource, util::notifications::Wrapper>(
      const Context&, const zelc::upgrade::datamodels::UpgradeParameters&)>
      getTargetDeploymentSize;
  vmOps ops;
  placementOps placement;

  Step Init(Provider ucp) const override;
  Step PopulateCEIP(Provider ucp) const override;
  Step PopulateDeploymentViaNODR(Provider ucp) const override;
  Step PopulateDeploymentViaKR(Provider ucp) const override;
  Step PopulateReservations(std::shared_ptr<status::Notifications> n, Provider ucp) const override;
  Step PopulateTargetApplianceSize(Provider ucp) const override;
  Step PopulateTargetName(Provider ucp) const override;
  Step PopulateThinDiskMode(Provider ucp) const override;
};

// The memory reservation that keeps the source's share of its memory on a
// target of targetMemory; none when either size has no memory.
std::optional<std::int64_t> ReservationForShare(double sourcePercent, std::int64_t targetMemory);

// The stateless adapters.
std::shared_ptr<Network> NewNetwork();
std::shared_ptr<Appliance> NewAppliance();
std::shared_ptr<Service> NewService();
std::shared_ptr<EnvoyProxy> NewEnvoyProxy();
std::shared_ptr<NTP> NewNTP();

// The workflow adapter, then the 28 step adapters in their fixed order.
struct Adapters {
  std::shared_ptr<workflow::controller::Adapter> Workflow;
  std::shared_ptr<adapter::ZOR> ZOR;
  std::shared_ptr<adapter::FSS> FSS;
  std::shared_ptr<adapter::DBReplication> DBReplication;
  std::shared_ptr<adapter::DBUpgrade> DBUpgrade;
  std::shared_ptr<adapter::Deployment> Deployment;
  std::shared_ptr<adapter::EnvoyProxy> EnvoyProxy;
  std::shared_ptr<adapter::FileReplication> FileReplication;
  std::shared_ptr<adapter::HA> HA;
  std::shared_ptr<adapter::NDC> NDC;
  std::shared_ptr<adapter::Network> Network;
  std::shared_ptr<adapter::NetworkSwap> NetworkSwap;
  std::shared_ptr<adapter::CADRIX> CADRIX;
  std::shared_ptr<adapter::NTP> NTP;
  std::shared_ptr<adapter::Appliance> Appliance;
  std::shared_ptr<adapter::PatchRunner> PatchRunner;
  std::shared_ptr<adapter::Plugin> Plugin;
  std::shared_ptr<adapter::Service> Service;
  std::shared_ptr<adapter::ServiceAccount> ServiceAccount;
  std::shared_ptr<adapter::SSH> SSH;
  std::shared_ptr<adapter::UpgradeRepo> UpgradeRepo;
  std::shared_ptr<adapter::KR> KR;
  std::shared_ptr<adapter::VM> VM;
  std::shared_ptr<adapter::QUARNAuth> QUARNAuth;
  std::shared_ptr<adapter::Telemetry> Telemetry;
  std::shared_ptr<adapter::PlomVar> PlomVar;
  std::shared_ptr<adapter::Operator> Operator;
  std::shared_ptr<adapter::Mirvo> Mirvo;
  std::shared_ptr<adapter::AutoPopulation> AutoPopulation;
};

// The step-name prefixes of Adapters' 28 step adapters, in order.
std::vector<std::string_view> Prefixes();

// One function or component object the service binds into an adapter of
// the set: "<prefix><member>" ("vm.getCeip", "kr.getKRHA") and whether it
// is set. An adapter the set lacks is one slot named by its prefix alone.
struct Slot {
  std::string Name;
  bool Bound = false;
};
// Every slot of the set's own implementations, in adapter order; an
// implementation of another type (a test's recording one) has none. The
// replication adapters' progress callbacks are the upgrade controller's,
// not the service's, and are not listed.
std::vector<Slot> Slots(const Adapters& a);

}  // namespace zelc::zor::internal::adapter

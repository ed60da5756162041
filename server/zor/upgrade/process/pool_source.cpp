// The "source" pool, phase by phase. Rows follow one another in the order
// the engine numbers them; branches hang off the step whose outcome selects
// them.
#include <fmt/format.h>

#include "server/component/network/network.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/internal/status/notifications.h"
#include "server/zor/upgrade/process/appliance_steps.h"
#include "server/zor/upgrade/process/replication_steps.h"
#include "server/zor/upgrade/process/pool_kit.h"
#include "server/zor/upgrade/process/pools.h"


namespace zelc::zor::upgrade::process {

namespace {

namespace cfg = internal::cfg;
using wf::BeginSpan;
using wf::End;
using wf::EndSpan;
using wf::IgnoreError;
using wf::Join;
using wf::Label;
using wf::OnError;
using wf::OnErrorRetry;
using wf::OnErrorWaitAt;
using wf::Progress;
using wf::ProgressOnExit;
using wf::Sequence;
using wf::Span;
using wf::Split;
using wf::Tag;


constexpr util::message::Definition kTargetConnection{"korvane.deployment.migration_upgrade.target.connection.error",
                                                      "korvane.deployment.migration_upgrade.target.connection.resolution"};

constexpr const char* kWorkDir = "/storage/lifecycle/zelc/current";
constexpr const char* kDeploymentDir = "/storage/lifecycle/zelc";
constexpr const char* kDirMode = "0755";
constexpr const char* kPublication = "rdu_publication";
constexpr const char* kSlot = "rdu_subscription";

// Span roots of this pool.
constexpr const char* kInit = "Initialization phase";
constexpr const char* kStage = "Stage phase";
constexpr const char* kPrepare = "Prepare phase";
constexpr const char* kSwitchover = "Switchover phase";

std::string K(const cfg::Cfg<std::string>& v) { return v.String(); }
template <class T>
std::string K(const cfg::Cfg<T>& v) {
  return v.String();
}

}  // namespace

const std::vector<std::string>& KeptRunning() {
  static const std::vector<std::string> v{"zelc", "tarvik-zpostgres", "envoy", "envoy-sidecar", "envoy-system-proxy",
                                          "tarvik-kmon"};
  return v;
}

const std::vector<std::string>& KeptEnabled() {
  static const std::vector<std::string> v = [] {
    auto k = KeptRunning();
    k.push_back("edgeproxy");
    return k;
  }();
  return v;
}

std::string progressDeploymentFile(const Context& ctx) {
  auto repo = cfg::DeploymentRepository.Load(ctx);
  auto file = cfg::DeploymentFile.Load(ctx);
  std::string url = repo ? repo->URL : std::string();
  std::string path = file ? file->Path : std::string();
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::size_t skip = path.find_first_not_of('/');
  path = skip == std::string::npos ? std::string() : path.substr(skip);
  return url + "/" + path;
}

std::string progressTargetAddress(const Context& ctx) {
  auto addr = cfg::NetAddress.For("target").Load(ctx);
  if (!addr) return "";
  return addr->Address.String();
}

wf::ExecResult executeSetupError(const Context& ctx, const wf::Object& o, const std::string& outcome,
                                 const Error& err) {
  // The user is told the target cannot be reached; what really failed is
  // only in the log.
  logger::WithCtxOpID(ctx).Errorf("The target's set-up [{}] failed: {}", wf::String(&o), err.Text());
  return {outcome, kTargetConnection.Err()};
}

std::vector<wf::ObjectPtr> sourceObjects(const Provider& ucp, const Adapters& a, StepMaker& steps) {
  Kit k(steps);
  auto& w = *a.Workflow;
  const std::string key = util::file::Name(kSSHDir, kSSHUpgradeKey);
  const std::string knownHosts = util::file::Name(kSSHDir, kSSHKnownHosts);

  // Objects the steps share.
  auto store = [&ucp](const cfg::Cfg<cfg::Notifications>& v) {
    return std::make_shared<internal::status::Notifications>(v, ucp);
  };
  auto validateAll = store(cfg::ZorValidateAll);
  auto ovaVersion = store(cfg::DeploymentValidateOvaVersion);
  auto deploySpec = store(cfg::DeploymentValidateDeploySpec);
  auto sameNetwork = store(cfg::DeploymentValidateSameNetwork);
  auto cadrix = store(cfg::CadrixNotifications);
  auto warning = [&ucp] { return ConvertErrorTo("Warning", ucp); };
  std::shared_ptr<component::network::NotifyNeighbours> announceTarget = component::network::NewNotifyNeighbours("target");
  std::shared_ptr<component::network::NotifyNeighbours> announceSource = component::network::NewNotifyNeighbours("source");
  const cfg::Cfg<std::string> revert = cfg::NetRevert.For("source");
  const std::string sourceInterfaces = cfg::NetInterfaces.For("source").String();
  const std::string targetAddresses = cfg::NetAddresses.For("target").String();
  const std::string targetVersion = cfg::KrApplianceVersion.For("target").String();

  // The bundle collection is the same in every state; its objects are one
  // use only, so each place builds its own.
  std::vector<wf::ObjectPtr> o;
  auto add = [&o](wf::ObjectPtr p) { o.push_back(std::move(p)); };

  // PHASE:Initialize
  add(w.Entry("PHASE:Initialize")->With(BeginSpan(kInit), BeginSpan(kInit, "Initialize upgrade")));
  add(k.zor("SetTargetVersion", {}, {ucp}));
  add(k.zor("InitParam", {K(cfg::ParamAutoCancel)}, {ucp}));
  add(k.zor("InitParamCancelMethod", {K(cfg::ParamCancelMethod)}, {ucp}));
  add(k.net("GetInterfaces", {"source"}));
  add(k.net("SetUpgradeSpec", {}, {ucp}));
  add(k.net("InitializeNetworkWriterStyle"));
  add(k.os("GetProcessNO_PROXY"));
  add(k.ha("SetUpgradeSpec", {}, {ucp}));
  add(k.vm("SetUpgradeSpec", {sourceInterfaces}, {ucp}));
  add(k.kr("GetVersion", {"source"}));
  add(k.dbRepl("GetDatabaseSize"));
  add(End()->With(EndSpan(kInit, "Initialize upgrade")));

  // PHASE:Precheck
  add(w.Entry("PHASE:Precheck")
          ->With(BeginSpan(kInit, "Autopopulation"), Progress(0, "korvane.deployment.migration_upgrade.autopopulation.progress_message")));
  add(k.ndc("ReloadCertificates"));
  add(k.kr("FindVirtualMachine", {"source"}));
  add(k.autoPop("Init", {}, {ucp}));
  add(Value(cfg::AutopopulationPopulateDeploymentViaKR)->When("yes", k.autoPop("PopulateDeploymentViaKR", {}, {ucp})));
  add(Value(cfg::AutopopulationPopulateDeploymentViaNODR)
          ->When("yes", k.autoPop("PopulateDeploymentViaNODR", {}, {ucp})));
  add(Value(cfg::AutopopulationPopulateTargetName)->When("yes", k.autoPop("PopulateTargetName", {}, {ucp})));
  add(Value(cfg::AutopopulationPopulateTargetApplianceSize)
          ->When("yes", k.autoPop("PopulateTargetApplianceSize", {}, {ucp})));
  add(Value(cfg::AutopopulationPopulateThinDiskMode)
          ->When("yes", k.autoPop("PopulateThinDiskMode", {}, {ucp})->With(warning())));
  add(Value(cfg::AutopopulationPopulateCEIP)
          ->With(Progress(25, "korvane.deployment.migration_upgrade.autopopulation_completed.progress_message"), EndSpan(kInit, "Autopopulation"),
                 BeginSpan(kInit, "Run prechecks"))
          ->When("yes", k.autoPop("PopulateCEIP", {}, {ucp})->With(warning())));
  add(k.zor("InitParam", {K(cfg::ParamWorkDir), kWorkDir}));
  add(k.kr("GetYiq")->With(IgnoreError()));
  add(k.kr("GetHVFOLD")->With(IgnoreError()));
  add(k.kr("GetKRHA", {}, {ucp})->With(IgnoreError()));
  add(k.upgradeRepo("SetStageDir", {}, {ucp}));
  add(k.deployment("SetDeploymentDir", {kDeploymentDir}));
  add(k.os("CreateDir", {K(cfg::UpgRepoStageDir), kDirMode}));
  add(k.upgradeRepo("IsCustomScriptRepoSet", {}, {ucp})
          ->When("yes", k.upgradeRepo("SetCustomScriptRepo", {}, {ucp}),
                 k.deployment("SetCustomFileLocation", {}, {ucp}))
          ->When("no", k.fss("Enabled", {"KORVANE_PRELD_INTEGRATION"})
                           ->When("yes", k.upgradeRepo("GetDepot"),
                                  k.upgradeRepo("DownloadManifest",
                                                {K(cfg::PvcFile), K(cfg::UpgRepoStageDir), K(cfg::UpgRepoDepot)}),
                                  k.upgradeRepo("SetDepotScriptRepo", {targetVersion}),
                                  k.upgradeRepo("SetDepotFileLocation",
                                                {K(cfg::DeploymentFile), K(cfg::DeploymentRepository),
                                                 K(cfg::UpgRepoStageDir), K(cfg::DeploymentFilePattern),
                                                 targetVersion}))));
  add(k.patchRunner("SetUpgradeSpec", {}, {ucp}));
  add(k.vm("SaveKorvaneNames", {}, {ucp}));
  add(k.dbUpgrade("GetVersion", {"source"}));
  add(k.op("IsOperatorStaged")
          ->When("no",
                 k.upgradeRepo("DownloadManifest",
                               {K(cfg::UpgRepoFileRPMManifest), K(cfg::UpgRepoStageDir), K(cfg::UpgRepoRepository)}),
                 k.upgradeRepo("DownloadManifest",
                               {K(cfg::UpgRepoFileManifest), K(cfg::UpgRepoStageDir), K(cfg::UpgRepoRepository)}),
                 k.upgradeRepo("FindPackage", {K(cfg::PatchRunnerPackage), K(cfg::UpgRepoStageDir)}),
                 k.upgradeRepo("DownloadFile",
                               {K(cfg::PatchRunnerPackage), K(cfg::PatchRunnerDir), K(cfg::UpgRepoRepository)}))
          ->When("yes", k.op("CopyManifestToStageDir", {K(cfg::UpgRepoStageDir)})));
  add(k.upgradeRepo("GetVersion", {K(cfg::UpgRepoStageDir)}));
  add(k.upgradeRepo("Unzip", {K(cfg::PatchRunnerPackage), K(cfg::PatchRunnerDir)}));
  add(k.patchRunner("Discovery", {}, {ucp}));
  add(k.zor("ClearNotifications", {K(cfg::ZorValidateAll)}, {validateAll}));
  add(k.zor("Validate", {K(cfg::ZorValidateAll)}, {validateAll, ucp}));
  add(k.os("CopyFiles", {K(cfg::ZorFilesRequiredByB2BHooks)}));
  add(End()->With(EndSpan(kInit), EndSpan(kInit, "Run prechecks"),
                  Progress(100, "korvane.deployment.migration_upgrade.precheck_completed.progress_message")));

  // PHASE:DownloadOva: an ISO that wraps the OVA, or the OVA itself.
  const std::vector<wf::ValueReader> file{progressDeploymentFile};
  add(w.Entry("PHASE:DownloadOva")->With(BeginSpan(kStage), BeginSpan(kStage, "Download OVA")));
  add(k.ndc("ReloadCertificates"));
  add(Value(cfg::DeploymentIsoWrappingOva)
          ->When("yes",
                 k.upgradeRepo("DownloadFile",
                               {K(cfg::DeploymentIsoFile), K(cfg::DeploymentDir), K(cfg::DeploymentRepository)})
                     ->With(Tag("DownloadOvaFromIso"), Progress(25, "korvane.deployment.migration_upgrade.stage.ova_download.progress_message", file)),
                 k.upgradeRepo("CalculateChecksum", {K(cfg::DeploymentIsoFile)})
                     ->With(OnErrorWaitAt("DownloadOvaFromIso"),
                            Progress(80, "korvane.deployment.migration_upgrade.stage.ova_processing.progress_message", file)),
                 k.os("CreateDir", {K(cfg::DeploymentIsoMountDir), kDirMode}),
                 k.os("MountISO", {K(cfg::DeploymentIsoFile), K(cfg::DeploymentIsoMountDir)})
                     ->With(OnErrorWaitAt("DownloadOvaFromIso")),
                 k.deployment("SetOvaFromIso", {K(cfg::DeploymentIsoMountDir)})
                     ->With(OnErrorWaitAt("DownloadOvaFromIso"))));
  add(Value(cfg::DeploymentIsoWrappingOva)
          ->When("no",
                 k.upgradeRepo("DownloadFile",
                               {K(cfg::DeploymentFile), K(cfg::DeploymentDir), K(cfg::DeploymentRepository)})
                     ->With(Tag("DownloadOva"), Progress(25, "korvane.deployment.migration_upgrade.stage.ova_download.progress_message", file)),
                 k.upgradeRepo("CalculateChecksum", {K(cfg::DeploymentFile)})
                     ->With(OnErrorWaitAt("DownloadOva"),
                            Progress(80, "korvane.deployment.migration_upgrade.stage.ova_processing.progress_message", file))));
  add(k.zor("ClearNotifications", {K(cfg::DeploymentValidateOvaVersion)}, {ovaVersion}));
  add(k.deployment("GetOvaVersion", {K(cfg::DeploymentFileVersion), K(cfg::DeploymentFileLocalPath)}));
  add(k.deployment("ValidateOvaVersion", {K(cfg::DeploymentFileVersion), K(cfg::UpgRepoRepositoryVersion)},
                   {ovaVersion}));
  add(k.zor("FailOnErrors", {K(cfg::DeploymentValidateOvaVersion)}, {ovaVersion}));
  add(k.deployment("UpdateOvaSpec", {}, {ucp}));
  add(End()->With(Progress(100, ""), EndSpan(kStage, "Download OVA")));

  // PHASE:Stage: safe to run again; the two labels at the ends of the
  // guarded branches say what was done.
  const std::vector<wf::ValueReader> address{progressTargetAddress};
  add(w.Entry("PHASE:Stage")->With(BeginSpan(kStage, "Deploy Target KR VM")));
  add(k.zor("InitParam", {K(cfg::ParamNetSwap)}, {ucp}));
  add(k.zor("InitParam", {K(cfg::ParamSourceShutdown)}, {ucp}));
  add(k.patchRunner("Run", {"predeploy"}, {ucp})->With(Tag("patchRunner:predeploy"), Span(kStage, "PreDeploy Hook")));
  add(w.CheckFor(kPoolSource, "TargetNetworkInitialized", 0)
          ->When("no", k.net("SetUpgradeSpec", {}, {ucp}),
                 Value(cfg::ParamLinkLocal)
                     ->When("yes", k.net("SelectLinkLocalAddresses"), k.net("UpdateNetworkInfo", {}, {ucp}),
                            k.net("AddAddress", {"source", "eth0", "upgrade"})),
                 Label("TargetNetworkInitialized")));
  add(k.fss("GetOverrides"));
  add(k.net("GetInterfaces", {"source"}));
  // Only "no" deploys: an error of the lookup stops the phase rather than
  // deploying a second target beside one that may exist.
  add(k.vm("Exists", {"target"})
          ->When("no", Label("DeployTarget"), k.zor("ClearNotifications", {K(cfg::DeploymentValidateDeploySpec)}, {deploySpec}),
                 k.deployment("CreateDeploySpec", {"target"}, {deploySpec, ucp})
                     ->With(Progress(0, "korvane.deployment.migration_upgrade.stage.stage_validation.progress_message")),
                 k.zor("PublishNotifications", {K(cfg::DeploymentValidateDeploySpec)}, {deploySpec, true}),
                 k.deployment("VerifyOvaSignature", {K(cfg::DeploymentFileLocalPath)})
                     ->With(Progress(10, "korvane.deployment.migration_upgrade.stage.target_deployment.progress_message")),
                 k.deployment("UpdateDeploySpec", {"target"}, {ucp}), k.vm("Deploy", {"target"})));
  add(SetValue(cfg::SupportBundleCollect, "yes"));
  add(k.vm("ConfigResourceAllocation", {"ON_DEPLOYMENT"}, {ucp}));
  add(k.vm("ConfigResourceAllocation", {"ON_SUCCESSFUL_UPGRADE"}, {ucp}));
  add(HasValues(cfg::VmResourceAllocation.WithExt("ON_DEPLOYMENT"))
          ->When("yes", k.vm("UpdateResourceAllocation", {"target", "ON_DEPLOYMENT"})->With(IgnoreError())));
  add(w.CheckFor(kPoolSource, "TargetConfigured", 0)
          ->When("no", Value(cfg::ParamHaSlot)->When("yes", k.ha("AddPreemptible", {"target"}, {ucp})),
                 HasValue(cfg::VmVirtualMachineUuid.For("source"))
                     ->When("yes", k.vm("CopyNetworkAdapters", {"source", "target"})->With(OnErrorRetry(1))),
                 k.vm("PowerOn", {"target"}), k.kr("WaitConfigured", {"target"})->With(Span(kStage, "Target firstboot")),
                 k.kr("RemoveSensitiveConfig", {"target"}), Label("TargetConfigured")));
  add(k.zor("GetTargetTopology"));
  add(k.zor("SetTargetDeployment", {key, knownHosts}, {ucp}));
  add(k.kr("CollectPublicCertificate"));
  add(k.zor("SetTargetDeployment", {key, knownHosts}, {ucp}));
  add(Label("EndSpan:SpanStageDeployTarget")->With(EndSpan(kStage, "Deploy Target KR VM")));
  add(k.zor("ClearNotifications", {K(cfg::DeploymentValidateSameNetwork)}, {sameNetwork}));
  add(k.deployment("ValidateSameNetwork", {K(cfg::DeploymentValidateSameNetwork)}, {sameNetwork, ucp}));
  add(k.zor("PublishNotifications", {K(cfg::DeploymentValidateSameNetwork)}, {sameNetwork, true}));
  add(k.os("Init"));
  add(k.fss("Enabled", {"Ssh_Management_Phase1"})
          ->With(IgnoreError())
          ->When("yes", k.sshd("AllowRunning", {"true"})));
  add(k.ssh("EnableSSHRC", {"false"}));
  add(k.ssh("PreserveSSHDConfig"));
  add(k.ssh("DisableDoSPenalties"));
  add(k.service("Get", {"source", "sshd"}));
  add(k.service("Enable", {"source", "sshd"}));
  add(k.service("Start", {"source", "sshd"}));
  add(k.net("GetInterfaces", {"source"}));
  add(k.net("GetDNS", {"source"}));
  add(k.net("GetHostName", {"source"}));
  add(k.ntp("GetNTP", {"source"}));
  add(k.ssh("GenerateUpgradeKey", {"source"}));
  add(k.ssh("GetHostKeys", {"source"}));
  add(k.os("GetShadowFileRecord", {"source"}));
  add(Value(cfg::ParamLinkLocal)->When("no", k.net("UpdateAddress")));
  add(k.os("GetTime", {"source"}));
  add(k.os("GetUsersAndGroups", {"source"}));
  add(k.vm("UploadFile", {"target", K(cfg::ParamSensitiveDataEncryptionKey), K(cfg::ParamSensitiveDataEncryptionKey)}));
  add(k.zor("GetVersion", {"source"}));
  add(w.Connect("target", "target", "PHASE:Stage(ConnectTarget)")
          ->With(Progress(70, "korvane.deployment.migration_upgrade.stage.target_configuration.progress_message", address)));
  add(k.ssh("SetKnownHosts", {"target"}));
  add(k.ssh("AddAuthorizedKeys", {"source", "target"}));
  add(k.fileRepl("Copy", {"target", K(cfg::FileReplZorJsonFilePath)}));
  add(k.fileRepl("Copy", {"target", K(cfg::FileReplZELCConfigFilePath)}));
  add(k.dbUpgrade("GetPackageName", {"source", "target"}));
  add(HasValue(cfg::DbUpgradePackagePath)->When("yes", w.Execute("target", "", "PHASE:Stage(UpgradeDatabase)")));
  add(w.Execute("target", "", "PHASE:Stage(SetupTarget)")
          ->With(TranslateError(executeSetupError),
                 ProgressOnExit(100, "korvane.deployment.migration_upgrade.stage.done.progress_message", address)));
  add(End()->With(EndSpan(kStage)));

  // PHASE:Expand
  add(w.Entry("PHASE:Expand")->With(BeginSpan(kPrepare)));
  add(k.zor("ValidateTargetHealth"));
  add(k.ndc("ReloadCertificates"));
  add(k.patchRunner("Run", {"expand"}, {ucp})
          ->With(Tag("patchRunner:expand"), Progress(50, "korvane.deployment.migration_upgrade.prepare.expand_configuration.progress_message"),
                 Span(kPrepare, "Expand phase")));
  add(End());

  // PHASE:FileReplication: the replication goes on in its own branch.
  add(w.Entry("PHASE:FileReplication")
          ->With(BeginSpan(kPrepare, "File replication"), BeginSpan(kPrepare, "Initial file replication")));
  add(Split("StartFileReplication", {Sequence(k.fileRepl("Run"), End())}));
  add(k.fileRepl("TrackProgress"));
  add(End());

  // PHASE:DbReplication: a base backup the target still runs is not
  // started again.
  add(w.Entry("PHASE:DbReplication")
          ->With(BeginSpan(kPrepare, "Database replication"),
                 Progress(0, "korvane.deployment.migration_upgrade.prepare.start_initial_replication.progress_message")));
  add(k.zor("UpdateServicesPrestarted", {"false"}, {ucp}));
  add(k.dbRepl("ResetMonitor", {targetAddresses}));
  add(w.Sync("target"));
  add(k.dbRepl("IsBackupRunning")
          ->When("no", k.dbRepl("GetDatabaseSize"), k.dbRepl("GetPgPassEntry", {"localhost", "replication"}),
                 k.dbRepl("GetPgPassEntry", {"localhost", "KRDB"}),
                 k.dbRepl("EnableRemoteConnection", {"replication", targetAddresses})
                     ->With(Tag("dbRepl.EnableRemoteConnection")),
                 k.os("AppendFirewallRulesIfMissing", {K(cfg::DbReplFirewallVersion), K(cfg::DbReplFirewall)}),
                 // Three files for the target's copy, each over a connection
                 // of its own: sent at once, not one handshake after another.
                 Split("dbRepl.CopyFiles", {k.fileRepl("Copy", {"target", K(cfg::DbReplPGPassPath)}),
                                            k.fileRepl("Copy", {"target", K(cfg::DbReplZPostgresSSLPath)}),
                                            k.fileRepl("Copy", {"target", K(cfg::DbReplZELCDBPath)})}),
                 Join("dbRepl.FilesCopied"), k.dbRepl("IsLogical"),
                 Value(cfg::DbReplLogicalReplicationEnabled)
                     ->When("yes", k.dbRepl("DeletePublication", {kPublication}),
                            k.dbRepl("CreatePublication", {kPublication})->With(Tag("dbRepl.CreatePublication"))),
                 w.Execute("target", "", "PHASE:DbReplication(Backup)")));
  add(k.dbRepl("MonitorBackup", {"10s"}, {w.Sync("target")})
          ->With(Progress(40, "korvane.deployment.migration_upgrade.prepare.wait_initial_database_replication.progress_message")));
  add(Value(cfg::DbReplLogicalReplicationEnabled)
          ->When("yes", k.dbRepl("DeleteReplicationSlot", {kSlot}),
                 k.dbRepl("CreateReplicationSlot", {kSlot})->With(Tag("dbRepl.CreateReplicationSlot")),
                 k.dbRepl("WaitLSNIsReplicated", {K(cfg::DbReplConfirmedFlushLSN)}),
                 w.Execute("target", "", "PHASE:DbReplication(Logical.Promote)"),
                 k.dbRepl("SetReplicationSlotAdvance", {kSlot, K(cfg::DbReplLastReplayedLSN)}),
                 k.dbRepl("EnableRemoteConnection", {"KRDB", targetAddresses}),
                 w.Execute("target", "", "PHASE:DbReplication(Logical)"),
                 k.dbRepl("WaitLogical", {}, {w.Sync("target")})));
  add(k.fileRepl("WaitInitialReplicationComplete")->With(EndSpan(kPrepare, "Initial file replication")));
  add(w.Execute("target", "", "PreStart")
          ->With(Progress(80, "korvane.deployment.migration_upgrade.prepare.monitor_database_replication.progress_message")));
  add(k.zor("UpdateServicesPrestarted", {"true"}, {ucp}));
  add(k.dbRepl("TrackProgress"));
  add(End());

  // DbReplicationWait and FileReplicationComplete, side by side at
  // switchover.
  add(w.Entry("DbReplicationWait")->With(BeginSpan(kSwitchover, "Database replication complete")));
  add(k.dbRepl("Checkpoint", {"KRDB"})->With(Span(kSwitchover, "DB checkpoint")));
  add(Value(cfg::DbReplLogicalReplicationEnabled)->When("yes", k.dbRepl("GetSequences"), w.Sync("target")));
  add(k.dbRepl("WaitBackup"));
  add(k.dbRepl("WaitInSync"));
  add(k.dbRepl("StopMonitor"));
  add(End()->With(EndSpan(kPrepare, "Database replication"), EndSpan(kSwitchover, "Database replication complete")));
  add(w.Entry("FileReplicationComplete"));
  add(k.fileRepl("Complete")->With(Span(kSwitchover, "File replication complete")));
  add(End()->With(EndSpan(kPrepare), EndSpan(kPrepare, "File replication")));

  // PHASE:ScheduleWait
  add(w.Entry("PHASE:ScheduleWait")
          ->With(BeginSpan(kPrepare, "Schedule wait"),
                 Progress(0, "korvane.deployment.migration_upgrade.schedule_wait.waiting_for_schedule.progress_message")));
  add(k.zor("WaitScheduledSwitchover", {}, {ucp})
          ->With(Progress(50, "korvane.deployment.migration_upgrade.schedule_wait.monitoring_schedule.progress_message")));
  add(End()->With(EndSpan(kPrepare, "Schedule wait"),
                  Progress(100, "korvane.deployment.migration_upgrade.schedule_wait.schedule_ready.progress_message")));

  // PHASE:SourceSwitchover
  add(w.Entry("PHASE:SourceSwitchover"));
  add(k.cadrix("WaitForCADRIXUpgrade", {K(cfg::CadrixNotifications)}, {cadrix, ucp}));
  add(Label("Start Switchover")->With(BeginSpan(kSwitchover), BeginSpan(kSwitchover, "Source Switchover")));
  add(k.zor("ValidateTargetHealth"));
  add(k.service("List", {"source"}));
  add(k.os("GetShell", {K(cfg::OsShellOriginal)}));
  add(k.os("SetShell", {K(cfg::OsShellTemporary)})->With(Tag("os.SetShell")));
  add(k.quarnauth("GetZELCSessions", {"source"}));
  add(w.Execute("target", "", "PHASE:SourceSwitchover(SessionPreservation)"));
  add(End());

  // StopServicesBeforeSwitchover: the downtime begins.
  add(w.Entry("StopServicesBeforeSwitchover"));
  add(k.plugin("SessionReadFromFile", {"ExtendExpiresSwitchoverUserSource"})->With(IgnoreError()));
  add(k.envoy("MaintenanceAvailable", {"source"})
          ->When("yes", k.envoy("EnableOverride"), k.service("SendSIGHUP", {"edgeproxy"})));
  add(k.quarnauth("DisableAuthorization"));
  add(k.service("StopAll", {"source", Exclude(KeptRunning())})
          ->With(Tag("service.StopAll"), Progress(5, "korvane.deployment.migration_upgrade.source_switchover.stopping_services.progress_message"),
                 Span(kSwitchover, "Service stop")));
  add(k.zor("InitParam", {K(cfg::ParamNetSwap)}, {ucp}));
  add(k.zor("InitParam", {K(cfg::ParamSourceShutdown)}, {ucp}));
  add(k.zor("InitParam", {K(cfg::ParamAutoCancel)}, {ucp}));
  add(k.net("GetInterfaces", {"source"})->With(Progress(10, "korvane.deployment.migration_upgrade.source_switchover.gather_network.progress_message")));
  add(k.os("GetShadowFileRecord", {"source"}));
  add(k.os("GetFileSystems", {K(cfg::OsFileSystemNetShares), "nfs", "nfs4"}));
  add(k.ssh("GetAuthorizedKeys", {"source"}));
  add(w.Execute("target", "", "PHASE:SourceSwitchover(SyncConfig)"));
  add(End());

  // Transfer: without a network swap the source gives up its identity here
  // and, by its policy, shuts down at once. A failed disable or shutdown
  // does not stop the flow but is shown as a warning.
  add(w.Entry(kSourceTransfer));
  // The upgrade context went to the target already, beside the
  // replication's last waits (kSourceTransferContext); the label keeps the
  // place of the copy that stood here, so the objects after it keep their IDs.
  add(Label("Transfer(Context copied)"));
  add(w.Execute("target", "", "PHASE:SourceSwitchover(Transfer)"));
  add(Value(cfg::ParamNetSwap)
          ->When("no", SetValue(revert, "yes"),
                 k.os("UnmountFileSystems", {K(cfg::OsFileSystemNetShares), "netShares"})->With(IgnoreError()),
                 k.net("ShutdownInterfaces")->With(IgnoreError()),
                 Value(cfg::ParamSourceShutdown)
                     ->When("DURING_UPGRADE", k.service("DisableAll", {"source", Exclude(KeptEnabled())})->With(warning()),
                            k.os("Shutdown")->With(warning()), End())));
  add(k.service("DisableAll", {"source", Exclude(KeptEnabled())})->With(Tag("service.DisableAll"), IgnoreError()));
  add(End());

  // NetConfig: the source takes the target's former identity; each change
  // routes its failure to its own undo, and the undo path runs back from
  // there.
  add(w.EntryAsync("NetConfig"));
  add(w.WaitFor(kPoolSource, "service.DisableAll", wf::COMPLETE | wf::ERROR));
  add(k.os("UnmountFileSystems", {K(cfg::OsFileSystemNetShares), "netShares"}));
  add(k.netSwap("Start")->With(TargetError(), OnError("NetConfig.Failed")));
  add(wait(250));
  add(Value(cfg::NetSourceWelviNetConfigStyle)
          ->When("yes", k.net("SetInterfacesLegacy", {"target", "first"})
                            ->With(TargetError(), OnError("REVERT net.SetInterfacesLegacy")))
          ->When("no", k.net("SetInterfaces", {"target", "first"})
                           ->With(TargetError(), OnError("REVERT net.SetInterfaces"))));
  add(k.net("SetHostName", {"target"})->With(TargetError(), OnError("REVERT net.SetHostName")));
  add(k.ssh("SetHostKeys", {"target"})->With(TargetError(), OnError("REVERT ssh.SetHostKeys")));
  add(k.ssh("SetKnownHosts", {"source"})->With(TargetError(), OnError("REVERT ssh.SetKnownHosts")));
  add(Split("NetConfig.Notify", {Sequence(k.os("UpdateGuestInfo"), End()),
                                 Sequence(k.net("Notify", {"target", "first"}, {announceTarget})->With(IgnoreError()),
                                          End())}));
  add(k.netSwap("Complete")->With(TargetError(), OnError("REVERT netSwap.Complete")));
  add(k.net("NotifyStop", {"target"}, {announceTarget}));
  add(SetValue(revert, "yes"));
  add(End());

  // NetConfig.WaitAck: its answer carries only the swap's result.
  add(w.Entry("NetConfig.WaitAck", {K(cfg::NetSwapComplete)}));
  add(k.netSwap("WaitAck"));
  add(End());

  // The undo path of NetConfig, reached only through its error routes.
  add(k.net("NotifyStop", {"target"}, {announceTarget})->With(Tag("REVERT netSwap.Complete")));
  add(k.ssh("SetKnownHosts", {"target"})->With(Tag("REVERT ssh.SetKnownHosts"), IgnoreError()));
  add(k.ssh("SetHostKeys", {"source"})->With(Tag("REVERT ssh.SetHostKeys"), IgnoreError()));
  add(k.net("SetHostName", {"source"})->With(Tag("REVERT net.SetHostName"), IgnoreError()));
  add(Value(cfg::NetSourceWelviNetConfigStyle)
          ->When("yes", k.net("RestoreInterfacesLegacy", {"source", "all"})
                            ->With(Tag("REVERT net.SetInterfacesLegacy"), IgnoreError()))
          ->When("no", k.net("RestoreInterfaces", {"source", "all"})
                           ->With(Tag("REVERT net.SetInterfaces"), IgnoreError())));
  add(Split("NetConfig.Notify", {Sequence(k.os("UpdateGuestInfo"), End()),
                                 Sequence(k.net("Notify", {"source", "all"}, {announceSource})->With(IgnoreError()),
                                          End())}));
  add(k.net("NotifyStop", {"source"}, {announceSource}));
  add(Value(cfg::ParamAutoCancel)->When("yes", w.Execute("", kPoolSourceCancel, "PHASE:Cancel(FromTarget)")));
  add(k.netSwap("Failed")->With(Tag("NetConfig.Failed")));
  add(End());

  // PHASE:PostUpgrade(ShutdownAppliance)
  add(w.EntryAsync("PHASE:PostUpgrade(ShutdownAppliance)"));
  add(wait(250));
  add(k.net("ShutdownInterfaces")->With(IgnoreError()));
  add(k.os("Shutdown")->With(IgnoreError()));
  add(End()->With(EndSpan(kSwitchover, "Source Switchover")));

  // ZorSupportBundle: only once the target's VM was handled in the stage.
  add(w.Entry("ZorSupportBundle"));
  add(Value(cfg::SupportBundleCollect)
          ->When("yes", k.vm("StartProgram", {"target", K(cfg::SupportBundleCmd)})
                            ->When("yes", k.vm("DownloadFile", {"target", K(cfg::SupportBundleSource),
                                                                K(cfg::SupportBundleTarget)}))));
  add(End());

  // Transfer.Retire (last, so the objects before it keep their IDs): a
  // source service started again once the target had taken over (its
  // Transfer cut short) ends the source's part as Transfer would have:
  // nothing else would shut the source down. It records, as Transfer does,
  // that the identity is given up before it takes the interfaces down: a
  // service stopped after that can no longer ask the target, and must
  // retire again from what it stored.
  add(w.Entry("Transfer.Retire"));
  add(Value(cfg::ParamNetSwap)
          ->When("no", SetValue(revert, "yes"), k.net("ShutdownInterfaces")->With(IgnoreError()),
                 Value(cfg::ParamSourceShutdown)
                     ->When("DURING_UPGRADE", k.service("DisableAll", {"source", Exclude(KeptEnabled())})->With(warning()),
                            k.os("Shutdown")->With(warning()), End())));
  add(End());

  // Transfer.Failed (after Transfer.Retire, for the same reason): the
  // hand-over failed on both appliances while the source still holds its
  // identity (the target never took over, or stays away). The source serves
  // again as before the services stopped; a later apply runs the switchover
  // anew. Each undo runs whatever became of the one before.
  add(w.Entry("Transfer.Failed"));
  add(k.envoy("MaintenanceAvailable", {"source"})
          ->With(IgnoreError())
          ->When("yes", k.envoy("DisableOverride")->With(IgnoreError()),
                 k.service("SendSIGHUP", {"edgeproxy"})->With(IgnoreError())));
  add(k.service("StartAll", {"source"})->With(OnErrorRetry(1), IgnoreError()));
  add(k.quarnauth("EnableAuthorization")->With(IgnoreError()));
  add(w.CheckFor(kPoolSource, "os.SetShell", wf::RUN)
          ->When("yes", k.os("SetShell", {K(cfg::OsShellOriginal)})->With(IgnoreError())));
  add(End());

  // Transfer.Context (last, for the same reason): the target's orchestrator
  // goes on from this context, and the copy made at staging knows nothing
  // of the states run since. The switchover runs it beside the
  // replication's last waits, once the services are stopped and everything
  // it stores before the hand-over is stored; the file is written whole
  // (a rename), so the copy is too.
  add(w.Entry(kSourceTransferContext));
  add(k.fileRepl("Copy", {"target", K(cfg::FileReplZorJsonFilePath)}));
  add(End());
  return o;
}

Result<wf::Pool> poolSource(const Provider& ucp, const Adapters& a, StepMaker& steps) {
  return wf::CreatePool(kPoolSource, sourceObjects(ucp, a, steps));
}

PoolBuilders SourcePools(std::shared_ptr<StepMaker> steps) {
  PoolBuilders b;
  // The appliance-local steps run over the adapter set of the process.
  b.Source = [steps](Adapters a, const Provider& ucp) {
    ApplianceSteps appliance(a, *steps);
    ReplicationSteps local(a, ucp, appliance);
    return sourceObjects(ucp, a, local);
  };
  b.SourceCancel = [steps](Adapters a, const Provider& ucp) {
    ApplianceSteps appliance(a, *steps);
    ReplicationSteps local(a, ucp, appliance);
    return sourceCancelObjects(ucp, a, local);
  };
  return b;
}

}  // namespace zelc::zor::upgrade::process

// The "target" pool, segment by segment. Rows follow one another in the
// order the engine numbers them (IDs are persisted: append nothing in the
// middle); branches hang off the step whose outcome selects them.
#include <fmt/format.h>

#include "server/component/network/network.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/internal/status/notifications.h"
#include "server/zor/upgrade/process/appliance_steps.h"
#include "server/zor/upgrade/process/pool_kit.h"
#include "server/zor/upgrade/process/pools.h"
#include "server/zor/upgrade/process/replication_steps.h"
#include "server/zor/upgrade/process/target_pools.h"

namespace zelc::zor::upgrade::process {

namespace {

namespace cfg = internal::cfg;
using wf::BeginSpan;
using wf::End;
using wf::EndSpan;
using wf::IgnoreError;
using wf::Label;
using wf::OnError;
using wf::OnErrorRetry;
using wf::Progress;
using wf::ProgressOnExit;
using wf::Sequence;
using wf::Span;
using wf::Split;
using wf::Tag;

constexpr const char* kTgtMsg = "korvane.deployment.migration_upgrade.";
constexpr util::message::Definition kShutdownWarning{
    "korvane.deployment.migration_upgrade.post_upgrade.source_shutdown.warning",
    "korvane.deployment.migration_upgrade.post_upgrade.source_shutdown.resolution"};

constexpr const char* kTgtPrepare = "Prepare phase";
constexpr const char* kTgtSwitchover = "Switchover phase";
constexpr const char* kTgtContract = "Contract phase";
constexpr const char* kTgtPostUpgrade = "Post upgrade phase";
constexpr const char* kSshManagement = "Ssh_Management_Phase1";

std::string TM(const char* id) { return std::string(kTgtMsg) + id; }
template <class T>
std::string TK(const cfg::Cfg<T>& v) {
  return v.String();
}

}  // namespace

const std::vector<std::string>& TargetKeptOnSwitchover() {
  static const std::vector<std::string> v{"zelc", "tarvik-zpostgres", "envoy", "envoy-sidecar", "envoy-system-proxy",
                                          "tarvik-kmon", "krha"};
  return v;
}

const std::vector<std::string>& CoreServices() {
  static const std::vector<std::string> v{"yultd", "tarvik-zpostgres", "mirvod", "ktafd", "sts", "quall-health",
                                          "lookupsvc"};
  return v;
}

wf::ExecResult shutdownApplianceError(const Context& ctx, const wf::Object&, const std::string& outcome,
                                      const Error&) {
  auto name = cfg::VmVMOriginalName.For("source").Load(ctx);
  std::string vm = name ? *name : std::string();
  // The step's own error is not shown: the user reads what to do with the
  // old appliance, by the name it had.
  return {outcome, kShutdownWarning.ResArgs(std::vector<std::string>{vm}).Err()};
}

wf::ObjectPtr targetSwitchover() {
  auto run = [](const Context& ctx) -> wf::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Start switchover on target");
    if (auto s = CallTargetSwitchoverHook(ctx); !s) {
      log.Error("Failed to start switchover on target");
      return {"", s.error()};
    }
    return {};
  };
  return wf::Activity(run, "TargetSwitchover");
}

std::vector<wf::ObjectPtr> targetObjects(const Provider& ucp, const Adapters& a, StepMaker& steps) {
  Kit k(steps);
  auto& w = *a.Workflow;
  auto warning = [&ucp] { return ConvertErrorTo("Warning", ucp); };
  std::shared_ptr<component::network::NotifyNeighbours> announceSource = component::network::NewNotifyNeighbours("source");
  std::shared_ptr<component::network::NotifyNeighbours> announceTarget = component::network::NewNotifyNeighbours("target");
  auto health = std::make_shared<internal::status::Notifications>(cfg::ValidationKRHealth, ucp);
  const std::string kept = Exclude(KeptRunning());
  const cfg::Cfg<std::string> revert = cfg::NetRevert.For("target");
  const cfg::Cfg<std::string> swapFailed = cfg::NetSwapFailed.For("target");

  std::vector<wf::ObjectPtr> o;
  auto add = [&o](wf::ObjectPtr p) { o.push_back(std::move(p)); };

  // PHASE:Stage(ConnectTarget): the first contact, over guest operations.
  add(w.Entry("PHASE:Stage(ConnectTarget)"));
  add(k.zor("GetVersion", {"target"}));
  add(k.zor("CheckVersion"));
  add(k.os("SetTime", {"source"}));
  add(k.kr("GetVersion", {"target"}));
  add(k.dbUpgrade("GetVersion", {"target"}));
  add(k.fileRepl("Init"));
  add(k.os("CreateDir", {TK(cfg::UpgRepoStageDir), "0755"}));
  add(k.os("CreateDir", {TK(cfg::FileReplTempDir), "0700"}));
  add(k.fss("Enabled", {kSshManagement})
          ->With(IgnoreError())
          ->When("yes", k.sshd("WaitDisabledPostFirstBoot"), k.sshd("AllowRunning", {"true"})));
  add(k.ssh("EnableSSHRC", {"false"}));
  add(k.ssh("PreserveSSHDConfig"));
  add(k.ssh("DisableDoSPenalties"));
  add(k.service("Get", {"target", "sshd"}));
  add(k.service("Enable", {"target", "sshd"}));
  add(k.service("Start", {"target", "sshd"}));
  add(k.net("GetInterfaces", {"target"}));
  add(k.net("GetDNS", {"target"}));
  add(k.net("GetHostName", {"target"}));
  add(k.ntp("GetNTP", {"target"}));
  add(k.ssh("GenerateUpgradeKey", {"target"}));
  add(k.ssh("GetHostKeys", {"target"}));
  add(k.os("GetShadowFileRecord", {"target"}));
  add(k.ssh("SetKnownHosts", {"source"}));
  add(k.ssh("AddAuthorizedKeys", {"source"}));
  add(k.os("SetUsersAndGroups", {"source"}));
  add(k.fileRepl("GetDefaultConfig"));
  add(Value(cfg::ParamLinkLocal)->When("yes", k.net("LockConfiguration")));
  add(End());

  // PHASE:Stage(UpgradeDatabase): the engine's upgrade package.
  add(w.Entry("PHASE:Stage(UpgradeDatabase)"));
  add(k.os("MountFileSystems", {TK(cfg::DbUpgradeRpmMount)})->With(warning()));
  add(k.dbUpgrade("InstallUpgradeBinary"));
  add(k.os("UnmountFileSystems", {TK(cfg::DbUpgradeRpmMount), ""}));
  add(End());

  // PHASE:Stage(SetupTarget): services at rest, the lifecycle ones spared.
  add(w.Entry("PHASE:Stage(SetupTarget)"));
  add(k.plomvar("SetUpgradeInProgress"));
  add(k.service("List", {"target"}));
  add(k.service("StopAll", {"target", kept}));
  add(k.service("DisableAll", {"target", kept}));
  add(k.jwh("CleanupCache"));
  add(k.svcaccount("ClearFiles"));
  add(End());

  // PHASE:DbReplication(Backup): asynchronous; the source watches its two ends.
  const std::string backupFailed = "PHASE:DbReplication(Backup.Failed)";
  add(w.EntryAsync("PHASE:DbReplication(Backup)"));
  add(k.zor("RefreshServiceConfig")->With(OnError(backupFailed)));
  add(k.dbUpgrade("StopDatabase", {""})->With(OnError(backupFailed)));
  add(k.dbUpgrade("BackupConfigFiles")->With(OnError(backupFailed)));
  add(k.dbRepl("Backup", {}, {std::string("/var/log/tarvik/zelc/pgbasebackup_monitoring.txt")})
          ->With(Span(kTgtPrepare, "PG base backup"), OnError(backupFailed)));
  add(k.dbUpgrade("StartDatabase", {"source"})->With(OnError(backupFailed)));
  add(k.zor("InitializeService")->With(OnError(backupFailed)));
  add(End()->With(Tag("PHASE:DbReplication(Backup.Completed)")));
  add(End()->With(Tag(backupFailed)));

  // PHASE:DbReplication(Logical.Promote)
  add(w.Entry("PHASE:DbReplication(Logical.Promote)"));
  add(k.dbRepl("PromoteStandby", {"source"}));
  add(k.dbRepl("GetLastReplayedLSN"));
  add(End());

  // PHASE:DbReplication(Logical): asynchronous, like the backup.
  const std::string logicalFailed = "PHASE:DbReplication(Logical.Failed)";
  const std::string dbSetup = "Database setup/upgrade(Prepare)";
  add(w.EntryAsync("PHASE:DbReplication(Logical)"));
  add(k.dbUpgrade("StopDatabase", {"source"})->With(BeginSpan(kTgtPrepare, dbSetup), OnError(logicalFailed)));
  add(k.dbUpgrade("Upgrade")->With(OnError(logicalFailed)));
  add(k.dbUpgrade("RestoreConfigFiles")->With(OnError(logicalFailed)));
  add(k.service("Start", {"target", "tarvik-zpostgres"})->With(EndSpan(kTgtPrepare, dbSetup), OnError(logicalFailed)));
  add(k.dbRepl("CreateSubscription", {"rdu_subscription"}, {std::string("rdu_publication")})
          ->With(OnError(logicalFailed)));
  add(End()->With(Tag("PHASE:DbReplication(Logical.Completed)")));
  add(End()->With(Tag(logicalFailed)));

  // PreStart
  add(w.Entry("PreStart"));
  add(k.service("Stop", {"target", "rsyslog"}));
  add(k.service("Start", {"target", "rsyslog"}));
  add(k.service("PreStart", {"target"}));
  add(End());

  // PHASE:SourceSwitchover(SessionPreservation): authorization stays off
  // until the target switchover turns it on.
  add(w.Entry("PHASE:SourceSwitchover(SessionPreservation)"));
  add(k.quarnauth("DisableAuthorization"));
  add(k.quarnauth("SetZELCSessions", {"source"}, {false})->With(warning()));
  add(End());

  // PHASE:SourceSwitchover(SyncConfig): only the interfaces travel back.
  add(w.Entry("PHASE:SourceSwitchover(SyncConfig)", {cfg::NetInterfaces.For("target").String()}));
  add(k.net("GetInterfaces", {"target"}));
  add(k.os("GetShadowFileRecord", {"target"}));
  add(k.os("GetFirewall", {"target"}));
  add(k.fss("SetOverrides"));
  add(End());

  // PHASE:SourceSwitchover(Transfer): ends by handing the run to the
  // target's own orchestrator.
  const std::string nonLifecycle = "Enable all Non LifeCycle Services";
  add(w.Entry(kTargetTransfer)->With(EndSpan(kTgtSwitchover, "Source Switchover")));
  add(k.plugin("SessionReadFromFile", {"ExtendExpiresSwitchoverUserTarget"}));
  add(k.zor("ReloadUpgradeContext", {}, {ucp}));
  add(k.service("AlignStartType", {"target", "source"})->With(BeginSpan(kTgtSwitchover, nonLifecycle)));
  add(k.service("EnableAll", {"target", Exclude(TargetKeptOnSwitchover())})->With(EndSpan(kTgtSwitchover, nonLifecycle)));
  add(targetSwitchover()->With(Tag(kTargetTransferTakeOver)));
  // A source started again inside the hand-over reads this tag to know
  // that the target took over.
  add(End()->With(Tag(kTargetTransferCompleted)));

  // WaitSourceUnreachable: without the exchange the source must be gone
  // before the target takes its address.
  const std::string sourceWait = TM("target_switchover.source_network_wait.progress_message");
  add(w.Entry("WaitSourceUnreachable")->With(Progress(0, sourceWait)));
  add(Value(cfg::ParamNetSwap)
          ->When("no", k.os("WaitHostUnreachable", {"source", "300"})
                           ->With(Span(kTgtSwitchover, "WaitForSourceShutdown phase"), Tag(kTargetSourceLeft))));
  add(End()->With(Progress(100, sourceWait)));

  // PHASE:TargetSwitchover: the target becomes the server.
  auto notifySplit = [&](const std::string& peer, const std::string& which,
                         const std::shared_ptr<component::network::NotifyNeighbours>& announcer) {
    return Split("NetConfig.Notify",
                 {Sequence(k.os("UpdateGuestInfo"), End()),
                  Sequence(k.net("Notify", {peer, which}, {announcer})->With(IgnoreError()), End())});
  };
  const std::string applyNetwork = "Apply source network";
  add(w.Entry("PHASE:TargetSwitchover")->With(BeginSpan(kTgtSwitchover, "Target Switchover")));
  add(k.zor("InitializeService"));
  add(Value(cfg::DbReplLogicalReplicationEnabled)
          ->When("yes", k.dbRepl("DeleteSubscription", {"rdu_subscription"}),
                 k.dbRepl("DeletePublication", {"rdu_publication"}), k.dbRepl("SetSequences"))
          ->When("no", k.dbRepl("PromoteStandby", {"source"})->With(BeginSpan(kTgtSwitchover, "Database setup/upgrade")),
                 k.dbUpgrade("StopDatabase", {"source"}), k.dbUpgrade("Upgrade"), k.dbUpgrade("RestoreConfigFiles"),
                 k.service("Start", {"target", "tarvik-zpostgres"})->With(EndSpan(kTgtSwitchover, "Database setup/upgrade")),
                 k.zor("InitializeService")));
  add(Value(cfg::ParamHaSlot)->When("yes", k.ha("UpdateClusterConfig", {"true"}, {ucp})));
  add(k.ndc("ReloadCertificates"));
  add(k.os("SetShadowFileRecord", {"source"})->With(Span(kTgtSwitchover, "Source root preservation")));
  add(internal::adapter::Testing("Pause", "StartAllServices"));
  add(internal::adapter::Testing("Pause", "BeforeNetConfig"));
  add(Label("Breakpoint(BeforeNetConfig)")
          ->With(Progress(10, TM("target_switchover.applying_source_network.progress_message")),
                 Breakpoint("BEFORE_NETWORK_IS_PRESERVED"),
                 Span(kTgtSwitchover, "Paused at BeforeNetConfig breakpoint")));
  // The identity exchange: with "yes" every change routes its failure to
  // its undo in the revert chain after this segment.
  add(Value(cfg::ParamNetSwap)
          ->With(BeginSpan(kTgtSwitchover, applyNetwork))
          ->When("yes",
                 k.netSwap("Start", {"workflow.Execute(source,NetConfig)"}, {w.Execute("source", "", "NetConfig")})
                     ->With(OnError("NetConfig.Failed")),
                 k.net("SetInterfacesLegacy", {"source", "all"})->With(OnError("REVERT net.SetInterfacesLegacy")),
                 k.net("SetDNS", {"source", "true"})->With(OnError("REVERT net.SetDNS")),
                 k.net("SetHostName", {"source"})->With(OnError("REVERT net.SetHostName")),
                 k.ntp("SetNTP", {"source"})->With(OnError("REVERT ntp.SetNTP")),
                 k.ssh("SetHostKeys", {"source"})->With(OnError("REVERT ssh.SetHostKeys")),
                 k.ssh("SetKnownHosts", {"target"})->With(OnError("REVERT ssh.SetKnownHosts")),
                 notifySplit("source", "all", announceSource),
                 k.netSwap("Complete", {"workflow.Execute(target,NetConfig.WaitAck)"},
                           {w.Execute("target", "", "NetConfig.WaitAck")})
                     ->With(OnError("REVERT netSwap.Complete")),
                 SetValue(revert, "yes"))
          ->When("no", k.net("SetInterfacesLegacy", {"source", "all"}), k.net("SetDNS", {"source", "true"}),
                 k.net("SetHostName", {"source"}), k.ntp("SetNTP", {"source"}), k.ssh("SetHostKeys", {"source"}),
                 k.ssh("SetKnownHosts", {"target"}), notifySplit("source", "all", announceSource)));
  add(k.net("NotifyStop", {"source"}, {announceSource})->With(EndSpan(kTgtSwitchover, applyNetwork)));
  add(k.net("MigrateDNSConfiguration"));
  add(k.os("SetProcessNO_PROXY"));
  add(k.ssh("SetAuthorizedKeys", {"source"})
          ->With(Progress(25, TM("target_switchover.applying_source_certificates.progress_message")),
                 Span(kTgtSwitchover, "Preserving certificates")));
  add(internal::adapter::Testing("Pause", "AfterNetConfig"));
  add(Label("Breakpoint(AfterNetConfig)"));
  add(k.os("ReloadFirewall"));
  add(k.os("SetShell", {TK(cfg::OsShellOriginal)}));
  add(k.ndc("Enable", {"false"})->With(Progress(30, TM("target_switchover.preparing_to_start_services.progress_message"))));
  add(k.fss("ApplyOverrides"));
  add(k.ktafd("UpdateFilesOwnership"));
  add(k.service("Start", {"target", "dirsvcd"})->With(Span(kTgtSwitchover, "Start dirsvcd")));
  add(k.patchRunner("Run", {"switchover"}, {ucp})->With(Span(kTgtSwitchover, "Switchover hook")));
  // The proxy's order around its failover switch is fixed.
  add(k.envoy("EnableFailover"));
  add(k.service("Start", {"target", "edgeproxy"}));
  add(k.service("Stop", {"target", "envoy"}));
  add(k.service("Stop", {"target", "envoy-sidecar"}));
  add(k.service("Start", {"target", "envoy-sidecar"}));
  add(k.service("Start", {"target", "envoy"}));
  add(k.service("StartAll", {"target"})
          ->With(Progress(50, TM("target_switchover.starting_services.progress_message")),
                 Span(kTgtSwitchover, "Service start"), OnErrorRetry(1)));
  add(k.envoy("DisableFailover"));
  add(k.service("SendSIGHUP", {}, {std::string("edgeproxy")}));
  add(k.svcaccount("Supported")->When("yes", k.svcaccount("RecreateIfNeeded"), k.svcaccount("Reload")));
  add(k.ndc("Enable", {"true"}));
  add(k.ndc("Refresh"));
  add(k.plugin("Register")->With(ProgressOnExit(100, TM("target_switchover.services_started.progress_message"))));
  add(k.quarnauth("EnableAuthorization"));
  add(End()->With(EndSpan(kTgtSwitchover, "Target Switchover"), EndSpan(kTgtSwitchover)));

  // The revert chain of the exchange, reached only through its tags: from
  // the entry on, what was changed is undone in reverse order.
  add(k.net("NotifyStop", {"source"}, {announceSource})->With(Tag("REVERT netSwap.Complete")));
  add(k.ssh("SetKnownHosts", {"source"})->With(Tag("REVERT ssh.SetKnownHosts"), IgnoreError()));
  add(k.ssh("SetHostKeys", {"target"})->With(Tag("REVERT ssh.SetHostKeys"), IgnoreError()));
  add(k.ntp("SetNTP", {"target"})->With(Tag("REVERT ntp.SetNTP"), IgnoreError()));
  add(k.net("SetHostName", {"target"})->With(Tag("REVERT net.SetHostName"), IgnoreError()));
  add(k.net("SetDNS", {"target", "true"})->With(Tag("REVERT net.SetDNS"), IgnoreError()));
  add(k.net("RestoreInterfacesLegacy", {"target", "all"})->With(Tag("REVERT net.SetInterfacesLegacy"), IgnoreError()));
  add(notifySplit("target", "first", announceTarget));
  add(k.net("NotifyStop", {"target"}, {announceTarget}));
  add(SetValue(swapFailed, "yes"));
  add(k.netSwap("Failed")->With(Tag("NetConfig.Failed")));
  add(End());

  // PHASE:Contract
  add(w.Entry("PHASE:Contract")->With(BeginSpan(kTgtContract)));
  add(Value(cfg::ParamHaSlot)->When("yes", k.ha("RemovePreemptible", {"target"})));
  add(k.patchRunner("Run", {"contract"}, {ucp})
          ->With(Progress(25, TM("contract.removing_old_data.progress_message")), Span(kTgtContract, "Contract hook")));
  add(k.svcaccount("Supported")->When("yes", k.svcaccount("Reload")));
  add(HasValue(cfg::DbUpgradePackagePath)
          ->With(Progress(75, TM("contract.removing_upgrade_data.progress_message")))
          ->When("yes", k.dbUpgrade("RemoveUpgradeBinary")));
  add(k.ssh("RemoveAuthorizedKeys", {"source", "target"}));
  add(k.zor("ClearNotifications", {TK(cfg::ValidationKRHealth)}, {health}));
  add(k.service("ValidateHealth", {}, {health, CoreServices()}));
  add(k.zor("PublishNotifications", {TK(cfg::ValidationKRHealth)}, {health, false, true}));
  add(k.mirvo("ResetMode")
          ->With(Progress(80, TM("onsuccess.apply_post_upgrade_config.progress_message")), warning()));
  add(Label("PHASE:Contract(Done)")
          ->With(Progress(100, TM("contract.completed.progress_message")), EndSpan(kTgtContract)));
  add(End());

  // PHASE:PostUpgrade: nothing here fails the upgrade; problems become
  // warnings.
  add(w.Entry("PHASE:PostUpgrade")->With(BeginSpan(kTgtPostUpgrade)));
  add(k.patchRunner("Run", {"onsuccess"}, {ucp})->With(Span(kTgtPostUpgrade, "On success hook"), warning()));
  // After the exchange the old appliance answers as "target".
  add(Value(cfg::ParamNetSwap)
          ->When("yes", Value(cfg::ParamSourceShutdown)
                            ->When("ON_SUCCESSFUL_UPGRADE",
                                   w.Execute("target", "", "PHASE:PostUpgrade(ShutdownAppliance)")
                                       ->With(TranslateError(shutdownApplianceError), warning()),
                                   k.os("WaitHostUnreachable", {"target", "300"})->With(warning()))));
  add(HasValues(cfg::VmResourceAllocation.WithExt("ON_SUCCESSFUL_UPGRADE"))
          ->When("yes", k.vm("UpdateResourceAllocation", {"target", "ON_SUCCESSFUL_UPGRADE"})->With(warning())));
  add(HasValue(cfg::VmPostUpgradeName.For("source"))
          ->When("yes", k.vm("Rename", {"source", TK(cfg::VmPostUpgradeName.For("source"))})->With(warning())));
  add(HasValue(cfg::VmPostUpgradeName.For("target"))
          ->When("yes", k.vm("Rename", {"target", TK(cfg::VmPostUpgradeName.For("target"))})->With(warning())));
  add(k.ssh("RestoreSSHDConfig")->With(warning()));
  add(k.service("Set", {"source", "sshd"})->With(warning()));
  add(Value(cfg::ParamLinkLocal)
          ->When("yes", k.net("RemoveAddress", {"source", "eth0"})->With(warning()),
                 k.net("UnlockConfiguration")->With(warning())));
  add(k.fss("Enabled", {kSshManagement})
          ->With(IgnoreError())
          ->When("yes", k.sshd("AllowRunning", {"false"})->With(warning())));
  add(k.ssh("EnableSSHRC", {"true"})->With(warning()));
  add(k.plomvar("SetUpgradeCompleted")->With(warning()));
  add(k.kr("SetCeip", {}, {ucp})->With(warning()));
  add(k.plomvar("RecordUpgradeHistory", {}, {ucp})->With(warning()));
  add(k.vm("ShouldUpdateVMHostRules")->With(warning())->When("yes", k.vm("UpdateVMHostRules")->With(warning())));
  add(Value(cfg::VmDestroy.For("source"))->When("yes", k.vm("Destroy", {"source"})->With(warning())));
  add(k.os("ClearDir", {TK(cfg::ParamWorkDir)})->With(IgnoreError()));
  add(k.telemetry("Send", {}, {ucp, internal::adapter::Telemetry::Build(collectorAtRun())}));
  add(End()->With(EndSpan(kTgtPostUpgrade)));

  // A target started again inside its part of the hand-over, after its own
  // orchestrator took over, ends that part here: the source reads the tag
  // and retires instead of waiting for a phase that nothing resumes.
  // The label goes straight to that tagged end; the pool still closes with
  // an end of its own.
  add(w.Entry(kTargetTransferTookOver)->With(wf::Property(wf::kPropNext, std::string(kTargetTransferCompleted))));
  add(End());
  return o;
}

Result<wf::Pool> poolTarget(const Provider& ucp, const Adapters& a, StepMaker& steps) {
  return wf::CreatePool(kPoolTarget, targetObjects(ucp, a, steps));
}

}  // namespace zelc::zor::upgrade::process

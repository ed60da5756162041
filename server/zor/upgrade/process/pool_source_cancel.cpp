// The "sourceCancel" pool: the rollback of the source appliance. Every undo
// is guarded by what the "source" pool recorded (events of its tagged steps
// or variables it set), so one pool serves an upgrade stopped anywhere, and
// a rollback that is run again does not repeat what it already did.
#include "server/component/network/network.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/process/pool_kit.h"
#include "server/zor/upgrade/process/pools.h"

namespace zelc::zor::upgrade::process {

namespace {

namespace cfg = internal::cfg;
using wf::End;
using wf::IgnoreError;
using wf::Label;
using wf::OnErrorRetry;
using wf::Progress;
using wf::Sequence;
using wf::Span;
using wf::Split;
using wf::Tag;

// Shared first argument of the Span on the service start and on both patch runner hooks, so that
// the three are reported under one phase name.
constexpr const char* kCancelSpan = "Cancel upgrade phase";
constexpr const char* kReverted = "korvane.deployment.migration_upgrade.cancel.service_config_changes_reverted.progress_message";
constexpr const char* kDeleteTarget = "korvane.deployment.migration_upgrade.cancel.delete_deployed_target_machine.progress_message";

}  // namespace

// Services that EnableAll leaves out when the rollback turns the source's services back on. The
// exclusion applies to that step alone: StartAll, which follows it, gets no such list. The vector
// is built on the first call and lives until the program ends, so callers may hold on to the
// reference.
const std::vector<std::string>& KeptOnCancel() {
  static const std::vector<std::string> v{"zelc",         "tarvik-zpostgres", "envoy", "envoy-sidecar",
                                          "envoy-system-proxy", "tarvik-kmon", "krha"};
  return v;
}

// Builds one flat list in which position is the order of execution. It holds two entries, each
// closed by its own End(), so a new step must go between the entry it belongs to and that End().
std::vector<wf::ObjectPtr> sourceCancelObjects(const Provider& ucp, const Adapters& a, StepMaker& steps) {
  Kit k(steps);
  auto& w = *a.Workflow;
  // Makes a new handler on each call, for steps whose failure should be reported without stopping
  // the rollback. Steps with no handler at all, such as the interface restore, keep their error as
  // it is.
  auto warning = [&ucp] { return ConvertErrorTo("Warning", ucp); };
  // Notify and NotifyStop are given this same object, so the stop acts on the notifier that made
  // the announcements.
  std::shared_ptr<component::network::NotifyNeighbours> announce = component::network::NewNotifyNeighbours("source");
  auto key = [](const auto& v) { return v.String(); };

  // A bundle is collected at most once: a collected one clears the flag
  // that every later copy tests.
  auto bundle = [&] {
    // The flag is cleared once StartProgram answers "yes", even if the download then fails,
    // because that error is ignored. If the program does not answer "yes", the flag stays and the
    // next copy in the pool tries again.
    return Value(cfg::SupportBundleCollect)
        ->When("yes", k.vm("StartProgram", {"target", key(cfg::SupportBundleCmd)})
                          ->With(IgnoreError())
                          ->When("yes",
                                 k.vm("DownloadFile", {"target", key(cfg::SupportBundleSource),
                                                       key(cfg::SupportBundleTarget)})
                                     ->With(IgnoreError()),
                                 SetValue(cfg::SupportBundleCollect, "no")));
  };

  std::vector<wf::ObjectPtr> o;
  auto add = [&o](wf::ObjectPtr p) { o.push_back(std::move(p)); };

  // PHASE:Cancel(FromTarget): answered at once; the cancel itself runs
  // through the orchestrator. A cancel that cannot be started (one already
  // runs) is only logged by the step.
  add(w.EntryAsync("PHASE:Cancel(FromTarget)"));
  add(wait(250));
  // Ignoring the error here matters: a failure to update the target error must not keep the cancel
  // below from being started.
  add(k.zor("UpdateTargetError", {}, {ucp})->With(IgnoreError()));
  add(startCancelOnSource(ucp)->With(IgnoreError()));
  // Keeps this entry from running on into the steps of PHASE:Cancel, which come next in the list.
  add(End());

  // PHASE:Cancel
  add(w.Entry("PHASE:Cancel"));
  // Relaxed for the length of the rollback. It is made strict again in one of two places: after
  // StartAll if the source pool had stopped the services, or near the end of this list if it had
  // not.
  add(k.quarnauth("DisableAuthorization"));
  add(k.quarnauth("SetZELCSessions", {"source", "true"})->With(warning()));
  // Gives the source its network identity back: interfaces first, in the form that matches its
  // configuration style, then host name and SSH keys, and only then the announcement to the
  // neighbours. A failed announcement is ignored, while a failed restore is not.
  add(Value(cfg::NetRevert.For("source"))
          ->When("yes",
                 Value(cfg::NetSourceWelviNetConfigStyle)
                     ->When("yes", k.net("RestoreInterfacesLegacy", {"source", "all"}))
                     ->When("no", k.net("RestoreInterfaces", {"source", "all"})),
                 k.net("SetHostName", {"source"}), k.ssh("SetHostKeys", {"source"}), k.ssh("SetKnownHosts", {"target"}),
                 Split("NetConfig.Notify",
                       {Sequence(k.os("UpdateGuestInfo"), End()),
                        Sequence(k.net("Notify", {"source", "all"}, {announce})->With(IgnoreError()), End())}),
                 k.net("NotifyStop", {"source"}, {announce})));
  add(bundle());
  add(Label("CancelMethod:cleanup"));
  // Each undo looks for the event of its own counterpart. If the upgrade stopped after
  // dbRepl.EnableRemoteConnection but before service.StopAll, the remote connection and its
  // firewall rules are removed and the services are left alone. Where services were stopped, file
  // systems are mounted and units enabled before StartAll, and envoy failover is on only around
  // the start, with a SIGHUP to edgeproxy after each change. The revert hook is skipped once this
  // pool has a COMPLETE event under its tag.
  add(ContainsValue(cfg::ParamCancelMethod, "CLEAN_UP")
          ->When("yes", Value(cfg::ParamHaSlot)->When("yes", k.ha("UpdateClusterConfig", {"true"}, {ucp})),
                 w.CheckFor(kPoolSource, "os.SetShell", wf::RUN)
                     ->When("yes", k.os("SetShell", {key(cfg::OsShellOriginal)})),
                 w.CheckFor(kPoolSource, "dbRepl.EnableRemoteConnection", wf::RUN)
                     ->When("yes",
                            k.dbRepl("DisableRemoteConnection")
                                ->With(Progress(
                                    5, "korvane.deployment.migration_upgrade.cancel.replication_config_removed.progress_message")),
                            k.os("DeleteFirewallRulesIfPresent",
                                 {key(cfg::DbReplFirewallVersion), key(cfg::DbReplFirewall)})),
                 w.CheckFor(kPoolSource, "dbRepl.CreatePublication", wf::RUN)
                     ->When("yes", k.dbRepl("DeletePublication", {"rdu_publication"})),
                 w.CheckFor(kPoolSource, "dbRepl.CreateReplicationSlot", wf::RUN)
                     ->When("yes", k.dbRepl("DeleteReplicationSlot", {"rdu_subscription"})),
                 k.os("MountFileSystems", {key(cfg::OsFileSystemNetShares)})->With(warning()),
                 w.CheckFor(kPoolSource, "service.StopAll", wf::RUN)
                     ->When("yes",
                            k.service("EnableAll", {"source", Exclude(KeptOnCancel())})
                                ->With(Progress(
                                    25, "korvane.deployment.migration_upgrade.cancel.starting_services.progress_message")),
                            k.envoy("MaintenanceAvailable", {"source"})
                                ->When("yes", k.envoy("DisableOverride"), k.envoy("EnableFailover"),
                                       k.service("SendSIGHUP", {"edgeproxy"})),
                            k.service("StartAll", {"source"})
                                ->With(Span(kCancelSpan, "Service start on cancel"), OnErrorRetry(1)),
                            k.quarnauth("EnableAuthorization"),
                            k.envoy("MaintenanceAvailable", {"source"})
                                ->When("yes", k.envoy("DisableFailover"), k.service("SendSIGHUP", {"edgeproxy"})),
                            bundle()),
                 w.CheckFor(kPoolSource, "patchRunner:expand", wf::RUN)
                     ->When("yes", w.CheckFor(kPoolSourceCancel, "patchRunner:revert", wf::COMPLETE)
                                       ->When("no", k.patchRunner("Run", {"revert"}, {ucp})
                                                        ->With(Tag("patchRunner:revert"),
                                                               Progress(30, kReverted),
                                                               Span(kCancelSpan, "Revert Hook"))))));
  // Covers the runs that skipped the service restart. If an earlier copy has already collected,
  // the flag reads "no" and nothing happens here.
  add(bundle());
  auto removeKeys = [&k] { return k.ssh("RemoveAuthorizedKeys", {"source", "target"}); };
  // With "yes" the keys go first and the machine second, and a failed key removal does not prevent
  // the destroy.
  add(Value(cfg::VmDestroy.For("target"))
          ->When("yes", removeKeys()->With(Progress(50, kDeleteTarget), IgnoreError()),
                 k.vm("Destroy", {"target"})->With(warning()))
          // Also when the target stays: a VM left standing must not keep root access to the source.
          ->When("no", removeKeys()->With(IgnoreError())));
  // The name is present only if it was recorded; without it the source keeps its current name.
  add(HasValue(cfg::VmVMOriginalName.For("source"))
          ->When("yes", k.vm("Rename", {"source", cfg::VmVMOriginalName.For("source").String()})->With(warning())));
  // The sshd service is touched only after its configuration is back in place.
  add(k.ssh("RestoreSSHDConfig")->With(warning()));
  add(k.service("Set", {"source", "sshd"})->With(warning()));
  add(Value(cfg::ParamLinkLocal)->When("yes", k.net("RemoveAddress", {"source", "eth0"})->With(warning())));
  // Stands outside the CLEAN_UP block, so it depends on the predeploy hook having run and not on
  // the cancel method. Like the revert hook, it is skipped once completed.
  add(w.CheckFor(kPoolSource, "patchRunner:predeploy", wf::RUN)
          ->When("yes", w.CheckFor(kPoolSourceCancel, "patchRunner:cancel-predeploy", wf::COMPLETE)
                            ->When("no", k.patchRunner("Run", {"predeployCancel"}, {ucp})
                                             ->With(Tag("patchRunner:cancel-predeploy"),
                                                    Span(kCancelSpan, "Cancel PreDeploy Hook"), warning()))));
  add(k.fss("Enabled", {"Ssh_Management_Phase1"})
          ->With(IgnoreError())
          ->When("yes", k.sshd("AllowRunning", {"false"})->With(warning())));
  add(k.ssh("EnableSSHRC", {"true"})->With(warning()));
  const char* files = "korvane.deployment.migration_upgrade.cancel.delete_downloaded_files.progress_message";
  // Unmounting has to come before the mount directory is removed. The ISO itself is deleted only
  // when FileIsLocal is "no": with wrapping "yes" and local "yes", the mount goes and the ISO
  // stays.
  add(Value(cfg::DeploymentIsoWrappingOva)
          ->When("yes", k.os("UnmountISO", {key(cfg::DeploymentIsoMountDir)})->With(Progress(75, files), IgnoreError()),
                 k.os("RemovePath", {key(cfg::DeploymentIsoMountDir)})->With(IgnoreError()),
                 Value(cfg::DeploymentIsoFileIsLocal)
                     ->When("no", k.os("RemovePath", {key(cfg::DeploymentIsoFileLocalPath)})->With(IgnoreError()))));
  // Counterpart for an image without an ISO around it. The two cases exclude each other, so the 75
  // percent message appears from one of them at most.
  add(Value(cfg::DeploymentIsoWrappingOva)
          ->When("no", Value(cfg::DeploymentFileIsLocal)
                           ->With(Progress(75, files))
                           ->When("no", k.os("RemovePath", {key(cfg::DeploymentFileLocalPath)})->With(IgnoreError()))));
  // Has to stay below both patch runner hooks, which run earlier in this list.
  add(k.os("RemovePath", {key(cfg::PatchRunnerDir)})->With(IgnoreError()));
  add(k.os("ClearDir", {key(cfg::ParamWorkDir)})->With(IgnoreError()));
  // No service was stopped: strict again as before the upgrade (stopped and not restarted, it stays relaxed).
  add(w.CheckFor(kPoolSource, "service.StopAll", wf::RUN)->When("no", k.quarnauth("EnableAuthorization")));
  add(k.telemetry("Send", {}, {ucp, internal::adapter::Telemetry::Build(collectorAtRun())}));
  // Progress values rise with the list: 5, 25, 30, 50, 75, 100. Skipped steps leave gaps, so a
  // cancel without CLEAN_UP never shows the first three. A new value should fit between its
  // neighbours.
  add(End()->With(Progress(100, "korvane.deployment.migration_upgrade.cancel.source.progress_message")));
  return o;
}

// The pool is created under the same name that the COMPLETE checks above look up. If the two
// differed, a repeated rollback would not find its own hook events and would run the hooks again.
Result<wf::Pool> poolSourceCancel(const Provider& ucp, const Adapters& a, StepMaker& steps) {
  return wf::CreatePool(kPoolSourceCancel, sourceCancelObjects(ucp, a, steps));
}

}  // namespace zelc::zor::upgrade::process

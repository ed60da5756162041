#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <any>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/component/plugin/registration_testing.h"
#include "server/localization/localization_testing.h"
#include "tests/fakes/fakes.h"
#include "server/util/message/message.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/engine/testing.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/controller.h"
#include "server/zor/upgrade/orchestrator_engine.h"
#include "server/upgrade/zor/executor.h"
#include "server/upgrade/zor/startup.h"
#include "server/upgrade/zor/stateexecutors/stateexecutors.h"
#include "server/zor/internal/adapter/adapter.h"
#include "tests/testutil/testutil.h"
#include "server/workflow/controller/controller.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/upgrade/process/appliance_steps.h"
#include "server/zor/upgrade/process/pools.h"
#include "server/zor/upgrade/process/replication_steps.h"
#include "server/zor/upgrade/process/target_pools.h"
#include "server/zor/upgrade/process/testing/golden_testing.h"
#include "server/zor/upgrade/process/testing/recording.h"
#include "server/zor/upgrade/process/testing/stub_peer.h"

namespace zelc::zor::upgrade::process {
namespace {

using testing::ExpectGolden;
using testing::Lines;

std::string Spans(const wf::Object& o, const char* key) {
  std::string out;
  std::any v = o.Property(key);
  if (const auto* l = std::any_cast<std::vector<wf::SpanDef>>(&v)) {
    for (const auto& s : *l) out += (out.empty() ? "" : "; ") + (s.Parent.empty() ? s.Name : s.Parent + "/" + s.Name);
  }
  return out;
}

// One line per object, in flow order, with the options the pool gave it.
void Detailed(const wf::Object* head, int depth, std::vector<std::string>* out) {
  for (const wf::Object* o = head; o != nullptr; o = o->Seq()) {
    std::string line = std::string(2 * depth, ' ') + wf::String(o);
    std::vector<std::string> opts;
    if (!o->StringProperty(wf::kPropNextOnErrorIgnore).empty()) opts.push_back("ignore");
    if (o->Property(kPropErrorToNotification).has_value()) opts.push_back("warning");
    if (o->Property(kPropErrorHandler).has_value()) opts.push_back("translate");
    std::string onError = o->StringProperty(wf::kPropNextOnError);
    if (!onError.empty()) opts.push_back("onError=" + onError);
    if (std::string next = o->StringProperty(wf::kPropNext); !next.empty()) opts.push_back("next=" + next);
    if (o->RetryOnError != 0) opts.push_back("retry=" + std::to_string(o->RetryOnError));
    if (auto p = o->GetProgress()) opts.push_back("progress=" + std::to_string(p->Progress) + " " + p->Message);
    if (auto p = o->GetProgressOnExit()) opts.push_back("progressOnExit=" + std::to_string(p->Progress) + " " + p->Message);
    if (auto s = Spans(*o, wf::kPropSpanStart); !s.empty()) opts.push_back("begin=" + s);
    if (auto s = Spans(*o, wf::kPropSpanEnd); !s.empty()) opts.push_back("end=" + s);
    std::string bp = o->StringProperty(workflow::controller::kPropBreakpoint);
    if (!bp.empty()) opts.push_back("breakpoint=" + bp);
    std::any keys = o->Property(workflow::controller::kPropProcessEventEnv);
    if (const auto* k = std::any_cast<std::vector<std::string>>(&keys)) {
      for (const auto& key : *k) opts.push_back("returns=" + key);
    }
    std::string entry = o->StringProperty(workflow::controller::kPropProcessEvent);
    if (entry == "entryAsync") opts.push_back("async");
    for (const auto& opt : opts) line += " {" + opt + "}";
    out->push_back(line);
    for (const auto& b : o->Outbound) {
      out->push_back(std::string(2 * depth + 1, ' ') + "when \"" + b.Outcome + "\":");
      Detailed(b.Ref.get(), depth + 1, out);
    }
  }
}

std::vector<std::string> Detailed(const wf::Pool& p) {
  std::vector<std::string> lines;
  Detailed(p.Head.get(), 0, &lines);
  return lines;
}

std::size_t TargetTopLevel(const wf::Pool& p) {
  std::size_t n = 0;
  for (const wf::Object* o = p.Head.get(); o != nullptr; o = o->Seq()) ++n;
  return n;
}

// Both pools over recording steps: the golden lists hold every step's
// name, ID, tags and options, which executions persist.
TEST(TargetPoolShape, GoldenStepNamesIDsTagsAndOptions) {
  auto steps = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  EXPECT_EQ(targetObjects(nullptr, a, *steps).size(), 171u);
  auto target = poolTarget(nullptr, a, *steps);
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_EQ(TargetTopLevel(*target), 171u) << "the pool ends at its own end marker: the builder adds none";
  ExpectGolden("target_pool.golden", Lines(Detailed(*target)));
  auto cancel = poolTargetCancel(nullptr, a, *steps);
  ASSERT_TRUE(cancel) << cancel.error().Text();
  ExpectGolden("target_cancel_pool.golden", Lines(Detailed(*cancel)));

  for (const char* l : {"PHASE:Stage(ConnectTarget)", "PHASE:Stage(UpgradeDatabase)", "PHASE:Stage(SetupTarget)",
                        "PHASE:DbReplication(Backup)", "PHASE:DbReplication(Logical.Promote)",
                        "PHASE:DbReplication(Logical)", "PreStart", "PHASE:SourceSwitchover(SessionPreservation)",
                        "PHASE:SourceSwitchover(SyncConfig)", "PHASE:SourceSwitchover(Transfer)",
                        "WaitSourceUnreachable", "PHASE:TargetSwitchover", "PHASE:Contract", "PHASE:PostUpgrade",
                        "Breakpoint(BeforeNetConfig)", "Breakpoint(AfterNetConfig)", "PHASE:Contract(Done)",
                        "PHASE:SourceSwitchover(Transfer.TookOver)"}) {
    EXPECT_TRUE(target->Labels.count(l)) << l;
  }
  // What the source's watchers and the revert routes look for.
  for (const char* t : {"PHASE:DbReplication(Backup.Completed)", "PHASE:DbReplication(Backup.Failed)",
                        "PHASE:DbReplication(Logical.Completed)", "PHASE:DbReplication(Logical.Failed)",
                        "NetConfig.Failed", "REVERT netSwap.Complete", "REVERT ssh.SetKnownHosts",
                        "REVERT ssh.SetHostKeys", "REVERT ntp.SetNTP", "REVERT net.SetHostName", "REVERT net.SetDNS",
                        "REVERT net.SetInterfacesLegacy", "PHASE:SourceSwitchover(Transfer.Completed)",
                        "PHASE:SourceSwitchover(Transfer.TakeOver)"}) {
    EXPECT_TRUE(target->Tags.count(t)) << t;
  }
  // The labels the source pool starts here are the ones the stub target of
  // the source's tests serves.
  for (const auto& l : testing::TargetLabels()) EXPECT_TRUE(target->Labels.count(l.Label)) << l.Label;
  EXPECT_TRUE(cancel->Labels.count("PHASE:Cancel"));
}

// The real adapters make their steps; the pools keep their shape.
TEST(TargetPoolShape, AdapterStepsKeepTheShape) {
  auto recording = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  ApplianceSteps appliance(a, *recording);
  ReplicationSteps local(a, nullptr, appliance);
  for (auto* build : {&poolTarget, &poolTargetCancel}) {
    auto mine = (*build)(nullptr, a, local);
    auto fake = (*build)(nullptr, a, *recording);
    ASSERT_TRUE(mine) << mine.error().Text();
    ASSERT_TRUE(fake);
    auto m = Detailed(*mine), f = Detailed(*fake);
    ASSERT_EQ(m.size(), f.size());
    auto bare = [](const std::string& line) { return line.substr(0, line.find('(')); };
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(bare(m[i]), bare(f[i])) << i;
  }
}

// A pool the builder finds inconsistent (a tag twice, an error route to a
// tag nobody carries) fails the assembly instead of being used as built.
TEST(TargetPoolShape, AnInconsistentTargetPoolFailsTheAssembly) {
  Adapters a = CreateAdapters(nullptr);
  auto steps = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  const std::vector<std::pair<std::string, std::function<void(std::vector<wf::ObjectPtr>&)>>> cases{
      {"a tag twice", [](std::vector<wf::ObjectPtr>& o) { o.insert(o.end() - 1, wf::Label("PreStart")); }},
      {"an error route to nowhere",
       [](std::vector<wf::ObjectPtr>& o) {
         o.insert(o.end() - 1, wf::Activity([](const Context&) { return wf::ExecResult{}; }, "x")->With(wf::OnError("REVERT nothing")));
       }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    PoolBuilders b = UpgradePools(steps);
    b.Target = [steps, spoil](Adapters ad, const Provider& ucp) {
      auto o = targetObjects(ucp, ad, *steps);
      spoil(o);
      return o;
    };
    auto p = CreateProcess(nullptr, a, b);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Text().find("pool target"), std::string::npos) << p.error().Text();
  }
  auto whole = CreateProcess(nullptr, a, UpgradePools(steps));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->Pool(kPoolTarget).Name, kPoolTarget);
  EXPECT_EQ(whole->Pool(kPoolTargetCancel).Name, kPoolTargetCancel);
}

}  // namespace
}  // namespace zelc::zor::upgrade::process

// ---- Runs of the target pools over recording steps, with a stub source ----


namespace zelc::zor::upgrade::process {
namespace {

namespace cfg = internal::cfg;
namespace engine = workflow::engine;
namespace dp = zelc::upgrade::dataproviders;
using testing::Failure;
using testing::Lines;
using testing::Outcome;

std::vector<std::string> Dropped(std::vector<std::string> names, const std::vector<std::string>& drop) {
  std::erase_if(names, [&](const std::string& n) { return std::find(drop.begin(), drop.end(), n) != drop.end(); });
  return names;
}

class SeenProgress : public ProgressReporter {
 public:
  Status UpdateProgress(const Context&, std::int64_t percent,
                        std::optional<quarn::bindings::LocalizableMessage> msg) override {
    std::lock_guard l(mu_);
    seen_.push_back(std::to_string(percent) + (msg ? " " + msg->Id : std::string()));
    return Ok();
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The upgrade controller of the target appliance running "target" and
// "targetCancel" over recording steps; its peer "source" is a stub engine
// with the labels the target's requests reach.
class TargetRun : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(loc_.status.has_value());
    ucp_ = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
    log_ = std::make_shared<testing::Log>();
    steps_ = std::make_shared<testing::RecordingSteps>(log_);
    steps_->On("netSwap.Failed", Failure());
    source_ = std::make_unique<testing::StubPeer>(
        "source",
        std::vector<testing::StubPool>{{"source", {{"NetConfig", true}, {"PHASE:PostUpgrade(ShutdownAppliance)", false}}},
                                       {"sourceCancel", {{"PHASE:Cancel(FromTarget)", true}}}},
        log_);
    auto log = log_;
    SetTargetSwitchoverHook([log](const Context&) {
      log->Add("orchestrator: TargetSwitchover");
      return Ok();
    });
    Start();
  }
  void TearDown() override {
    SetTargetSwitchoverHook(nullptr);
    SetCancelHook(nullptr);
    zelc::upgrade::zor::ResetOrchestratorForTest();
    c_.reset();
    source_.reset();
    RootedTest::TearDown();
  }
  // A controller as the service creates it at start-up, over the stored
  // execution a previous one left.
  void Start() {
    PoolBuilders pools;
    auto steps = steps_;
    pools.Target = [steps](Adapters a, const Provider& ucp) { return targetObjects(ucp, a, *steps); };
    pools.TargetCancel = [steps](Adapters a, const Provider& ucp) { return targetCancelObjects(ucp, a, *steps); };
    ControllerConfig config{.Pools = pools, .Guest = {}, .LogDir = Real("/var/log/zelc"), .Store = nullptr};
    auto c = createController(Context(), ucp_, std::move(config));
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
    c_->SSH()->Stop();
    source_->Connect(*c_->Base());
  }
  // A fresh upgrade: the connect of the source starts "target" at its
  // first label; the source's engine joins the execution. The log starts
  // afresh.
  void Connect(const std::string& id) {
    ASSERT_TRUE(c_->ResetEngine(Context(), id));
    ASSERT_TRUE(c_->Base()->SendEvent(
        Context(), {.Op = "connect", .Peer = "", .Pool = "target", .Label = "PHASE:Stage(ConnectTarget)", .Error = {}, .State = {}}));
    ASSERT_TRUE(c_->Base()->SendEvent(
        Context(), {.Op = "connect", .Peer = "source", .Pool = "source", .Label = "NetConfig", .Error = {}, .State = {}}));
    ASSERT_TRUE(log_->WaitFor("source: stub(NetConfig)"));
    log_->Clear();
  }
  Status Try(const std::string& label) { return c_->Execute(Context(), "", label); }
  Status Run(const std::string& label) {
    Status s = c_->Execute(Context(), "", label);
    if (!s) ADD_FAILURE() << label << ": " << s.error().Text();
    return s;
  }
  Context Bound() const {
    return engine::WithExecCtx(Context(), engine::ExecuteContext{.Engine = c_->Base()->Engine, .State = {}, .Event = {}});
  }
  void Set(const cfg::Cfg<std::string>& v, const std::string& value) { ASSERT_TRUE(v.Store(Bound(), value)); }
  std::string Get(const cfg::Cfg<std::string>& v) const { return v.Load(Bound()).value_or("?"); }
  // The object of that name in the pool (top level first).
  const wf::Object* Find(const std::string& pool, const std::string& name) const {
    const wf::Object* found = nullptr;
    for (const auto& [id, o] : c_->Base()->Process.Pool(pool).Index) {
      if (o->Name != name) continue;
      if (id.find('[') == std::string::npos) return o.get();
      if (found == nullptr) found = o.get();
    }
    return found;
  }
  const wf::Object* Tagged(const std::string& pool, const std::string& tag) const {
    const auto& tags = c_->Base()->Process.Pool(pool).Tags;
    auto it = tags.find(tag);
    return it == tags.end() ? nullptr : it->second.get();
  }
  // Whether any object of that name in the pool completed in this execution.
  bool Completed(const std::string& pool, const std::string& name) const {
    auto st = c_->Base()->Engine->State();
    auto p = st.Pools->find(pool);
    if (p == st.Pools->end()) return false;
    for (const auto& [id, o] : c_->Base()->Process.Pool(pool).Index) {
      if (o->Name != name) continue;
      auto evs = p->second->Events->find(id);
      if (evs == p->second->Events->end()) continue;
      for (const auto& e : evs->second) {
        if (e.State.Code == wf::COMPLETE && e.State.Flags == 0) return true;
      }
    }
    return false;
  }
  std::vector<quarnapi::notifications::Notification> Warnings() const {
    return ucp_->Get().Notifications.value_or(quarnapi::notifications::Notifications{}).Warnings.value_or(
        std::vector<quarnapi::notifications::Notification>{});
  }

  static localization::testing::Bundles Texts() {
    auto b = localization::testing::FourLocales();
    b["en"] += "korvane.deployment.migration_upgrade.post_upgrade.source_shutdown.warning = not shut down\n"
               "korvane.deployment.migration_upgrade.post_upgrade.source_shutdown.resolution = shut down {0}\n";
    return b;
  }
  localization::testing::Localized loc_{Texts()};
  std::shared_ptr<dp::UpgradeContextProvider> ucp_;
  std::shared_ptr<testing::Log> log_;
  std::shared_ptr<testing::RecordingSteps> steps_;
  std::unique_ptr<testing::StubPeer> source_;
  std::shared_ptr<Controller> c_;
};

// The first contact: the link-local lock and the SSH daemon's first-boot
// steps follow their settings; a failing feature query leaves the SSH steps
// out and the segment goes on.
TEST_F(TargetRun, ConnectTargetFollowsLinkLocalAndTheSshFeature) {
  struct Case {
    std::string name, linkLocal;
    testing::Body fss;
    bool locks, sshd;
  };
  const std::vector<Case> cases{
      {"link-local, feature on", "yes", Outcome("yes"), true, true},
      {"no link-local, feature off", "", Outcome("no"), false, false},
      {"link-local no, feature query fails", "no", Failure(), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps_->On("fss.Enabled(Ssh_Management_Phase1)", c.fss);
    Connect("u-" + std::to_string(++n));
    Set(cfg::ParamLinkLocal, c.linkLocal);
    ASSERT_TRUE(Run("PHASE:Stage(ConnectTarget)"));
    auto names = log_->Names();
    if (c.locks && c.sshd) ExpectGolden("connect_target.golden", Lines(names));
    EXPECT_EQ(log_->Count("net.LockConfiguration"), c.locks ? 1u : 0u);
    EXPECT_EQ(log_->Count("service(sshd).WaitDisabledPostFirstBoot"), c.sshd ? 1u : 0u);
    EXPECT_EQ(log_->Count("service(sshd).AllowRunning(true)"), c.sshd ? 1u : 0u);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), c.locks ? "net.LockConfiguration" : "fileRepl.GetDefaultConfig") << "the segment ran to its end";
  }
}

// The package medium's mount failing is a warning: the install still runs
// (and fails on its own if the package is not there); the set-up spares
// the lifecycle services.
TEST_F(TargetRun, StagingMountFailureWarnsAndSetupSparesLifecycleServices) {
  const std::string mount = "os.MountFileSystems(dbUpgrade.RpmMount)";
  steps_->On(mount, testing::FailureWith(util::message::Definition{mount, mount}.Err()));
  Connect("u-stage");
  auto before = Warnings().size();
  ASSERT_TRUE(Run("PHASE:Stage(UpgradeDatabase)"));
  EXPECT_EQ(Warnings().size(), before + 1);
  ASSERT_TRUE(Run("PHASE:Stage(SetupTarget)"));
  const std::string kept = "EXCLUDE:zelc,tarvik-zpostgres,envoy,envoy-sidecar,envoy-system-proxy,tarvik-kmon";
  EXPECT_EQ(log_->Names(), (std::vector<std::string>{mount, "dbUpgrade.InstallUpgradeBinary",
                                                     "os.UnmountFileSystems(dbUpgrade.RpmMount,)",
                                                     "applianceManagement.SetUpgradeInProgress", "service.List(target)",
                                                     "service.StopAll(target," + kept + ")",
                                                     "service.DisableAll(target," + kept + ")",
                                                     "service(jwh).CleanupCache", "svcaccount.ClearFiles"}));
  // Without the HA slot the cluster is left alone; with it, it is updated.
  Set(cfg::ParamNetSwap, "no");
  Set(cfg::ParamHaSlot, "yes");
  ASSERT_TRUE(Run("PHASE:TargetSwitchover"));
  EXPECT_EQ(log_->Count("ha.UpdateClusterConfig(true)"), 1u);
}

// The backup segment answers at once; its run ends at exactly one of its
// two tagged ends, also when its very first step fails.
TEST_F(TargetRun, BackupEndsAtOneOfItsTwoEnds) {
  const std::string label = "PHASE:DbReplication(Backup)";
  const auto* completed = Tagged(kPoolTarget, "PHASE:DbReplication(Backup.Completed)");
  const auto* failed = Tagged(kPoolTarget, "PHASE:DbReplication(Backup.Failed)");
  ASSERT_TRUE(completed && failed);
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "first step fails" : "all pass");
    steps_->On("zor.RefreshServiceConfig", fails ? Failure() : Outcome(""));
    Connect(fails ? "u-failed" : "u-passed");
    engine::testing::Recorder rec(*c_->Base()->Engine);
    ASSERT_TRUE(Run(label));
    ASSERT_TRUE(rec.WaitFor(fails ? failed->ID : completed->ID, wf::STOP));
    ASSERT_TRUE(Run("PreStart")) << "the pool goes on after either end";
    for (const auto& [id, s] : rec.Seen()) {
      EXPECT_NE(id, fails ? completed->ID : failed->ID) << "the other end was reached too";
    }
    auto ran = log_->Names();
    const std::vector<std::string> all{"zor.RefreshServiceConfig", "dbUpgrade.StopDatabase()", "dbUpgrade.BackupConfigFiles",
                                       "dbRepl.Backup", "dbUpgrade.StartDatabase(source)", "zor.InitializeService"};
    std::vector<std::string> want = fails ? std::vector<std::string>{all.front()} : all;
    for (const char* s : {"service.Stop(target,rsyslog)", "service.Start(target,rsyslog)", "service.PreStart(target)"}) {
      want.emplace_back(s);
    }
    EXPECT_EQ(ran, want);
  }
}

// The target switchover by replication kind, without the exchange: the
// golden sequences hold the fixed proxy order and end with authorization on.
TEST_F(TargetRun, TargetSwitchoverLogicalOrPhysical) {
  const std::vector<std::string> proxy{"envoy.EnableFailover",           "service.Start(target,edgeproxy)",
                                       "service.Stop(target,envoy)",     "service.Stop(target,envoy-sidecar)",
                                       "service.Start(target,envoy-sidecar)", "service.Start(target,envoy)",
                                       "service.StartAll(target)",       "service.StartAll(target)",
                                       "envoy.DisableFailover",
                                       "service.SendSIGHUP"};
  const std::vector<std::string> parallel{"os.UpdateGuestInfo", "net.Notify(source,all)"};
  for (std::string kind : {"logical", "physical"}) {
    SCOPED_TRACE(kind);
    Connect("u-" + kind);
    Set(cfg::DbReplLogicalReplicationEnabled, kind == "logical" ? "yes" : "no");
    Set(cfg::ParamNetSwap, "no");
    // Retried once: a first failure of the service start is not the end.
    steps_->On("service.StartAll(target)", testing::InTurn({Failure(), Outcome("")}));
    ASSERT_TRUE(Run("PHASE:TargetSwitchover"));
    auto ran = Dropped(log_->Names(), parallel);
    ExpectGolden("target_switchover_" + kind + ".golden", Lines(ran));
    auto at = std::search(ran.begin(), ran.end(), proxy.begin(), proxy.end());
    EXPECT_NE(at, ran.end()) << "the proxy restarts in its fixed order";
    EXPECT_EQ(log_->Count("service.StartAll(target)"), 2u);
    EXPECT_EQ(log_->Count("ha.UpdateClusterConfig(true)"), 0u) << "no HA slot";
    EXPECT_EQ(ran.back(), "quarnauth.EnableAuthorization");
    EXPECT_EQ(Get(cfg::NetRevert.For("target")), "no") << "no exchange, nothing to give back";
  }
}

// After the network exchange, the switchover's plug-in step is the process's
// own (its adapters as the service makes them: a pooled token session, the
// plug-in registration) on the simulated managed server. A record there
// that cannot be replaced is the registration's warning, not the
// switchover's failure: the run goes on to switch authorization on.
TEST_F(TargetRun, APluginRecordThatCannotBeReplacedStillEndsWithAuthorizationOn) {
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  component::plugin::testing::StagedAppliance staged(Real("/"), "9.0.0");
  ASSERT_TRUE(staged.status) << staged.status.error().Text();
  component::plugin::testing::TokenSessionsTo sessions(**sim);
  auto calls = [&](const char* method) {
    return nlohmann::json::parse(*(*sim)->Control("requests", nlohmann::json{{"method", method}}.dump())).size();
  };
  // The record an earlier registration of this appliance left.
  ASSERT_TRUE(RegisterPlugin(Context()));
  ASSERT_EQ(calls("RegisterExtension"), 1u);

  Adapters a = CreateAdapters(nullptr);
  ApplianceSteps appliance(a, *steps_);
  ASSERT_TRUE(appliance.Makes("plugin.Register"));
  auto step = appliance.Make({"plugin.", "Register", {}, {}});
  auto spec = std::dynamic_pointer_cast<const wf::ActivitySpec>(step->Spec);
  ASSERT_TRUE(spec && spec->Execute);
  steps_->On("plugin.Register", [spec](const Context& ctx) { return spec->Execute.Call(ctx); });
  ASSERT_TRUE((*sim)->Control("fault", R"({"method":"UpdateExtension","fault":"InvalidArgument","message":"locked"})"));

  fakes::LogCapture captured;
  Connect("u-plugin");
  Set(cfg::ParamNetSwap, "yes");
  ASSERT_TRUE(Run("PHASE:TargetSwitchover"));
  auto ran = log_->Names();
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(log_->Count("netSwap.Complete(workflow.Execute(target,NetConfig.WaitAck))"), 1u) << "after the exchange";
  EXPECT_EQ(ran[ran.size() - 2], "plugin.Register");
  EXPECT_EQ(ran.back(), "quarnauth.EnableAuthorization");
  EXPECT_EQ(log_->Count("netSwap.Failed"), 0u);
  EXPECT_EQ(calls("UpdateExtension"), 1u) << "the real registration ran";
  EXPECT_EQ(calls("RegisterExtension"), 1u) << "no second record";
  EXPECT_TRUE(captured.Has(pkg::logger::Level::Warning,
                           "Register plugin extension: failed to update the existing extension: error is ignored"));
}

// Each failing step of the exchange runs exactly its rows of the revert
// chain; the success path marks the exchange done only after the
// acknowledgement.
TEST_F(TargetRun, ExchangeFailuresRunExactlyTheirRevertRows) {
  const std::vector<std::string> forward{"netSwap.Start(workflow.Execute(source,NetConfig))",
                                         "net.SetInterfacesLegacy(source,all)",
                                         "net.SetDNS(source,true)",
                                         "net.SetHostName(source)",
                                         "ntp.SetNTP(source)",
                                         "ssh.SetHostKeys(source)",
                                         "ssh.SetKnownHosts(target)",
                                         "netSwap.Complete(workflow.Execute(target,NetConfig.WaitAck))"};
  // R1 .. R12 without the split's parallel steps; R8's steps run beside.
  const std::vector<std::string> chain{"net.NotifyStop(source)",     "ssh.SetKnownHosts(source)",
                                       "ssh.SetHostKeys(target)",    "ntp.SetNTP(target)",
                                       "net.SetHostName(target)",    "net.SetDNS(target,true)",
                                       "net.RestoreInterfacesLegacy(target,all)", "net.NotifyStop(target)",
                                       "netSwap.Failed"};
  struct Case {
    std::size_t failing;  // index into forward; forward.size(): none fails
    std::size_t entry;    // index into chain where the run enters
  };
  const std::vector<Case> cases{{0, 8}, {1, 6}, {2, 5}, {3, 4}, {4, 3}, {5, 2}, {6, 1}, {7, 0}, {8, 0}};
  const std::vector<std::string> parallel{"os.UpdateGuestInfo", "net.Notify(source,all)", "net.Notify(target,first)"};
  for (const auto& c : cases) {
    bool fails = c.failing < forward.size();
    std::string failing = fails ? forward[c.failing] : "";
    SCOPED_TRACE(fails ? failing : "none fails");
    // netSwap.Failed itself always fails; the rest succeed unless scripted.
    for (const auto& f : forward) steps_->On(f, f == failing ? Failure() : Outcome(""));
    // What the exchange recorded while the acknowledgement was awaited.
    auto duringAck = std::make_shared<std::string>();
    steps_->On(forward.back(), [duringAck, fails = failing == forward.back()](const Context& ctx) -> wf::ExecResult {
      *duringAck = cfg::NetRevert.For("target").Load(ctx).value_or("?");
      if (fails) return {"", internal::adapter::BareError()};
      return {};
    });
    Connect("u-" + std::to_string(c.failing));
    Set(cfg::ParamNetSwap, "yes");
    Status s = Try("PHASE:TargetSwitchover");
    auto ran = Dropped(log_->From(forward[0]), parallel);
    if (!fails) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(std::vector<std::string>(ran.begin(), ran.begin() + forward.size()), forward);
      EXPECT_EQ(*duringAck, "no") << "marked only after the acknowledgement";
      EXPECT_EQ(Get(cfg::NetRevert.For("target")), "yes");
      EXPECT_EQ(Get(cfg::NetSwapFailed.For("target")), "no");
      continue;
    }
    EXPECT_FALSE(s) << "every entry into the chain ends the switchover in error";
    std::vector<std::string> want(forward.begin(), forward.begin() + c.failing + 1);
    std::vector<std::string> undo(chain.begin() + c.entry, chain.end());
    if (c.failing == 0) undo = {"netSwap.Failed"};
    want.insert(want.end(), undo.begin(), undo.end());
    EXPECT_EQ(ran, want);
    EXPECT_EQ(Get(cfg::NetRevert.For("target")), "no") << "no acknowledgement, no exchange";
    EXPECT_EQ(Get(cfg::NetSwapFailed.For("target")), c.failing == 0 ? "no" : "yes")
        << "set by the chain, but not when nothing had changed";
    EXPECT_EQ(log_->Count("quarnauth.EnableAuthorization"), 0u) << "authorization stays off until the cancel";
  }
}

// The wait for the source runs only without the exchange; the progress is
// reported at 0 and 100 either way.
TEST_F(TargetRun, WaitSourceUnreachableOnlyWithoutTheExchange) {
  auto r = std::make_shared<SeenProgress>();
  c_->SetReporter(r);
  const std::string msg = "korvane.deployment.migration_upgrade.target_switchover.source_network_wait.progress_message";
  for (std::string swap : {"no", "yes", "maybe"}) {
    SCOPED_TRACE("Param:NetSwap " + swap);
    Connect("u-" + swap);
    auto before = r->Seen().size();
    Set(cfg::ParamNetSwap, swap);
    ASSERT_TRUE(Run("WaitSourceUnreachable"));
    EXPECT_EQ(log_->Count("os.WaitHostUnreachable(source,300)"), swap == "no" ? 1u : 0u);
    auto seen = r->Seen();
    std::vector<std::string> mine(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), "0 " + msg), 1) << Lines(mine);
    EXPECT_EQ(std::count(mine.begin(), mine.end(), "100 " + msg), 1) << Lines(mine);
  }
}

// The hand-over calls the target-switchover hook; without one it fails.
TEST_F(TargetRun, TransferHandsOverThroughTheHookAndFailsWithoutIt) {
  Connect("u-1");
  ASSERT_TRUE(Run("PHASE:SourceSwitchover(Transfer)"));
  EXPECT_EQ(log_->Names().back(), "orchestrator: TargetSwitchover");
  Connect("u-2");
  SetTargetSwitchoverHook(nullptr);
  EXPECT_FALSE(Try("PHASE:SourceSwitchover(Transfer)"));
  EXPECT_EQ(log_->Count("orchestrator: TargetSwitchover"), 0u);
}

// What the target's orchestrator asks of its executor; a take-over's move
// on to PostUpgrade waits until its caller is stopped where `hold` says
// so, as a service killed in the middle of its take-over.
class TakeOverExecutor final : public zelc::upgrade::zor::Executor {
 public:
  TakeOverExecutor(std::shared_ptr<testing::Log> log, bool hold) : log_(std::move(log)), hold_(hold) {}
  Status Deinitialize(const Context&) override { return Ok(); }
  Status Initialize(const Context&) override { return Ok(); }
  Status Resume(const Context&) override { return Ok(); }
  void Shutdown(const Context&) override {}
  Status Transition(const Context& ctx, const zelc::upgrade::datamodels::ZORState& s) override {
    log_->Add("executor: " + s.Name);
    if (hold_) {
      if (auto err = ctx.Sleep(std::chrono::minutes(10))) return Fail(*err);
      return Fail("the take-over was not stopped");
    }
    return Ok();
  }

 private:
  std::shared_ptr<testing::Log> log_;
  bool hold_;
};

// A target whose service stopped inside its part of the hand-over settles
// that part as it starts again, through its own orchestrator's start-up.
// Stopped once its orchestrator had taken over (the part's
// target-switchover step ran and completed the source's states here), the
// part reads completed to the source, which retires on that answer, and
// nothing runs it again. Stopped before, the part reads interrupted, the
// source's states stay as its copy had them, and the source's next request
// runs the part once. A copy from a source started again inside its
// switchover may show the switchover ended beside its replication states
// still running: that is no take-over of this target.
TEST_F(TargetRun, ARestartInsideTheHandOverSettlesIt) {
  namespace dm = zelc::upgrade::datamodels;
  namespace zor = zelc::upgrade::zor;
  namespace pg = zelc::upgrade::progress;
  struct Case {
    std::string name;
    std::string stopIn;  // where the service stops: a name in the log
    std::string answer;  // the part's progress as the source reads it after the restart
    // The source's states in its copy, key and progress (100: ended).
    std::vector<std::pair<std::string, int>> copy = {{"Switchover", 70}};
  };
  const std::string enableAll = "service.EnableAll(target," + Exclude(TargetKeptOnSwitchover()) + ")";
  const std::vector<std::pair<std::string, int>> fromRestartedSource = {
      {"FileReplicate", 0}, {"Prepare", 0}, {"Switchover", 100}};
  const std::vector<Case> cases = {
      {"stopped in the take-over", "executor: PostUpgrade", kTargetTransferCompleted},
      {"stopped before the take-over", enableAll, internal::adapter::kProgressInterrupted},
      {"stopped in its step, before the orchestrator took over", "hook: held",
       internal::adapter::kProgressInterrupted},
      {"the copy of a restarted source, stopped in the take-over", "executor: PostUpgrade", kTargetTransferCompleted,
       fromRestartedSource},
      {"the copy of a restarted source, stopped in its step", "hook: held", internal::adapter::kProgressInterrupted,
       fromRestartedSource},
  };
  testutil::TempDir markers;
  // The part's progress as the source reads it from this appliance's state.
  auto Part = [this] {
    return internal::adapter::getProcessProgress(Bound(), kPoolTarget, {kTargetTransfer}, {kTargetTransferCompleted});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target's copy of the upgrade as staging left it, then as the
    // source sends it inside its switchover.
    auto u = dm::NewUpgradeContext("u-" + std::to_string(&c - cases.data()), {}, "9.0.1");
    ASSERT_TRUE(ucp_->Save(Context(), u));
    u.StatusState = "SWITCHOVER";
    u.DesiredState = dm::StateByName("PostUpgrade");
    std::vector<pg::Status> copy;
    for (const auto& [key, progress] : c.copy) {
      pg::Status st;
      st.Key = key;
      st.StartTime = std::chrono::system_clock::now();
      st.Progress = progress;
      if (progress == 100) st.EndTime = st.StartTime;
      copy.push_back(st);
    }
    const auto states = static_cast<std::int64_t>(dm::States().size());
    u.SetCombinedStatus(pg::NewCombinedStatus(u.CombinedStatus.Key, states, copy));
    // Whether every state of the copy ended here, and how each stands.
    auto ended = [&] {
      return std::all_of(c.copy.begin(), c.copy.end(),
                         [&](const auto& st) { return ucp_->Get().Status(st.first).IsSuccessful(); });
    };
    auto standing = [&] {
      std::vector<std::string> out;
      for (const auto& st : c.copy) out.emplace_back(ucp_->Get().Status(st.first).TaskStatus());
      return out;
    };
    // The service as it starts: controller, orchestrator engine, Init.
    auto init = [&](bool hold) {
      zor::ResetOrchestratorForTest();
      auto e = NewOrchestratorEngine(c_);
      zor::StartupEnv env;
      env.Engine = [e] { return e; };
      env.DatabaseSize = [](const Context&) -> Result<std::int64_t> { return 0; };
      env.AutoCancelDisabled = [] { return true; };
      env.CancelMarker = markers.path().string() + "/cancel";
      env.ResumeMarker = markers.path().string() + "/zor-resume";
      env.Orchestrator.Engine = env.Engine;
      env.Orchestrator.CurrentVersion = [] { return std::string("9.0.1"); };
      env.Orchestrator.MakeExecutor = [log = log_, hold](const Context&, zor::Store,
                                                         zor::Executions) -> Result<std::shared_ptr<zor::Executor>> {
        return std::shared_ptr<zor::Executor>(std::make_shared<TakeOverExecutor>(log, hold));
      };
      return zor::Init(Context(), ucp_, {}, env);
    };
    Connect(u.UUID);
    ASSERT_TRUE(init(true));
    // As the part's reload of the copy the source sent with its request
    // leaves it.
    ASSERT_TRUE(ucp_->Save(Context(), u));
    if (c.stopIn == "hook: held") {
      SetTargetSwitchoverHook([log = log_](const Context& ctx) -> Status {
        log->Add("hook: held");
        if (auto err = ctx.Sleep(std::chrono::minutes(10))) return Fail(*err);
        return Fail("the step was not stopped");
      });
    }
    // The source's request runs the part; the service stops inside it.
    steps_->On("service.EnableAll", [hold = c.stopIn == enableAll](const Context& ctx) -> wf::ExecResult {
      if (!hold) return {};
      if (auto err = ctx.Sleep(std::chrono::minutes(10))) return {"", *err};
      return {"", Error("the step was not stopped")};
    });
    {
      auto [ctx, stop] = WithCancel(Context());
      std::thread request([&, ctx = ctx] { (void)c_->Execute(ctx, "", kTargetTransfer); });
      const bool reached = log_->WaitFor(c.stopIn);
      stop();
      request.join();
      ASSERT_TRUE(reached) << Lines(log_->Names());
    }
    EXPECT_EQ(ended(), c.answer == kTargetTransferCompleted);
    const std::vector<std::string> stopped = standing();
    c_.reset();
    steps_->On("service.EnableAll", Outcome(""));
    Start();
    ASSERT_TRUE(c_);
    ASSERT_TRUE(init(false));
    EXPECT_EQ(Part(), c.answer);
    if (c.answer == kTargetTransferCompleted) {
      EXPECT_EQ(log_->Count("executor: PostUpgrade"), 1u) << "nothing takes over again";
      // Its own WaitForSourceShutdown, applied again here, waits for the
      // source to leave: the source still reads its part as completed.
      Set(cfg::ParamNetSwap, "no");
      steps_->On("os.WaitHostUnreachable", [](const Context& ctx) -> wf::ExecResult {
        if (auto err = ctx.Sleep(std::chrono::minutes(10))) return {"", *err};
        return {};
      });
      auto [ctx, stop] = WithCancel(Context());
      std::thread wait([&, ctx = ctx] { (void)c_->Execute(ctx, "", "WaitSourceUnreachable"); });
      const bool waiting = log_->WaitFor("os.WaitHostUnreachable(source,300)");
      EXPECT_EQ(Part(), kTargetTransferCompleted);
      stop();
      wait.join();
      steps_->On("os.WaitHostUnreachable", Outcome(""));
      EXPECT_TRUE(waiting) << Lines(log_->Names());
      continue;
    }
    EXPECT_EQ(standing(), stopped) << "the source's states are left to the source";
    // The source's request again, as its settling of the hand-over sends it.
    log_->Clear();
    ASSERT_TRUE(source_->Controller().SendEvent(Context(), {.Op = "execute", .Peer = "target", .Pool = "",
                                                            .Label = kTargetTransfer, .Error = {}, .State = {}}));
    EXPECT_EQ(log_->Count("executor: PostUpgrade"), 1u) << Lines(log_->Names());
    EXPECT_EQ(Part(), kTargetTransferCompleted);
    EXPECT_TRUE(ended()) << Lines(standing());
  }
}

// The same stop over the copy of a source started again inside its
// switchover, with the service's own state executions and executor, as its
// start-up assembles them: the source acts on the part's progress as it
// reads it (on completed it retires and the upgrade is applied again here;
// else it sends its request again), and the upgrade must end UPGRADED with
// the source's states ended, none run here. Read as taken over, the apply
// would run the source's replication states in this target's pool.
TEST_F(TargetRun, AStopInTheTakeOverStepOverACopyOfARestartedSourceEndsTheUpgrade) {
  namespace dm = zelc::upgrade::datamodels;
  namespace zor = zelc::upgrade::zor;
  namespace pg = zelc::upgrade::progress;
  testutil::TempDir markers;
  auto init = [&] {
    zor::ResetOrchestratorForTest();
    std::shared_ptr<zor::UpgradeEngine> e = NewOrchestratorEngine(c_);
    zor::StartupEnv env;
    env.Engine = [e] { return e; };
    env.DatabaseSize = [](const Context&) -> Result<std::int64_t> { return 0; };
    env.AutoCancelDisabled = [] { return true; };
    env.CancelMarker = markers.path().string() + "/cancel";
    env.ResumeMarker = markers.path().string() + "/zor-resume";
    env.Orchestrator.Engine = env.Engine;
    env.Orchestrator.CurrentVersion = [] { return std::string("9.0.1"); };
    env.Orchestrator.MakeExecutor = [](const Context& ctx, zor::Store store,
                                       zor::Executions executions) -> Result<std::shared_ptr<zor::Executor>> {
      zor::ExecutorEnv x;
      x.CurrentVersion = [] { return std::string("9.0.1"); };
      x.AutoCancelDisabled = [] { return true; };
      x.CurrentPool = [] { return std::string(kPoolTarget); };
      return zor::NewDefaultExecutor(ctx, std::move(store), std::move(executions), std::move(x));
    };
    return zor::Init(Context(), ucp_, zor::stateexecutors::All(ucp_, env.Engine), env);
  };
  auto u = dm::NewUpgradeContext("u-restarted-source", {}, "9.0.1");
  ASSERT_TRUE(ucp_->Save(Context(), u));
  Connect(u.UUID);
  ASSERT_TRUE(init());
  // The copy: the re-run replication states still run, the switchover's
  // record shows it ended.
  u.StatusState = "SWITCHOVER";
  u.DesiredState = dm::StateByName("Switchover");
  std::vector<pg::Status> copy;
  for (const auto& [key, progress] : std::vector<std::pair<std::string, int>>{
           {"Initialize", 100}, {"Precheck", 100}, {"OvaDownload", 100}, {"Stage", 100}, {"Expand", 100},
           {"FileReplicate", 0}, {"Prepare", 0}, {"ScheduleWait", 100}, {"Switchover", 100}}) {
    pg::Status st;
    st.Key = key;
    st.StartTime = std::chrono::system_clock::now();
    st.Progress = progress;
    if (progress == 100) st.EndTime = st.StartTime;
    copy.push_back(st);
  }
  u.SetCombinedStatus(pg::NewCombinedStatus(u.CombinedStatus.Key, static_cast<std::int64_t>(dm::States().size()), copy));
  ASSERT_TRUE(ucp_->Save(Context(), u));
  // The part runs; the service stops in its take-over step.
  SetTargetSwitchoverHook([log = log_](const Context& ctx) -> Status {
    log->Add("hook: held");
    if (auto err = ctx.Sleep(std::chrono::minutes(10))) return Fail(*err);
    return Fail("the step was not stopped");
  });
  {
    auto [ctx, stop] = WithCancel(Context());
    std::thread request([&, ctx = ctx] { (void)c_->Execute(ctx, "", kTargetTransfer); });
    const bool reached = log_->WaitFor("hook: held");
    stop();
    request.join();
    ASSERT_TRUE(reached) << Lines(log_->Names());
  }
  c_.reset();
  Start();
  ASSERT_TRUE(c_);
  ASSERT_TRUE(init());
  const std::string part =
      internal::adapter::getProcessProgress(Bound(), kPoolTarget, {kTargetTransfer}, {kTargetTransferCompleted});
  EXPECT_EQ(part, internal::adapter::kProgressInterrupted);
  Set(cfg::ParamNetSwap, "no");
  auto ended = ucp_->Subscribe({.State = dm::StateByName("PostUpgrade"), .Status = std::string(pg::kSucceeded)});
  auto failed = ucp_->Subscribe({.State = std::nullopt, .Status = std::string(pg::kFailed)});
  log_->Clear();
  if (part == kTargetTransferCompleted) {
    auto o = zor::GetUpgradeOrchestrator();
    ASSERT_TRUE(o);
    EXPECT_TRUE((*o)->Apply(Context(), {}));
  } else {
    ASSERT_TRUE(source_->Controller().SendEvent(Context(), {.Op = "execute", .Peer = "target", .Pool = "",
                                                            .Label = kTargetTransfer, .Error = {}, .State = {}}));
  }
  std::optional<pg::Status> end, failure;
  {
    auto [bounded, cancel] = WithTimeout(Context(), testing::kEventTimeout);
    (void)Select(bounded, OnReceive(*ended, [&](std::optional<pg::Status> v) { end = std::move(v); }),
                 OnReceive(*failed, [&](std::optional<pg::Status> v) { failure = std::move(v); }));
    cancel();
  }
  ucp_->Unsubscribe(ended);
  ucp_->Unsubscribe(failed);
  EXPECT_FALSE(failure) << failure->Key << ": " << (failure->FailureError ? failure->FailureError->Text() : "");
  ASSERT_TRUE(end) << Lines(log_->Names());
  const dm::UpgradeContext c = ucp_->Get();
  for (const char* key : {"FileReplicate", "Prepare", "Switchover", "WaitForSourceShutdown", "TargetSwitchover",
                          "Contract", "PostUpgrade"}) {
    EXPECT_TRUE(c.Status(key).IsSuccessful()) << key << ": " << c.Status(key).TaskStatus();
  }
  EXPECT_EQ(log_->Count("os.WaitHostUnreachable(source,300)"), 1u) << Lines(log_->Names());
  EXPECT_EQ(log_->Count("fileRepl.TrackProgress"), 0u) << "no replication state runs here";
  // The orchestrator's executor ends with it.
  zor::ResetOrchestratorForTest();
}

// A peer that cannot be reached.
class Unreachable final : public workflow::controller::TransportHandler {
 public:
  Result<std::string> SendRequest(const Context&, const std::string&, const std::string&) override {
    return Fail("ssh: connect to host source port 22: No route to host");
  }
};

// The cancel asks the source to roll back where it still answers (also a
// source that never left the network: its hand-over failed, or this target
// stopped inside it), hands the identity back after a completed exchange,
// keeps the lock without link-local addresses and always ends with
// authorization on.
TEST_F(TargetRun, CancelTellsTheSourceWhereItAnswers) {
  struct Case {
    std::string name, revert, netSwap, swapFailed, linkLocal;
    std::string peer;  // where the cancel request goes; empty: none
    std::string sourceLeft = "";  // how the wait for the source to leave ended: "yes", "no" (failed), "" (never ran)
    bool answers = true;          // the source answers the request
  };
  const std::vector<Case> cases{
      {"after the exchange", "yes", "yes", "", "yes", "target"},
      {"exchange chosen, not made", "no", "yes", "no", "no", "source"},
      {"exchange reverted", "no", "yes", "yes", "", ""},
      // The exception: the source shut down for the take-over.
      {"source already gone", "no", "no", "", "", "", "yes"},
      // It still holds its identity: it restores its services and removes
      // this target's VM.
      {"source still reachable", "no", "no", "", "", "source", "no"},
      {"target stopped in the hand-over", "no", "no", "", "", "source"},
      {"source gone after all", "no", "no", "", "", "source", "no", false},
      // Neither variable written yet: both read "no"; the source never left.
      {"before the switchover", "", "", "", "", "source"},
  };
  const std::string request = "workflow.Execute({},sourceCancel,PHASE:Cancel(FromTarget))";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps_->On("net.RestoreInterfaces(target,disable)", Failure());
    steps_->On("os.WaitHostUnreachable(source,300)", c.sourceLeft == "no" ? Failure() : testing::Body{});
    Connect("u-" + c.name);
    Set(cfg::NetRevert.For("target"), c.revert);
    Set(cfg::ParamNetSwap, c.netSwap);
    Set(cfg::NetSwapFailed.For("target"), c.swapFailed);
    Set(cfg::ParamLinkLocal, c.linkLocal);
    if (!c.sourceLeft.empty()) {
      EXPECT_EQ(static_cast<bool>(Try("WaitSourceUnreachable")), c.sourceLeft == "yes");
    }
    auto reachable = c_->Base()->ExecuteTransport;
    if (!c.answers) {
      c_->Base()->ExecuteTransport = std::make_shared<workflow::controller::Transport>(
          workflow::controller::Transport{c_->Base().get(), std::make_shared<Unreachable>(), nullptr});
    }
    ASSERT_TRUE(c_->ExecuteCancel(Context()));
    c_->Base()->ExecuteTransport = reachable;
    EXPECT_EQ(c_->Pool(), kPoolTargetCancel);
    for (const char* peer : {"target", "source"}) {
      std::string step = request;
      step.replace(step.find("{}"), 2, peer);
      EXPECT_EQ(Completed(kPoolTargetCancel, step), c.peer == peer && c.answers) << step;
    }
    if (!c.peer.empty() && c.answers) { EXPECT_TRUE(log_->WaitFor("source: stub(PHASE:Cancel(FromTarget))")); }
    EXPECT_EQ(log_->Count("net.RestoreInterfaces(target,disable)"), c.revert == "yes" ? 1u : 0u)
        << "a failed restore does not stop the cancel";
    EXPECT_EQ(log_->Count("net.UnlockConfiguration"), c.linkLocal == "yes" ? 1u : 0u);
    auto names = Dropped(log_->Names(), {"source: stub(PHASE:Cancel(FromTarget))"});
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "quarnauth.EnableAuthorization");
  }
}

// Post-upgrade work never fails the upgrade: each failing step adds one
// warning and the segment runs to its end.
TEST_F(TargetRun, PostUpgradeFailuresAreWarnings) {
  const std::vector<std::string> warned{"patchRunner.Run(onsuccess)", "ssh.RestoreSSHDConfig", "service.Set(source,sshd)",
                                        "ssh.EnableSSHRC(true)", "applianceManagement.SetUpgradeCompleted", "kr.SetCeip",
                                        "applianceManagement.RecordUpgradeHistory", "vm.ShouldUpdateVMHostRules"};
  int n = 0;
  for (const auto& failing : warned) {
    SCOPED_TRACE(failing);
    // A failure of its own, so that no warning merges with an earlier one.
    steps_->On(failing, testing::FailureWith(util::message::Definition{failing, failing}.Err()));
    Connect("u-" + std::to_string(++n));
    auto before = Warnings().size();
    ASSERT_TRUE(Run("PHASE:PostUpgrade"));
    EXPECT_EQ(Warnings().size(), before + 1);
    EXPECT_EQ(log_->Names().back(), "telemetry.Send");
    steps_->On(failing, Outcome(""));
  }
}

// The old appliance's shutdown after an exchange: a failed request becomes
// the shutdown warning that names the VM as it was called before.
TEST_F(TargetRun, FailedShutdownOfTheOldApplianceNamesItsVm) {
  source_->Steps().On("stub(PHASE:PostUpgrade(ShutdownAppliance))", Failure());
  for (std::string vm : {"old-appliance", ""}) {
    SCOPED_TRACE("VM name " + vm);
    Connect("u-" + vm);
    Set(cfg::ParamNetSwap, "yes");
    Set(cfg::ParamSourceShutdown, "ON_SUCCESSFUL_UPGRADE");
    if (!vm.empty()) Set(cfg::VmVMOriginalName.For("source"), vm);
    auto before = Warnings().size();
    ASSERT_TRUE(Run("PHASE:PostUpgrade"));
    auto w = Warnings();
    ASSERT_EQ(w.size(), before + 1);
    EXPECT_EQ(w.back().Message.Id, "korvane.deployment.migration_upgrade.post_upgrade.source_shutdown.warning");
    ASSERT_TRUE(w.back().Resolution);
    EXPECT_EQ(w.back().Resolution->Id, "korvane.deployment.migration_upgrade.post_upgrade.source_shutdown.resolution");
    ASSERT_TRUE(w.back().Resolution->Params);
    ASSERT_EQ(w.back().Resolution->Params->size(), 1u) << "one resolution argument, also when empty";
    EXPECT_EQ(w.back().Resolution->Params->at("0").S, vm);
    EXPECT_EQ(log_->Count("os.WaitHostUnreachable(target,300)"), 1u) << "the wait still runs";
  }
}

}  // namespace
}  // namespace zelc::zor::upgrade::process

namespace zelc::zor::upgrade::process {
namespace {

// Both pools' telemetry steps build their record through the collector set
// at start-up and hand it to the sender.
TEST(TelemetryStep, SendsTheRecordOfTheCollectorSetWhenItRuns) {
  auto recording = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  auto sent = std::make_shared<std::vector<std::string>>();
  auto t = std::make_shared<internal::adapter::telemetryImpl>();
  t->send = [sent](const Context&, const internal::cfg::RawJSON& r) {
    sent->push_back(r.Text);
    return Ok();
  };
  a.Telemetry = t;
  ApplianceSteps local(a, *recording);
  Provider ucp = zelc::upgrade::dataproviders::NewUpgradeContextProvider(
      zelc::upgrade::dataproviders::NewInMemoryUpgradeContextProvider());
  SetTelemetryCollector([](const Context&, const zelc::upgrade::datamodels::UpgradeContext&) -> Result<internal::cfg::RawJSON> {
    return internal::cfg::RawJSON{R"({"@type":"korvane_rdu_platform_upgrade"})"};
  });
  for (auto* build : {&poolTarget, &poolSourceCancel}) {
    auto pool = (*build)(ucp, a, local);
    ASSERT_TRUE(pool) << pool.error().Text();
    const wf::Object* send = nullptr;
    for (const auto& [id, o] : pool->Index) {
      if (o->Name == "telemetry.Send") send = o.get();
    }
    ASSERT_NE(send, nullptr);
    auto r = send->SpecAs<wf::ActivitySpec>()->Execute.Call(Context());
    EXPECT_FALSE(r.Err);
  }
  SetTelemetryCollector(nullptr);
  EXPECT_EQ(*sent, (std::vector<std::string>(2, R"({"@type":"korvane_rdu_platform_upgrade"})")));
}

}  // namespace
}  // namespace zelc::zor::upgrade::process

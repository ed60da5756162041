#include "server/zor/upgrade/process/pools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/process/appliance_steps.h"
#include "server/zor/upgrade/process/replication_steps.h"
#include "server/zor/upgrade/controller.h"
#include "server/zor/upgrade/process/testing/golden_testing.h"
#include "server/zor/upgrade/process/testing/recording.h"
#include "server/zor/upgrade/process/testing/stub_peer.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::upgrade::process {
namespace {

namespace cfg = internal::cfg;
namespace engine = workflow::engine;
namespace wc = workflow::controller;
namespace dp = zelc::upgrade::dataproviders;
using testing::ExpectGolden;
using testing::Failure;
using testing::Lines;
using testing::Outcome;

std::vector<std::string> Outline(const wf::Pool& p) {
  std::vector<std::string> lines;
  testing::Outline(p.Head.get(), 0, &lines);
  return lines;
}

std::size_t TopLevel(const wf::Pool& p) {
  std::size_t n = 0;
  for (const wf::Object* o = p.Head.get(); o != nullptr; o = o->Seq()) ++n;
  return n;
}

// The two pools, built over recording steps without an engine.
TEST(SourcePoolShape, GoldenStepNamesIDsAndTags) {
  auto steps = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  auto source = poolSource(nullptr, a, *steps);
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_EQ(sourceObjects(nullptr, a, *steps).size(), 213u);
  EXPECT_EQ(TopLevel(*source), 213u) << "the pool ends with its own #end";
  ExpectGolden("source_pool.golden", Lines(Outline(*source)));

  auto cancel = poolSourceCancel(nullptr, a, *steps);
  ASSERT_TRUE(cancel) << cancel.error().Text();
  ExpectGolden("source_cancel_pool.golden", Lines(Outline(*cancel)));

  // Every label the other pools and the state executions run is there.
  for (const char* l : {"PHASE:Initialize", "PHASE:Precheck", "PHASE:DownloadOva", "PHASE:Stage", "PHASE:Expand",
                        "PHASE:FileReplication", "PHASE:DbReplication", "DbReplicationWait",
                        "FileReplicationComplete", "PHASE:ScheduleWait", "PHASE:SourceSwitchover",
                        "StopServicesBeforeSwitchover", "Transfer.Context", "Transfer", "NetConfig", "NetConfig.WaitAck",
                        "PHASE:PostUpgrade(ShutdownAppliance)", "ZorSupportBundle"}) {
    EXPECT_TRUE(source->Labels.count(l)) << l;
  }
  EXPECT_TRUE(cancel->Labels.count("PHASE:Cancel"));
  EXPECT_TRUE(cancel->Labels.count("PHASE:Cancel(FromTarget)"));
}

// A maker with nothing registered keeps the pool's shape; its steps fail.
TEST(SourcePoolShape, UnregisteredStepsKeepTheirNamesAndFail) {
  auto registry = NewStepRegistry();
  auto recording = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  auto real = poolSource(nullptr, a, *registry);
  auto fake = poolSource(nullptr, a, *recording);
  ASSERT_TRUE(real && fake);
  EXPECT_EQ(Outline(*real), Outline(*fake));

  bool called = false;
  registry->Add("net.GetInterfaces", [&called](const StepRequest& r) {
    called = true;
    return wf::Activity([](const Context&) { return wf::ExecResult{"registered", std::nullopt}; }, r.Name());
  });
  auto s = registry->Make({"net.", "GetInterfaces", {"source"}, {}});
  EXPECT_TRUE(called);
  EXPECT_EQ(s->Name, "net.GetInterfaces(source)");
  auto missing = registry->Make({"net.", "SetHostName", {"target"}, {}});
  EXPECT_EQ(missing->Name, "net.SetHostName(target)");
  wf::ExecResult r = missing->SpecAs<wf::ActivitySpec>()->Execute.Call(Context());
  EXPECT_TRUE(r.Err);
}

// ---- Runs of the pools over recording steps, with a stub target ----

const quarn::common::StandardErrorFields* Fields(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}

// The process log, kept for the test.
class Capture : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu);
    lines.emplace_back(e.message);
  }
  bool Has(const std::string& part) {
    std::lock_guard l(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

template <class T>
testing::Body Stores(cfg::Cfg<T> v, T value, std::string outcome = "") {
  return [v, value, outcome](const Context& ctx) -> wf::ExecResult {
    if (auto st = v.Store(ctx, value); !st) return {"", st.error()};
    return {outcome, std::nullopt};
  };
}

std::vector<std::string> Without(std::vector<std::string> names, const std::vector<std::string>& drop) {
  std::erase_if(names, [&](const std::string& n) { return std::find(drop.begin(), drop.end(), n) != drop.end(); });
  return names;
}

// Progress as the running state would see it: percent, message ID and
// text.
class Progresses : public ProgressReporter {
 public:
  Status UpdateProgress(const Context&, std::int64_t percent,
                        std::optional<quarn::bindings::LocalizableMessage> msg) override {
    std::string s = std::to_string(percent);
    if (msg) s += " " + msg->Id + ": " + msg->DefaultMessage;
    std::lock_guard l(mu_);
    seen_.push_back(s);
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

// The upgrade controller of the source appliance running "source" and
// "sourceCancel" over recording steps; its peer "target" is a stub engine
// reached through a loopback carrier. The execution is kept in the file
// store under the test root, so a second controller resumes it.
class SourceRun : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(loc_.status.has_value());
    ucp_ = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
    log_ = std::make_shared<testing::Log>();
    steps_ = std::make_shared<testing::RecordingSteps>(log_);
    swap_.Install(*steps_);
    target_ = std::make_unique<testing::StubPeer>("target", testing::TargetLabels(), log_);
    auto log = log_;
    SetCancelHook([log](const Context&) {
      log->Add("orchestrator: Cancel");
      return Ok();
    });
    Start();
  }
  void TearDown() override {
    SetCancelHook(nullptr);
    c_.reset();
    target_.reset();
    RootedTest::TearDown();
  }
  // A controller as the service creates it at start-up.
  void Start() {
    // Every step of both pools records, the appliance-local ones too.
    PoolBuilders pools;
    auto steps = steps_;
    pools.Source = [steps](Adapters a, const Provider& ucp) { return sourceObjects(ucp, a, *steps); };
    pools.SourceCancel = [steps](Adapters a, const Provider& ucp) { return sourceCancelObjects(ucp, a, *steps); };
    ControllerConfig config{.Pools = pools, .Guest = {}, .LogDir = Real("/var/log/zelc"), .Store = nullptr};
    auto c = createController(Context(), ucp_, std::move(config));
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
    // The loopback carrier replaces SSH and the guest channel.
    c_->SSH()->Stop();
    target_->Connect(*c_->Base());
  }
  Status Initialize(const std::string& id = "u-1") {
    if (auto s = c_->ResetEngine(Context(), id); !s) return s;
    return c_->Base()->SendEvent(Context(), {.Op = "connect", .Peer = "", .Pool = "source", .Label = "PHASE:Initialize"});
  }
  // Initialisation, and the target's engine joined to this execution as
  // the stage joins it; the log starts afresh.
  void InitializeWithTarget(const std::string& id = "u-1") {
    ASSERT_TRUE(Initialize(id));
    ASSERT_TRUE(c_->Base()->SendEvent(
        Context(), {.Op = "connect", .Peer = "target", .Pool = "target", .Label = "PHASE:Stage(ConnectTarget)"}));
    log_->Clear();
  }
  Status Try(const std::string& label) { return c_->Execute(Context(), "", label); }
  Status Run(const std::string& label) {
    Status s = c_->Execute(Context(), "", label);
    if (!s) ADD_FAILURE() << label << ": " << s.error().Text();
    return s;
  }
  // A label of this appliance run by the target, through the carrier.
  Status FromTarget(const std::string& label) {
    return target_->Controller().SendEvent(Context(), {.Op = "execute", .Peer = "source", .Pool = "", .Label = label});
  }
  Context Bound() const {
    return engine::WithExecCtx(Context(), engine::ExecuteContext{.Engine = c_->Base()->Engine, .State = {}, .Event = {}});
  }
  template <class T>
  void Set(const cfg::Cfg<T>& v, const T& value) {
    ASSERT_TRUE(v.Store(Bound(), value));
  }
  void Set(const cfg::Cfg<std::string>& v, const char* value) { Set(v, std::string(value)); }
  // The top-level step of that name, else the first in a branch.
  std::string ID(const std::string& pool, const std::string& name) const {
    std::string found;
    for (const auto& [id, o] : c_->Base()->Process.Pool(pool).Index) {
      if (o->Name != name) continue;
      if (id.find('[') == std::string::npos) return id;
      if (found.empty()) found = id;
    }
    if (!found.empty()) return found;
    ADD_FAILURE() << "no step " << name;
    return "";
  }
  // Names with the test root taken out of their paths.
  std::vector<std::string> Unrooted(std::vector<std::string> names) const {
    const std::string root = Real("/storage");
    for (auto& n : names) {
      for (std::size_t at; (at = n.find(root)) != std::string::npos;) n.replace(at, root.size(), "/storage");
    }
    return names;
  }
  bool Logged(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      if (!log_->WaitFor(n)) {
        ADD_FAILURE() << "never ran: " << n << "; ran:\n" << Lines(log_->Names());
        return false;
      }
    }
    return true;
  }

  static localization::testing::Bundles Texts() {
    auto b = localization::testing::FourLocales();
    for (const char* id : {"stage.ova_download", "stage.ova_processing", "stage.target_configuration", "stage.done"}) {
      b["en"] += std::string("korvane.deployment.migration_upgrade.") + id + ".progress_message = " + id + " {0}\n";
    }
    return b;
  }
  localization::testing::Localized loc_{Texts()};
  std::shared_ptr<dp::UpgradeContextProvider> ucp_;
  std::shared_ptr<testing::Log> log_;
  std::shared_ptr<testing::RecordingSteps> steps_;
  testing::FakeSwap swap_;
  std::unique_ptr<testing::StubPeer> target_;
  std::shared_ptr<Controller> c_;
};

const std::string kDisableAll = "service.DisableAll(source,EXCLUDE:zelc,tarvik-zpostgres,envoy,envoy-sidecar,"
                                "envoy-system-proxy,tarvik-kmon,edgeproxy)";

// Initialisation, prechecks and the image download, by where the scripts
// and the image come from.
TEST_F(SourceRun, PreparationFollowsTheImageAndTheScriptsRepository) {
  struct Case {
    std::string name;
    std::map<std::string, testing::Body> scripts;
  };
  const std::vector<Case> cases{
      {"prepare_iso_custom_repo",
       {{"upgradeRepo.IsCustomScriptRepoSet", Outcome("yes")},
        {"deployment.SetCustomFileLocation", Stores(cfg::DeploymentIsoWrappingOva, std::string("yes"))},
        {"operator.IsOperatorStaged", Outcome("no")}}},
      {"prepare_ova_depot",
       {{"upgradeRepo.IsCustomScriptRepoSet", Outcome("no")},
        {"fss.Enabled(KORVANE_PRELD_INTEGRATION)", Outcome("yes")},
        {"operator.IsOperatorStaged", Outcome("yes")}}},
      {"switch off",
       {{"upgradeRepo.IsCustomScriptRepoSet", Outcome("no")},
        {"fss.Enabled(KORVANE_PRELD_INTEGRATION)", Outcome("no")},
        {"operator.IsOperatorStaged", Outcome("no")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    for (const auto& [name, body] : c.scripts) steps_->On(name, body);
    ASSERT_TRUE(Initialize());
    ASSERT_TRUE(Run("PHASE:Precheck"));
    ASSERT_TRUE(Run("PHASE:DownloadOva"));
    if (c.name != "switch off") {
      ExpectGolden(c.name + ".golden", Lines(log_->Names()));
      continue;
    }
    // Neither a scripts repository nor the depot: straight on to the patch
    // runner.
    auto from = log_->From("upgradeRepo.IsCustomScriptRepoSet");
    ASSERT_GE(from.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(from.begin(), from.begin() + 3),
              (std::vector<std::string>{"upgradeRepo.IsCustomScriptRepoSet", "fss.Enabled(KORVANE_PRELD_INTEGRATION)",
                                        "patchRunner.SetUpgradeSpec"}));
  }
}

// The stage again after it passed: the target is neither deployed, powered
// on nor configured a second time; an error of the lookup deploys nothing.
TEST_F(SourceRun, StageRunAgainDoesNotDeployOrPowerOnTwice) {
  steps_->On("vm.Exists(target)", testing::InTurn({Outcome("no"), Outcome("yes")}));
  ASSERT_TRUE(Initialize());
  ASSERT_TRUE(Run("PHASE:Stage"));
  log_->Add("--- PHASE:Stage again");
  ASSERT_TRUE(Run("PHASE:Stage"));
  ExpectGolden("stage_twice.golden", Lines(Unrooted(log_->Names())));
  EXPECT_EQ(log_->Count("vm.Deploy(target)"), 1u);
  EXPECT_EQ(log_->Count("vm.PowerOn(target)"), 1u);
  auto stage = log_->From("zor.InitParam(Param:NetSwap)");
  EXPECT_EQ(std::count(stage.begin(), stage.end(), "net.SetUpgradeSpec"), 1);

  log_->Clear();
  steps_->On("vm.Exists(target)", Failure());
  ASSERT_TRUE(Initialize());
  EXPECT_FALSE(Try("PHASE:Stage"));
  EXPECT_EQ(log_->Names().back(), "vm.Exists(target)") << "the phase stops at the lookup";
  EXPECT_EQ(log_->Count("vm.Deploy(target)"), 0u);
}

// The target's set-up: whatever failed there, the user reads that the
// target cannot be reached, and the log keeps the real cause.
TEST_F(SourceRun, SetupTargetFailureReadsAsConnectionErrorAndLogsTheCause) {
  auto cap = std::make_shared<Capture>();
  cap->level = pkg::logger::Level::Trace;
  logger::SetProcessLoggerForTest(logger::Logger(cap));
  target_->Steps().On("stub(PHASE:Stage(SetupTarget))", testing::FailureWith(Error("disk of the target is full")));
  ASSERT_TRUE(Initialize());
  Status s = Try("PHASE:Stage");
  logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
  ASSERT_FALSE(s);
  const auto* f = Fields(s.error());
  ASSERT_NE(f, nullptr) << s.error().Text();
  ASSERT_EQ(f->Messages.size(), 2u);
  EXPECT_EQ(f->Messages[0].Id, "korvane.deployment.migration_upgrade.target.connection.error");
  EXPECT_EQ(f->Messages[1].Id, "korvane.deployment.migration_upgrade.target.connection.resolution");
  EXPECT_TRUE(cap->Has("disk of the target is full")) << "the cause is in the log";
  EXPECT_TRUE(cap->Has("workflow.Execute(target,PHASE:Stage(SetupTarget))"));
}

// Logical replication publishes and subscribes; streaming leaves the
// target a standby: neither publication nor slot.
TEST_F(SourceRun, ReplicationLogicalOrStreaming) {
  // Lines of parallel flows, whose place among the others is not fixed.
  const std::vector<std::string> parallel{"fileRepl.Run", "target: stub(PHASE:DbReplication(Backup))",
                                          "target: stub(PHASE:DbReplication(Logical))",
                                          "fileRepl.Copy(target,dbRepl.PGPassPath)", "fileRepl.Copy(target,dbRepl.ZPostgresSSLPath)",
                                          "fileRepl.Copy(target,dbRepl.ZELCDBPath)"};
  steps_->On("dbRepl.IsBackupRunning", Outcome("no"));
  for (std::string kind : {"logical", "streaming"}) {
    SCOPED_TRACE(kind);
    log_->Clear();
    steps_->On("dbRepl.IsLogical", Stores(cfg::DbReplLogicalReplicationEnabled, std::string(kind == "logical" ? "yes" : "no")));
    InitializeWithTarget();
    ASSERT_TRUE(Run("PHASE:FileReplication"));
    ASSERT_TRUE(Run("PHASE:DbReplication"));
    ASSERT_TRUE(Run("DbReplicationWait"));
    ASSERT_TRUE(Run("FileReplicationComplete"));
    ASSERT_TRUE(Logged({"fileRepl.Run", "target: stub(PHASE:DbReplication(Backup))"}));
    if (kind == "logical") { ASSERT_TRUE(Logged({"target: stub(PHASE:DbReplication(Logical))"})); }
    ExpectGolden("replication_" + kind + ".golden", Lines(Without(log_->Names(), parallel)));
  }
  EXPECT_EQ(log_->Count("dbRepl.CreatePublication(rdu_publication)"), 0u);
  EXPECT_EQ(log_->Count("dbRepl.CreateReplicationSlot(rdu_subscription)"), 0u);
}

// The three files the target's copy needs go to it at once, each over its
// own connection, after the source admits the target and before the copy
// starts: not one handshake after another on the way to the base copy.
TEST_F(SourceRun, PreparationSendsTheCopysFilesAtOnce) {
  const std::vector<std::string> copies{"fileRepl.Copy(target,dbRepl.PGPassPath)", "fileRepl.Copy(target,dbRepl.ZPostgresSSLPath)",
                                        "fileRepl.Copy(target,dbRepl.ZELCDBPath)"};
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, ended = 0, endedAtIsLogical = -1;
  bool alone = false;  // a copy found the others would never come
  steps_->On("fileRepl.Copy", [&](const Context&) -> wf::ExecResult {
    std::unique_lock l(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    // Run in turn, the others start only after this one: bounded, with
    // room for a loaded machine's engine to start all three.
    if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return alone || most == static_cast<int>(copies.size()); })) {
      alone = true;
      cv.notify_all();
    }
    --running;
    ++ended;
    return {};
  });
  steps_->On("dbRepl.IsBackupRunning", Outcome("no"));
  steps_->On("dbRepl.IsLogical", [&](const Context& ctx) -> wf::ExecResult {
    {
      std::lock_guard l(mu);
      endedAtIsLogical = ended;
    }
    if (auto st = cfg::DbReplLogicalReplicationEnabled.Store(ctx, std::string("no")); !st) return {"", st.error()};
    return {};
  });
  InitializeWithTarget();
  ASSERT_TRUE(Run("PHASE:DbReplication"));
  ASSERT_TRUE(Logged({"target: stub(PHASE:DbReplication(Backup))"}));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(most, 3) << "the copies ran one after another";
    EXPECT_EQ(endedAtIsLogical, 3) << "the preparation went on before every copy had ended";
  }
  const auto names = log_->Names();
  auto at = [&](const std::string& name) {
    return std::find_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(name); }) - names.begin();
  };
  const auto firewall = at("os.AppendFirewallRulesIfMissing"), isLogical = at("dbRepl.IsLogical"),
             backup = at("target: stub(PHASE:DbReplication(Backup))");
  ASSERT_LT(firewall, static_cast<std::ptrdiff_t>(names.size())) << Lines(names);
  for (const auto& c : copies) {
    SCOPED_TRACE(c);
    EXPECT_EQ(log_->Count(c), 1u);
    EXPECT_GT(at(c), firewall) << Lines(names);
    EXPECT_LT(at(c), isLogical) << Lines(names);
  }
  EXPECT_LT(isLogical, backup) << Lines(names);
}

// "Transfer" by the network swap and the shutdown policy.
TEST_F(SourceRun, TransferByNetworkSwapAndShutdownPolicy) {
  struct Case {
    std::string name, netSwap, shutdown;
    bool shutdownFails;
    std::vector<std::string> want, retire;
    std::string revert;
  };
  // The upgrade context went to the target beside the replication's
  // waits ("Transfer.Context"): the hand-over's request comes first.
  const std::string transfer = "target: stub(PHASE:SourceSwitchover(Transfer))";
  const std::string unmount = "os.UnmountFileSystems(os.FileSystem.NetShares,netShares)";
  const std::vector<Case> cases{
      {"no swap, shut down during the upgrade", "no", "DURING_UPGRADE", false,
       {transfer, unmount, "net.ShutdownInterfaces", kDisableAll, "os.Shutdown"},
       {"net.ShutdownInterfaces", kDisableAll, "os.Shutdown"}, "yes"},
      {"a failed shutdown is a warning", "no", "DURING_UPGRADE", true,
       {transfer, unmount, "net.ShutdownInterfaces", kDisableAll, "os.Shutdown"},
       {"net.ShutdownInterfaces", kDisableAll, "os.Shutdown"}, "yes"},
      {"no swap, another policy", "no", "AFTER_UPGRADE", false,
       {transfer, unmount, "net.ShutdownInterfaces", kDisableAll}, {"net.ShutdownInterfaces"}, "yes"},
      {"swap", "yes", "DURING_UPGRADE", false, {transfer, kDisableAll}, {}, "no"},
  };
  auto warnings = [this] {
    return ucp_->Get().Notifications.value_or(quarnapi::notifications::Notifications{}).Warnings.value_or(
        std::vector<quarnapi::notifications::Notification>{}).size();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = warnings();
    steps_->On("os.Shutdown", c.shutdownFails ? testing::FailureWith(internal::adapter::GeneralError()) : Outcome(""));
    auto runFresh = [&](const std::string& label) {
      InitializeWithTarget();
      Set(cfg::ParamNetSwap, c.netSwap.c_str());
      Set(cfg::ParamSourceShutdown, c.shutdown.c_str());
      return Run(label);
    };
    ASSERT_TRUE(runFresh("Transfer"));
    EXPECT_EQ(log_->Names(), c.want);
    EXPECT_EQ(*cfg::NetRevert.For("source").Load(Bound()), c.revert);
    EXPECT_EQ(warnings() - before, c.shutdownFails ? 1u : 0u);

    // The retirement of a source started again after the take-over: the
    // same end, and the identity recorded as given up, so that a service
    // stopped once its interfaces are down retires again without the
    // target, which it can no longer reach.
    ASSERT_TRUE(runFresh("Transfer.Retire"));
    EXPECT_EQ(log_->Names(), c.retire);
    EXPECT_EQ(*cfg::NetRevert.For("source").Load(Bound()), c.revert);
  }
}

// "Transfer.Context": the copy of the upgrade context that the switchover
// runs beside the replication's last waits, and nothing else.
TEST_F(SourceRun, TransferContextCopiesTheUpgradeContextAlone) {
  InitializeWithTarget();
  ASSERT_TRUE(Run("Transfer.Context"));
  EXPECT_EQ(log_->Names(), std::vector<std::string>{"fileRepl.Copy(target,fileRepl.ZorJsonFilePath)"});
}

// "Transfer.Failed": the hand-over failed on both appliances while the
// source holds its identity. Its services run again, the maintenance
// override ends, authorization is on and the shell back where the
// switchover changed it; a failing undo does not stop the ones after it.
TEST_F(SourceRun, AFailedHandOverStartsTheSourcesServicesAgain) {
  struct Case {
    std::string name;
    bool shellChanged, maintenance, startFails;
    std::vector<std::string> want;
  };
  const std::string start = "service.StartAll(source)", auth = "quarnauth.EnableAuthorization",
                    shell = "os.SetShell(os.Shell.Original)", probe = "envoy.MaintenanceAvailable(source)";
  const std::vector<Case> cases{
      {"after the whole switchover", true, true, false,
       {probe, "envoy.DisableOverride", "service.SendSIGHUP(edgeproxy)", start, auth, shell}},
      {"no maintenance page, shell untouched", false, false, false, {probe, start, auth}},
      {"the services fail to start, twice", true, false, true, {probe, start, start, auth, shell}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitializeWithTarget(c.name);
    steps_->On(probe, Outcome(c.maintenance ? "yes" : "no"));
    steps_->On(start, c.startFails ? testing::FailureWith(internal::adapter::GeneralError()) : Outcome(""));
    if (c.shellChanged) { ASSERT_TRUE(Run("PHASE:SourceSwitchover")); }
    log_->Clear();
    ASSERT_TRUE(Run("Transfer.Failed"));
    EXPECT_EQ(log_->Names(), c.want);
  }
}

// "NetConfig" started by the target before "Transfer" disabled the
// services waits; then the swap completes once the target acknowledges it.
TEST_F(SourceRun, NetConfigStartedEarlyWaitsForTheServicesThenSwaps) {
  InitializeWithTarget();
  Set(cfg::ParamNetSwap, "yes");
  engine::testing::Recorder rec(*c_->Base()->Engine);
  ASSERT_TRUE(FromTarget("NetConfig"));
  ASSERT_TRUE(rec.WaitFor(ID("source", "workflow.WaitFor(source,service.DisableAll,COMPLETE,ERROR)"), wf::RUN));
  EXPECT_EQ(log_->Count("os.UnmountFileSystems(os.FileSystem.NetShares,netShares)"), 0u);
  ASSERT_TRUE(Run("Transfer"));
  ASSERT_TRUE(swap_.WaitReady());
  ASSERT_TRUE(FromTarget("NetConfig.WaitAck"));
  EXPECT_EQ(*cfg::NetSwapComplete.Load(engine::WithExecCtx(
                Context(), engine::ExecuteContext{.Engine = target_->Engine(), .State = {}, .Event = {}})),
            "yes")
      << "the answer carries the swap's result to the target";
  ASSERT_TRUE(rec.WaitFor(ID("source", "SetValue(source:net.Revert,yes)"), wf::COMPLETE));
  const std::vector<std::string> split{"os.UpdateGuestInfo", "net.Notify(target,first)"};
  EXPECT_EQ(Without(log_->Names(), split),
            (std::vector<std::string>{"target: stub(PHASE:SourceSwitchover(Transfer))", kDisableAll,
                                      "os.UnmountFileSystems(os.FileSystem.NetShares,netShares)", "netSwap.Start",
                                      "net.SetInterfaces(target,first)", "net.SetHostName(target)",
                                      "ssh.SetHostKeys(target)", "ssh.SetKnownHosts(source)", "netSwap.Complete",
                                      "netSwap.WaitAck", "net.NotifyStop(target)"}));
  EXPECT_EQ(*cfg::NetRevert.For("source").Load(Bound()), "yes");
}

// A failed swap undoes what was changed, from the failed change back.
TEST_F(SourceRun, NetConfigRevertsFromTheFailedChange) {
  struct Case {
    std::string name;
    std::string failing;  // empty: no acknowledgement comes
    std::string autoCancel;
    std::vector<std::string> want;
  };
  const std::vector<std::string> revertAll{"net.NotifyStop(target)", "ssh.SetKnownHosts(target)", "ssh.SetHostKeys(source)",
                                           "net.SetHostName(source)", "net.RestoreInterfaces(source,all)",
                                           "net.NotifyStop(source)", "netSwap.Failed"};
  std::vector<std::string> timeout{"netSwap.Start",           "net.SetInterfaces(target,first)",
                                   "net.SetHostName(target)", "ssh.SetHostKeys(target)",
                                   "ssh.SetKnownHosts(source)", "netSwap.Complete"};
  timeout.insert(timeout.end(), revertAll.begin(), revertAll.end());
  std::vector<std::string> cancelled = timeout;
  cancelled.pop_back();
  const std::vector<Case> cases{
      {"no acknowledgement in 180 s", "", "no", timeout},
      {"the host name fails", "net.SetHostName(target)", "no",
       {"netSwap.Start", "net.SetInterfaces(target,first)", "net.SetHostName(target)", "net.SetHostName(source)",
        "net.RestoreInterfaces(source,all)", "net.NotifyStop(source)", "netSwap.Failed"}},
      {"the start fails", "netSwap.Start", "yes", {"netSwap.Start", "netSwap.Failed"}},
      // The undo runs, then the source's own cancel starts.
      {"the host name fails, automatic cancel", "net.SetHostName(target)", "yes",
       {"netSwap.Start", "net.SetInterfaces(target,first)", "net.SetHostName(target)", "net.SetHostName(source)",
        "net.RestoreInterfaces(source,all)", "net.NotifyStop(source)"}},
  };
  const std::vector<std::string> parallel{"os.UpdateGuestInfo", "net.Notify(target,first)", "net.Notify(source,all)",
                                          "zor.UpdateTargetError", "orchestrator: Cancel"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitializeWithTarget();
    // Start again on a fresh service instance: the swap's wait lives in memory.
    swap_.Install(*steps_);
    if (!c.failing.empty()) steps_->On(c.failing, Failure());
    Set(cfg::ParamNetSwap, "yes");
    Set(cfg::ParamAutoCancel, c.autoCancel.c_str());
    ASSERT_TRUE(Run("Transfer"));
    log_->Clear();
    ASSERT_TRUE(FromTarget("NetConfig"));
    if (c.failing.empty()) {
      ASSERT_TRUE(swap_.WaitReady());
      swap_.Advance(std::chrono::seconds(180));
    }
    bool cancels = c.autoCancel == "yes" && c.failing != "netSwap.Start";
    ASSERT_TRUE(Logged({cancels ? "orchestrator: Cancel" : "netSwap.Failed"}));
    if (c.failing != "netSwap.Start") { ASSERT_TRUE(Logged({"os.UpdateGuestInfo", "net.Notify(source,all)"})); }
    auto ran = Without(log_->Names(), parallel);
    if (cancels) ran = Without(ran, {"netSwap.Failed"});
    std::vector<std::string> want{"os.UnmountFileSystems(os.FileSystem.NetShares,netShares)"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(ran, want);
    EXPECT_EQ(log_->Count("orchestrator: Cancel"), cancels ? 1u : 0u);
    EXPECT_FALSE(cfg::ZorTargetError.Load(Bound())->empty()) << "the target reads the failure";
    EXPECT_EQ(*cfg::NetRevert.For("source").Load(Bound()), "no");
    if (c.failing.empty() && !cancels) {
      // Too late: the wait is closed.
      ASSERT_TRUE(FromTarget("NetConfig.WaitAck"));
      EXPECT_EQ(*cfg::NetSwapComplete.Load(Bound()), "no");
    }
    if (!c.failing.empty()) steps_->On(c.failing, Outcome(""));
  }
}

// The rollback undoes only what the forward pool did, by its recorded
// events and variables.
TEST_F(SourceRun, CancelUndoesWhatTheSourcePoolDid) {
  struct Case {
    std::string name;
    std::vector<std::string> cancelMethod;
    std::vector<std::string> before;  // phases of "source" run first
    bool isoLocal;
  };
  const std::vector<Case> cases{
      // The bundle, the VM and the file steps still run.
      {"cancel_without_cleanup", {"KEEP"}, {"StopServicesBeforeSwitchover", "PHASE:Expand"}, false},
      // No service was stopped: none is enabled or started; the user's
      // own ISO file stays.
      {"cancel_cleanup_services_untouched", {"CLEAN_UP"}, {"PHASE:Expand"}, true},
      {"cancel_cleanup_after_switchover", {"CLEAN_UP"}, {"StopServicesBeforeSwitchover", "PHASE:Expand"}, false},
  };
  steps_->On("vm.StartProgram(target,SupportBundle:Cmd)", Outcome("yes"));
  steps_->On("envoy.MaintenanceAvailable(source)", Outcome("yes"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitializeWithTarget(c.name);  // an upgrade of its own: no events of the others
    for (const auto& phase : c.before) ASSERT_TRUE(Run(phase));
    Set(cfg::ParamCancelMethod, c.cancelMethod);
    Set(cfg::SupportBundleCollect, "yes");
    Set(cfg::VmDestroy.For("target"), "no");
    Set(cfg::DeploymentIsoWrappingOva, c.isoLocal ? "yes" : "no");
    cfg::File image;
    image.Path = "images/appliance.iso";
    image.LocalPath = "/storage/images/appliance.iso";
    if (c.isoLocal) image.RemotePath = "file:///storage/images/appliance.iso";
    Set(c.isoLocal ? cfg::DeploymentIsoFile : cfg::DeploymentFile, image);
    log_->Clear();
    ASSERT_TRUE(c_->ExecuteCancel(Context()));
    ExpectGolden(c.name + ".golden", Lines(Without(log_->Names(), {"os.UpdateGuestInfo", "net.Notify(source,all)"})));
    EXPECT_EQ(log_->Count("vm.StartProgram(target,SupportBundle:Cmd)"), 1u) << "one bundle at most";
    EXPECT_EQ(log_->Names().back(), "telemetry.Send");
  }
}

// Progress as the log's own lines, so its place among the steps shows.
class LoggedProgress : public ProgressReporter {
 public:
  explicit LoggedProgress(std::shared_ptr<testing::Log> log) : log_(std::move(log)) {}
  Status UpdateProgress(const Context&, std::int64_t percent,
                        std::optional<quarn::bindings::LocalizableMessage> msg) override {
    log_->Add("progress " + std::to_string(percent) + (msg ? " " + msg->Id : ""));
    return Ok();
  }

 private:
  std::shared_ptr<testing::Log> log_;
};

// The upgrade keys leave root's authorized keys on every cancel, also when
// the target VM stays; the target's deletion shows its progress as it
// begins, before the keys go.
TEST_F(SourceRun, CancelRemovesTheUpgradeKeysAndDeletesTheTargetWhenAsked) {
  const std::string deleting =
      "progress 50 korvane.deployment.migration_upgrade.cancel.delete_deployed_target_machine.progress_message";
  const std::string keys = "ssh.RemoveAuthorizedKeys(source,target)";
  struct Case {
    const char* destroy;
    std::vector<std::string> want;  // the lines from the keys' removal (or the progress before it) on
  } cases[] = {
      {"yes", {deleting, keys, "vm.Destroy(target)", "ssh.RestoreSSHDConfig"}},
      {"no", {keys, "ssh.RestoreSSHDConfig"}},
  };
  steps_->On(keys, Failure());  // ignored: the cancel goes on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destroy);
    InitializeWithTarget(std::string("keys-") + c.destroy);
    c_->SetReporter(std::make_shared<LoggedProgress>(log_));
    Set(cfg::VmDestroy.For("target"), c.destroy);
    log_->Clear();
    ASSERT_TRUE(c_->ExecuteCancel(Context()));
    auto from = log_->From(c.want.front());
    ASSERT_GE(from.size(), c.want.size()) << Lines(log_->Names());
    from.resize(c.want.size());
    EXPECT_EQ(from, c.want) << Lines(log_->Names());
    EXPECT_EQ(log_->Count(keys), 1u);
    EXPECT_EQ(log_->Count(deleting), c.want.front() == deleting ? 1u : 0u);
  }
}

// The authorization relaxed for the cancel is made strict again once the
// source's services run: by the clean-up after it restarted them, or at
// the end when none was ever stopped. Stopped and not restarted, they
// leave it relaxed.
TEST_F(SourceRun, CancelEndsWithTheAuthorizationTheServicesAllow) {
  const std::string enable = "quarnauth.EnableAuthorization";
  struct Case {
    std::string name;
    std::vector<std::string> cancelMethod;
    bool stopped;      // the source pool stopped the services
    std::size_t want;  // EnableAuthorization runs
    bool last;         // it is the last step before the telemetry
  } cases[] = {
      {"cleanup_nothing_stopped", {"CLEAN_UP"}, false, 1, true},
      {"cleanup_restarted", {"CLEAN_UP"}, true, 1, false},
      {"no_cleanup_nothing_stopped", {}, false, 1, true},
      {"no_cleanup_stopped", {}, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitializeWithTarget(c.name);
    if (c.stopped) { ASSERT_TRUE(Run("StopServicesBeforeSwitchover")); }
    Set(cfg::ParamCancelMethod, c.cancelMethod);
    log_->Clear();
    ASSERT_TRUE(c_->ExecuteCancel(Context()));
    auto names = log_->Names();
    EXPECT_EQ(log_->Count(enable), c.want) << Lines(names);
    EXPECT_EQ(log_->Count("quarnauth.DisableAuthorization"), 1u);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.back(), "telemetry.Send");
    EXPECT_EQ(names[names.size() - 2] == enable, c.last) << Lines(names);
    if (c.stopped && c.want > 0) {
      EXPECT_LT(std::find(names.begin(), names.end(), "service.StartAll(source)") - names.begin(),
                std::find(names.begin(), names.end(), enable) - names.begin())
          << "strict only once the services run again";
    }
  }
}

// The target's request to cancel is answered at once; a cancel of the
// source that cannot start (one already runs) is only logged, and leaves
// the upgrade no warning.
TEST_F(SourceRun, CancelFromTheTargetIgnoresACancelThatCannotStart) {
  InitializeWithTarget();
  auto log = log_;
  SetCancelHook([log](const Context&) -> Status {
    log->Add("orchestrator: Cancel");
    return Fail("a cancel is already running");
  });
  auto warnings = [this] {
    auto n = ucp_->Get().Notifications;
    return n && n->Warnings ? n->Warnings->size() : 0;
  };
  const std::size_t before = warnings();
  const auto& pool = c_->Base()->Process.Pool(kPoolSourceCancel);
  const wf::Object* end = pool.Labels.at("PHASE:Cancel(FromTarget)").get();
  while (end != nullptr && end->Name != "#end") end = end->Seq();
  ASSERT_NE(end, nullptr);
  engine::testing::Recorder rec(*c_->Base()->Engine);
  // As the target's cancel asks for it.
  Status asked = target_->Controller().SendEvent(
      Context(), {.Op = "execute", .Peer = "source", .Pool = kPoolSourceCancel, .Label = "PHASE:Cancel(FromTarget)"});
  ASSERT_TRUE(asked) << asked.error().Text();
  ASSERT_TRUE(rec.WaitFor(end->ID, wf::STOP)) << Lines(log_->Names());
  EXPECT_EQ(log_->Count("orchestrator: Cancel"), 1u);
  EXPECT_EQ(log_->Count("zor.UpdateTargetError"), 1u);
  EXPECT_EQ(warnings(), before);
}

// A cancel stopped after the revert hook and resumed by a new service
// instance does not run the hook again.
TEST_F(SourceRun, RevertHookRunsOnceAcrossAKilledCancel) {
  InitializeWithTarget();
  ASSERT_TRUE(Run("PHASE:Expand"));
  Set(cfg::ParamCancelMethod, std::vector<std::string>{"CLEAN_UP"});
  steps_->On("telemetry.Send", testing::InTurn({Failure(), Outcome("")}));
  EXPECT_FALSE(c_->ExecuteCancel(Context()));
  EXPECT_EQ(log_->Count("patchRunner.Run(revert)"), 1u);
  // The service goes away with the cancel in the cancel pool, and comes back.
  c_.reset();
  Start();
  EXPECT_EQ(c_->Pool(), kPoolSourceCancel);
  ASSERT_TRUE(c_->ExecuteCancel(Context()));
  EXPECT_EQ(log_->Count("patchRunner.Run(revert)"), 1u);
  EXPECT_EQ(log_->Count("telemetry.Send"), 2u);
}

// Progress messages read their variables when they are reported.
TEST_F(SourceRun, ProgressArgumentsAreReadWhenReported) {
  auto r = std::make_shared<Progresses>();
  c_->SetReporter(r);
  ASSERT_TRUE(Initialize());
  cfg::Repository repo;
  repo.URL = "https://depot.example/base/";
  Set(cfg::DeploymentRepository, repo);
  cfg::File ova;
  ova.Path = "/ova/one.ova";
  Set(cfg::DeploymentFile, ova);
  ASSERT_TRUE(Run("PHASE:DownloadOva"));
  ova.Path = "ova/two.ova";
  Set(cfg::DeploymentFile, ova);
  ASSERT_TRUE(Run("PHASE:DownloadOva"));
  const std::string download =
      "25 korvane.deployment.migration_upgrade.stage.ova_download.progress_message: stage.ova_download ";
  auto seen = r->Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), download + "https://depot.example/base/ova/one.ova"), 1) << Lines(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), download + "https://depot.example/base/ova/two.ova"), 1);

  // The address the stage itself stores is the one the message shows.
  auto address = [](std::string ip) {
    return cfg::RawJSON{R"({"family":"inet","address":")" + ip + R"(","prefix":24,"type":"Static"})"};
  };
  steps_->On("net.SetUpgradeSpec", [address](const Context& ctx) -> wf::ExecResult {
    if (auto st = workflow::engine::StoreEnv(ctx, "target:net.Address", address("10.0.0.7")); !st) return {"", st.error()};
    return {};
  });
  ASSERT_TRUE(Run("PHASE:Stage"));
  seen = r->Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(),
                       "70 korvane.deployment.migration_upgrade.stage.target_configuration.progress_message: "
                       "stage.target_configuration 10.0.0.7"),
            1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(),
                       "100 korvane.deployment.migration_upgrade.stage.done.progress_message: stage.done 10.0.0.7"),
            1);
}

}  // namespace
}  // namespace zelc::zor::upgrade::process

namespace zelc::zor::upgrade::process {
namespace {

// The appliance-local adapters make their steps; the pools keep their
// shape, and every other step still comes from the next maker.
TEST(SourcePoolShape, ApplianceStepsComeFromTheAdapters) {
  auto recording = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  ApplianceSteps local(a, *recording);
  EXPECT_TRUE(local.Makes("net.GetInterfaces"));
  EXPECT_TRUE(local.Makes("service(sshd).AllowRunning"));
  EXPECT_TRUE(local.Makes("vm.PowerOn"));
  EXPECT_TRUE(local.Makes("deployment.VerifyOvaSignature"));
  EXPECT_TRUE(local.Makes("kr.WaitConfigured"));
  EXPECT_TRUE(local.Makes("upgradeRepo.DownloadManifest"));
  EXPECT_FALSE(local.Makes("zor.Validate"));
  for (auto* build : {&poolSource, &poolSourceCancel}) {
    auto mine = (*build)(nullptr, a, local);
    auto fake = (*build)(nullptr, a, *recording);
    ASSERT_TRUE(mine && fake);
    auto m = Outline(*mine), f = Outline(*fake);
    ASSERT_EQ(m.size(), f.size());
    // The adapters name their steps as the recording maker does (a
    // variable's key, not the mode or the kind), so only the parameters
    // may differ.
    auto bare = [](const std::string& line) { return line.substr(0, line.find('(')); };
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(bare(m[i]), bare(f[i])) << i;
  }
  auto s = local.Make({"service.", "StopAll", {"source", "EXCLUDE:a,b"}, {}});
  EXPECT_EQ(s->Name, "service.StopAll(source,EXCLUDE:a,b)");
  auto dir = local.Make({"os.", "CreateDir", {"upgRepo.StageDir", "0755"}, {}});
  EXPECT_EQ(dir->Name, "os.CreateDir(upgRepo.StageDir)");
}

// The source pools name the service to signal by a parameter, the target
// pool by an input outside the step's name: both reach the service (the
// input was dropped, and the target asked the service monitor for "").
class SignalledService : public testutil::RootedTest {
 protected:
  localization::testing::Localized loc_{localization::testing::FourLocales()};
};
TEST_F(SignalledService, ComesByParameterOrInput) {
  auto recording = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  ApplianceSteps local(a, *recording);
  for (const StepRequest& req : {StepRequest{"service.", "SendSIGHUP", {"edgeproxy"}, {}},
                                 StepRequest{"service.", "SendSIGHUP", {}, {std::string("edgeproxy")}}}) {
    auto cap = std::make_shared<Capture>();
    cap->level = pkg::logger::Level::Trace;
    logger::SetProcessLoggerForTest(logger::Logger(cap));
    auto step = local.Make(req);
    ASSERT_TRUE(step);
    auto r = step->SpecAs<wf::ActivitySpec>()->Execute.Call(Context::Background());
    logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
    EXPECT_TRUE(r.Err.has_value()) << "no service monitor here";
    EXPECT_TRUE(cap->Has("Failed to get service configuration for edgeproxy")) << req.Name();
  }
}

// The database replication and upgrade-control adapters make their steps
// over the appliance-local maker; the pools keep their shape.
TEST(SourcePoolShape, ReplicationAndControlStepsComeFromTheAdapters) {
  auto recording = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  ApplianceSteps appliance(a, *recording);
  ReplicationSteps local(a, nullptr, appliance);
  EXPECT_TRUE(local.Makes("dbRepl.MonitorBackup"));
  EXPECT_TRUE(local.Makes("zor.InitParamCancelMethod"));
  EXPECT_TRUE(local.Makes("zor.Validate"));
  EXPECT_TRUE(local.Makes("zor.UpdateTargetError"));
  for (auto* build : {&poolSource, &poolSourceCancel}) {
    auto mine = (*build)(nullptr, a, local);
    auto fake = (*build)(nullptr, a, *recording);
    ASSERT_TRUE(mine && fake);
    auto m = Outline(*mine), f = Outline(*fake);
    ASSERT_EQ(m.size(), f.size());
    auto bare = [](const std::string& line) { return line.substr(0, line.find('(')); };
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(bare(m[i]), bare(f[i])) << i;
  }
  EXPECT_EQ(local.Make({"dbRepl.", "MonitorBackup", {"10s"}, {}})->Name, "dbRepl.MonitorBackup(10s)");
  EXPECT_EQ(local.Make({"dbRepl.", "GetPgPassEntry", {"localhost", "KRDB"}, {}})->Name,
            "dbRepl.GetPgPassEntry(localhost:KRDB)");
  EXPECT_EQ(local.Make({"zor.", "InitParam", {"Param:WorkDir", "/w"}, {}})->Name, "zor.InitParam(Param:WorkDir)");
}

}  // namespace
}  // namespace zelc::zor::upgrade::process

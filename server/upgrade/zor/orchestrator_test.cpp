#include "server/upgrade/zor/orchestrator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/upgrade/progress/json.h"
#include "server/upgrade/zor/startup.h"
#include "server/util/message/message.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::zor {
namespace {

namespace dm = datamodels;
using std::chrono::minutes;

// Records what it is asked for.
class RecordingExecutor : public Executor {
 public:
  zelc::Status Deinitialize(const Context&) override {
    asked.push_back("<deinitialize>");
    return Ok();
  }
  zelc::Status Initialize(const Context&) override {
    asked.push_back("<initialize>");
    return Ok();
  }
  zelc::Status Resume(const Context&) override { return Ok(); }
  void Shutdown(const Context&) override { asked.push_back("<shutdown>"); }
  zelc::Status Transition(const Context&, const dm::ZORState& s) override {
    asked.push_back(s.Name);
    return Ok();
  }
  std::vector<std::string> RunningStates() const override { return running; }
  std::vector<std::string> asked;
  std::vector<std::string> running;
};

// The engine as far as the orchestrator uses it.
class FakeEngine : public UpgradeEngine {
 public:
  void SetReporter(std::shared_ptr<progress::Reporter>) override {}
  zelc::Status Execute(const Context&, const std::string& label) override {
    executed.push_back(label);
    return Ok();
  }
  zelc::Status ExecuteCancel(const Context&) override { return Ok(); }
  void SetBreakpoints(dataproviders::UpgradeContextProvider&) override {}
  zelc::Status ResetEngine(const Context&, const std::string&) override { return Ok(); }
  zelc::Status Connect(const Context&, const std::string&, const std::string&) override { return Ok(); }
  std::string Pool() override { return target ? "target" : "source"; }
  bool IsTargetPeer() override { return target; }
  Context ExecCtx(const Context& ctx) override { return ctx; }
  std::vector<std::string> PausePolicies(const Context&) override { return policies; }
  void StorePausePolicies(const Context&, const std::vector<std::string>& p) override { policies = p; }
  std::string SourceNetRevert(const Context&) override { return revert; }
  // The answers in turn; the last one repeats. "silent": no answer until
  // the asker gives up.
  std::string TargetTransfer(const Context& ctx) override {
    ++transferAsked;
    if (transfer.empty()) return "";
    std::string t = transfer.front();
    if (transfer.size() > 1) transfer.erase(transfer.begin());
    if (t == "silent") {
      (void)ctx.Sleep(std::chrono::hours(1));
      return "";
    }
    return t;
  }
  std::string SettleTargetTransfer(const Context&, bool tookOver) override {
    settled.push_back(tookOver);
    return tookOver ? "completed" : "interrupted";
  }
  void SetHooks(Hook c, Hook t) override {
    cancelHook = std::move(c);
    targetHook = std::move(t);
  }
  std::vector<bool> settled;  // SettleTargetTransfer's tookOver, call by call
  bool target = false;
  std::string revert;
  std::vector<std::string> transfer;
  int transferAsked = 0;
  std::vector<std::string> executed;
  Hook cancelHook, targetHook;
  std::vector<std::string> policies;
};

// The in-memory store whose Save can be made to fail.
class FailingFile : public dataproviders::UpgradeContextFileProvider {
 public:
  Result<std::optional<dm::UpgradeContext>> Get(const Context& ctx) override { return mem->Get(ctx); }
  zelc::Status Persist(const Context& ctx, const dm::UpgradeContext& c) override {
    if (fail) return Fail("disk full");
    return mem->Persist(ctx, c);
  }
  bool fail = false;
  std::shared_ptr<dataproviders::UpgradeContextFileProvider> mem = dataproviders::NewInMemoryUpgradeContextProvider();
};

class OrchestratorTest : public ::testing::Test {
 public:
  // A stored upgrade in the given status state.
  void Store(const std::string& state, std::function<void(dm::UpgradeContext&)> more = {}) {
    auto c = dm::NewUpgradeContext("uuid-1", {}, "9.0.1");
    c.StatusState = state;
    if (more) more(c);
    ASSERT_TRUE(store->Save(ctx, c));
  }

  OrchestratorEnv Env() {
    OrchestratorEnv env;
    env.MinimumWindow = [] { return std::chrono::nanoseconds(minutes(30)); };
    env.Engine = [this] { return std::static_pointer_cast<UpgradeEngine>(engine); };
    env.CurrentVersion = [] { return std::string("9.0.1"); };
    env.CheckVersion = [](const Context&, std::string_view spec, const util::appliance::Version&) {
      auto w = util::notifications::NewWrapper();
      if (spec != "9.0.1") {
        quarnapi::notifications::Notification n;
        n.Message.Id = "korvane.deployment.migration_upgrade.operator_validation.spec_version_mismatch";
        n.Message.Args = {"9.0.1", std::string(spec)};
        w.WithError(n);
      }
      return w;
    };
    env.MakeExecutor = [this](const Context&, zor::Store, Executions) -> Result<std::shared_ptr<Executor>> {
      made.push_back(std::make_shared<RecordingExecutor>());
      return std::static_pointer_cast<Executor>(made.back());
    };
    int n = 0;
    env.NewID = [n]() mutable { return "uuid-new-" + std::to_string(++n); };
    return env;
  }

  localization::testing::Localized loc{localization::testing::FourLocales()};
  Context ctx;
  std::shared_ptr<FailingFile> file = std::make_shared<FailingFile>();
  std::shared_ptr<dataproviders::UpgradeContextProvider> store = dataproviders::NewUpgradeContextProvider(file);
  std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::vector<std::shared_ptr<RecordingExecutor>> made;
  DefaultZorOrchestrator orch{ctx, store, executor, {}, Env()};
};

// The message IDs and their arguments of a standard error.
struct Msgs {
  std::vector<std::string> ids;
  std::vector<std::vector<std::string>> args;
};
Msgs Of(const Error& e) {
  Msgs out;
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (!f) return out;
  for (const auto& m : f->Messages) {
    out.ids.push_back(m.Id);
    std::vector<std::string> a = m.Args;
    if (a.empty() && m.Params) {
      for (const auto& [_, v] : *m.Params) a.push_back(v.S.value_or(""));
    }
    out.args.push_back(a);
  }
  return out;
}

TEST_F(OrchestratorTest, PlannedDowntimeByStateAndMinutes) {
  struct Case {
    const char* state;
    std::int64_t remainingMiB;
    std::optional<std::string> pause;
    std::int64_t minutes;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"STAGING", 0, {}, 1, "NO"},           {"STAGING", 0, {}, 2, "UNKNOWN"},
      {"STAGING", 0, {}, 10, "UNKNOWN"},
      {"STAGING", 0, {}, 14, "UNKNOWN"},     {"STAGING", 0, {}, 15, "YES"},
      {"STAGED", 0, {}, 2, "NO"},            {"STAGED", 0, {}, 3, "YES"},
      {"PREPARING", 299, {}, 2, "YES"},      {"PREPARING", 300, {}, 2, "UNKNOWN"},
      {"PREPARED", 10000, {}, 3, "YES"},     {"INITIALIZED", 0, {}, 60, "NO"},
      {"SWITCHOVER", 0, {}, 0, "YES"},       {"CANCELING", 0, {}, 0, "YES"},
      {"UPGRADED", 0, {}, 60, "NO"},         {"BOGUS", 0, {}, 60, "UNKNOWN"},
      {"STAGING", 0, "BEFORE_SWITCHOVER", 60, "NO"},
      {"STAGING", 0, "SOMETIME", 60, "YES"},  // an unknown pause is no pause
      // A hostile count overflows nothing.
      {"PREPARING", 300, {}, std::numeric_limits<std::int64_t>::min(), "UNKNOWN"},
      {"STAGING", 0, {}, std::numeric_limits<std::int64_t>::max(), "YES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.state << " " << c.minutes << " min " << c.remainingMiB << " MiB");
    Store(c.state, [&](dm::UpgradeContext& u) {
      u.RemainingDbData = c.remainingMiB;
      u.ApplySpec.Pause = c.pause;
    });
    EXPECT_EQ(orch.CheckPlannedDowntime(ctx, c.minutes), c.want);
  }
}

TEST_F(OrchestratorTest, PlannedDowntimeWithAScheduledStart) {
  EXPECT_EQ(orch.CheckPlannedDowntime(ctx, 30), "NO");  // no upgrade
  auto start = std::chrono::system_clock::now() + minutes(20);
  for (const char* state : {"STAGING", "CANCELED"}) {
    Store(state, [&](dm::UpgradeContext& u) { u.ApplySpec.StartSwitchover = start; });
    bool finished = std::string(state) == "CANCELED";
    EXPECT_EQ(orch.CheckPlannedDowntime(ctx, 30), finished ? "NO" : "YES") << state;
    EXPECT_EQ(orch.CheckPlannedDowntime(ctx, 10), "NO") << state;
  }
  // A start two hours ahead.
  Store("STAGING", [&](dm::UpgradeContext& u) { u.ApplySpec.StartSwitchover = std::chrono::system_clock::now() + std::chrono::hours(2); });
  EXPECT_EQ(orch.CheckPlannedDowntime(ctx, 60), "NO");
  EXPECT_EQ(orch.CheckPlannedDowntime(ctx, 180), "YES");
}

TEST_F(OrchestratorTest, StatusRecord) {
  EXPECT_FALSE(orch.Status(ctx));
  struct Case {
    const char* state;
    std::int64_t db, files;
    bool prestarted;
    const char* desired;
    const char* wantState;
    const char* wantDesired;
  };
  const std::vector<Case> cases = {
      {"PREPARING", 5, 4, true, "Prepare", "PREPARED", "PREPARED"},
      {"PREPARING", 5, 5, true, "ScheduleWait", "PREPARING", "PREPARED"},
      {"PREPARING", 0, 0, false, "Expand", "PREPARING", "PREPARING"},
      {"SWITCHOVER", 0, 0, false, "Contract", "SWITCHOVER", "UPGRADED"},
      {"CANCELING", 0, 0, false, "Cancel", "CANCELING", "CANCELED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.state << " " << c.db + c.files << " MiB " << c.desired);
    Store(c.state, [&](dm::UpgradeContext& u) {
      u.RemainingDbData = c.db;
      u.RemainingFileData = c.files;
      u.ServicesPrestarted = c.prestarted;
      u.DesiredState = dm::StateByName(c.desired);
      u.UpgradeParameters.Version = "9.1.0";
    });
    auto st = orch.Status(ctx);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->CurrentState, c.wantState);
    EXPECT_EQ(st->DesiredState, c.wantDesired);
    EXPECT_EQ(st->UpgradeInfo.RemainingReplicationData, c.db + c.files);
    EXPECT_EQ(st->UpgradeInfo.UpgradeTo, "9.1.0");
    EXPECT_EQ(st->UpgradeInfo.Identifier, "uuid-1");
  }
  Store("STAGING", [](dm::UpgradeContext& u) { u.DesiredState = {}; });
  EXPECT_EQ(orch.Status(ctx)->DesiredState, "");
}

TEST_F(OrchestratorTest, ApplySpecValidation) {
  const auto t0 = std::chrono::system_clock::now();
  auto spec = [&](std::optional<std::string> pause, std::optional<int> startMin, std::optional<double> endMin) {
    dm::ApplySpec a;
    a.Pause = std::move(pause);
    if (startMin) a.StartSwitchover = t0 + minutes(*startMin);
    if (endMin) {
      a.EndSwitchover = t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double, std::ratio<60>>(*endMin));
    }
    return a;
  };
  struct Case {
    const char* name;
    dm::ApplySpec spec;
    const char* desired;           // the stored upgrade's desired state
    bool scheduleWaitStarted;
    std::optional<std::string> error;  // message ID
    std::vector<std::string> msgArgs, resArgs;
  };
  const std::vector<Case> cases = {
      {"pause before switchover with a start", spec("BEFORE_SWITCHOVER", 10, {}), "Stage", false,
       "korvane.deployment.applyspec.unsupported_switchover_combination", {}, {}},
      {"pause before replication with an end", spec("BEFORE_DATA_REPLICATION", {}, 40), "Stage", false,
       "korvane.deployment.applyspec.unsupported_before_data_replication_pause", {}, {}},
      {"10-minute window, 30 needed", spec({}, 0, 10), "Stage", false,
       "korvane.deployment.applyspec.not_proper_times_set.error", {"600"}, {"1800"}},
      {"fractional window", spec({}, 0, 1.5 + 0.0125), "Stage", false,
       "korvane.deployment.applyspec.not_proper_times_set.error", {"90.75"}, {"1800"}},
      {"end before start", spec({}, 10, 0), "Stage", false,
       "korvane.deployment.applyspec.not_proper_times_set.error", {"-600"}, {"1800"}},
      {"30-minute window", spec({}, 0, 30), "Stage", false, std::nullopt, {}, {}},
      {"switchover pause once ScheduleWait ran", spec("BEFORE_SWITCHOVER", {}, {}), "ScheduleWait", true,
       "korvane.deployment.applyspec.already_executed_pause", {}, {}},
      {"switchover pause before ScheduleWait", spec("BEFORE_SWITCHOVER", {}, {}), "ScheduleWait", false,
       std::nullopt, {}, {}},
      {"replication pause after Stage", spec("BEFORE_DATA_REPLICATION", {}, {}), "Expand", false,
       "korvane.deployment.applyspec.already_executed_pause", {}, {}},
      {"replication pause up to Stage", spec("BEFORE_DATA_REPLICATION", {}, {}), "Stage", false, std::nullopt, {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store("STAGING", [&](dm::UpgradeContext& u) {
      u.DesiredState = dm::StateByName(c.desired);
      if (c.scheduleWaitStarted) {
        progress::Status s;
        s.Key = "ScheduleWait";
        s.StartTime = t0;
        u.CombinedStatus.SubStatus = {s};
      }
    });
    auto s = orch.ValidateApplySpec(ctx, c.spec);
    if (!c.error) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    Msgs m = Of(s.error());
    ASSERT_EQ(m.ids.size(), 2u);
    EXPECT_EQ(m.ids[0], *c.error);
    EXPECT_NE(s.error().Text().find("invalid_argument"), std::string::npos) << s.error().Text();
    if (!c.msgArgs.empty()) {
      EXPECT_EQ(m.args[0], c.msgArgs);
      EXPECT_EQ(m.args[1], c.resArgs);
    }
  }
}

TEST_F(OrchestratorTest, WhenAPrecheckMayRun) {
  auto rec = [](std::string key, bool ended, bool failed = false) {
    progress::Status s;
    s.Key = std::move(key);
    s.StartTime = std::chrono::system_clock::now();
    if (ended) s.Progress = 100;
    if (failed) s.FailureError = Error("x");
    return s;
  };
  using Recs = std::vector<progress::Status>;
  struct Case {
    const char* name;
    const char* state;  // "" for no upgrade
    Recs records;
    bool withoutSpec;
    std::optional<std::string> error;
  };
  const std::string p = "korvane.deployment.migration_upgrade.";
  const std::vector<Case> cases = {
      {"no upgrade, new spec", "", {}, false, std::nullopt},
      {"no upgrade, running one asked for", "", {}, true, p + "no_upgrade_error"},
      {"initializing, running one asked for", "INITIALIZING", {rec("Initialize", false)}, true,
       p + "no_upgrade_error"},
      {"initialized, running one", "INITIALIZED", {rec("Initialize", true)}, true, std::nullopt},
      {"running, new spec", "STAGING", {rec("Initialize", true)}, false,
       p + "precheck_not_allowed_in_upgrade_error"},
      {"switchover started", "SWITCHOVER", {rec("Initialize", true), rec("Switchover", false)}, true,
       p + "precheck_not_allowed_error"},
      {"post-upgrade failed", "SWITCHOVER",
       {rec("Initialize", true), rec("Switchover", true), rec("PostUpgrade", false, true)}, true, std::nullopt},
      {"cancel running", "CANCELING", {rec("Initialize", true), rec("Cancel", false)}, true,
       p + "precheck_not_allowed_in_cancellation_state_error"},
      {"cancel failed", "CANCELING", {rec("Initialize", true), rec("Cancel", false, true)}, true,
       p + "precheck_not_allowed_in_cancellation_state_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.state).empty()) {
      ASSERT_TRUE(store->Save(ctx, dm::UpgradeContext{}));
    } else {
      Store(c.state, [&](dm::UpgradeContext& u) { u.CombinedStatus.SubStatus = c.records; });
    }
    auto s = orch.CanRunPrecheck(ctx, c.withoutSpec);
    if (!c.error) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    Msgs m = Of(s.error());
    ASSERT_FALSE(m.ids.empty());
    EXPECT_EQ(m.ids[0], *c.error);
  }
  EXPECT_TRUE(orch.GetValidationParams().Version.empty());
  Store("STAGING", [](dm::UpgradeContext& u) { u.UpgradeParameters.Version = "9.1.0"; });
  EXPECT_EQ(orch.GetValidationParams().Version, "9.1.0");
}

TEST_F(OrchestratorTest, CancelOnlyWhileItCanStillUndo) {
  // Under way already: nothing asked.
  Store("CANCELING", [](dm::UpgradeContext& u) {
    progress::Status s;
    s.Key = "Cancel";
    s.StartTime = std::chrono::system_clock::now();
    u.CombinedStatus.SubStatus = {s};
  });
  EXPECT_TRUE(orch.Cancel(ctx));
  EXPECT_TRUE(executor->asked.empty());

  Store("PREPARING");
  EXPECT_TRUE(orch.Cancel(ctx));
  EXPECT_EQ(executor->asked, std::vector<std::string>{"Cancel"});

  // Post-upgrade actions have begun.
  Store("SWITCHOVER", [](dm::UpgradeContext& u) {
    progress::Status s;
    s.Key = "PostUpgrade";
    s.StartTime = std::chrono::system_clock::now();
    u.CombinedStatus.SubStatus = {s};
  });
  auto s = orch.Cancel(ctx);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("not_allowed_in_current_state"), std::string::npos) << s.error().Text();
  EXPECT_EQ(executor->asked.size(), 1u);
}

TEST_F(OrchestratorTest, InitializeReplacesTheExecutorAndStoresAFreshUpgrade) {
  dm::UpgradeParameters params;
  params.Version = "9.0.1";
  Store("STAGING", [](dm::UpgradeContext& u) {
    u.CombinedStatus.SubStatus = {{.Key = "Initialize", .StartTime = std::chrono::system_clock::now(),
                                   .EndTime = {}, .LastUpdate = {}, .Progress = 40, .ProgressMessage = {},
                                   .FailureError = {}, .Blocked = false, .PausedAt = {}, .ResumeRequested = false}};
  });
  auto s = orch.Initialize(ctx, params);
  ASSERT_FALSE(s);
  EXPECT_EQ(Of(s.error()).ids.front(), "korvane.deployment.migration_upgrade.another_upgrade_in_progress");
  EXPECT_TRUE(executor->asked.empty());

  Store("INITIALIZED");
  ASSERT_TRUE(orch.Initialize(ctx, params));
  EXPECT_EQ(executor->asked, (std::vector<std::string>{"<shutdown>", "<deinitialize>"}));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->asked, std::vector<std::string>{"<initialize>"});
  dm::UpgradeContext c = store->Get();
  EXPECT_EQ(c.UUID, "uuid-new-1");
  EXPECT_EQ(c.StatusState, "INITIALIZING");
  EXPECT_EQ(c.CurrentZelcVersion, "9.0.1");
  EXPECT_EQ(c.DesiredState, dm::StateByName("Initialize"));

  // Another target version: the check's message and the general resolution; nothing saved.
  params.Version = "9.1.0";
  s = orch.Initialize(ctx, params);
  ASSERT_FALSE(s);
  EXPECT_EQ(Of(s.error()).ids,
            (std::vector<std::string>{"korvane.deployment.migration_upgrade.operator_validation.spec_version_mismatch",
                                      "korvane.deployment.migration_upgrade.general_resolution"}));
  EXPECT_EQ(store->Get().UUID, "uuid-new-1");
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(OrchestratorTest, AFailedSaveOnInitializeLeavesALiveExecutor) {
  dm::UpgradeParameters params;
  params.Version = "9.0.1";
  file->fail = true;
  auto s = orch.Initialize(ctx, params);
  ASSERT_FALSE(s);
  EXPECT_EQ(Of(s.error()).ids.front(), "korvane.deployment.migration_upgrade.spec.persisting_failure");
  ASSERT_EQ(made.size(), 1u) << "a new executor serves the stored upgrade";
  file->fail = false;
  Store("STAGING");
  ASSERT_TRUE(orch.Cancel(ctx));
  EXPECT_EQ(made[0]->asked, std::vector<std::string>{"Cancel"});
  EXPECT_EQ(executor->asked, (std::vector<std::string>{"<shutdown>", "<deinitialize>"}));
}

TEST_F(OrchestratorTest, ApplyAsksForTheStateOfItsPause) {
  struct Case {
    const char* name;
    bool target;
    std::optional<std::string> pause;
    std::vector<std::string> want;  // states asked for
    bool refused;
  };
  const std::vector<Case> cases = {
      {"source, no pause", false, {}, {"Switchover"}, false},
      {"target, no pause", true, {}, {"PostUpgrade"}, false},
      {"before replication", false, "BEFORE_DATA_REPLICATION", {"Stage"}, false},
      {"before switchover", false, "BEFORE_SWITCHOVER", {"Prepare"}, false},
      {"target with a pause", true, "BEFORE_SWITCHOVER", {}, true},
      {"unknown pause is none", false, "LATER", {"Switchover"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store("STAGING");
    executor->asked.clear();
    engine->target = c.target;
    engine->policies.clear();
    dm::ApplySpec spec;
    spec.Pause = c.pause;
    auto s = orch.Apply(ctx, spec);
    EXPECT_EQ(!s, c.refused);
    if (!s) {
      EXPECT_EQ(Of(s.error()).ids.front(), "korvane.deployment.migration_upgrade.already_participating_upgrade");
    }
    EXPECT_EQ(executor->asked, c.want);
    EXPECT_EQ(store->Get().ApplySpec.Pause, c.pause) << "the spec is stored, refused or not";
  }
  // The same pause twice: listed once, asked for twice.
  engine->target = false;
  engine->policies.clear();
  executor->asked.clear();
  dm::ApplySpec spec;
  spec.Pause = "BEFORE_DATA_REPLICATION";
  ASSERT_TRUE(orch.Apply(ctx, spec));
  ASSERT_TRUE(orch.Apply(ctx, spec));
  EXPECT_EQ(engine->policies, std::vector<std::string>{"BEFORE_DATA_REPLICATION"});
  EXPECT_EQ(executor->asked, (std::vector<std::string>{"Stage", "Stage"}));

  // Past its contract the upgraded appliance is no target peer, but its
  // upgrade heads for PostUpgrade: a resume after a restart there asks for
  // PostUpgrade, not for the switchover its executor refuses as a step back.
  Store("SWITCHOVER", [](dm::UpgradeContext& u) { u.DesiredState = dm::StateByName("PostUpgrade"); });
  engine->target = false;
  executor->asked.clear();
  ASSERT_TRUE(orch.Apply(ctx, {}));
  EXPECT_EQ(executor->asked, std::vector<std::string>{"PostUpgrade"});
}

TEST_F(OrchestratorTest, ApplyChecksTheSpecAgainUnderItsLock) {
  // The pause was valid when the caller checked; ScheduleWait has started since.
  Store("PREPARING", [](dm::UpgradeContext& u) {
    u.CombinedStatus.SubStatus = {{.Key = "ScheduleWait", .StartTime = std::chrono::system_clock::now(),
                                   .EndTime = {}, .LastUpdate = {}, .Progress = 10, .ProgressMessage = {},
                                   .FailureError = {}, .Blocked = false, .PausedAt = {}, .ResumeRequested = false}};
  });
  dm::ApplySpec spec;
  spec.Pause = "BEFORE_SWITCHOVER";
  auto s = orch.Apply(ctx, spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(Of(s.error()).ids.front(), "korvane.deployment.applyspec.already_executed_pause");
  EXPECT_TRUE(executor->asked.empty());
  EXPECT_FALSE(store->Get().ApplySpec.Pause) << "nothing stored";
}

TEST_F(OrchestratorTest, ApplyComputesTheOptimalTimeFlag) {
  auto running = [](const char* key) {
    progress::Status st;
    st.Key = key;
    st.StartTime = std::chrono::system_clock::now();
    return st;
  };
  Store("PREPARING", [&](dm::UpgradeContext& u) { u.CombinedStatus.SubStatus = {running("Expand")}; });
  ASSERT_TRUE(orch.Apply(ctx, {}));
  EXPECT_TRUE(store->Get().ApplySpec.OptimalOverallUpgradeTime);
  dm::ApplySpec timed;
  timed.StartSwitchover = std::chrono::system_clock::now() + minutes(60);
  ASSERT_TRUE(orch.Apply(ctx, timed));
  EXPECT_FALSE(store->Get().ApplySpec.OptimalOverallUpgradeTime);
  // Before Expand the stored flag stays.
  Store("STAGING");
  ASSERT_TRUE(orch.Apply(ctx, {}));
  EXPECT_FALSE(store->Get().ApplySpec.OptimalOverallUpgradeTime);
}

TEST_F(OrchestratorTest, TargetSwitchoverCompletesSourceStatesOnANewExecutor) {
  auto running = [](const char* key) {
    progress::Status st;
    st.Key = key;
    st.StartTime = std::chrono::system_clock::now();
    st.Progress = 30;
    return st;
  };
  // The target's own FileReplicate and Prepare ran on through the source's
  // Switchover and were cut off by a restart of this service (FileReplicate
  // stopped as the service stopped, Prepare found running by its next
  // start): the source asking for the take-over has ended them well, and no
  // executor of the target's own states may run them again.
  auto interrupted = [&](const char* key, std::string_view id) {
    progress::Status st = running(key);
    st.FailureError = util::message::Definition{id, "korvane.deployment.migration_upgrade.general_resolution"}.Err();
    st.ResumeRequested = true;
    return st;
  };
  Store("SWITCHOVER", [&](dm::UpgradeContext& u) {
    u.CombinedStatus.SubStatus = {interrupted("FileReplicate", kStoppedMessageID),
                                  interrupted("Prepare", kSuspendedMessageID), running("Switchover"),
                                  running("TargetSwitchover")};
  });
  ASSERT_TRUE(orch.TargetSwitchover(ctx));
  dm::UpgradeContext c = store->Get();
  for (const char* key : {"FileReplicate", "Prepare", "Switchover"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(c.Status(key).IsSuccessful()) << c.Status(key).TaskStatus();
    EXPECT_FALSE(c.Status(key).ResumeRequested);
    EXPECT_TRUE(c.Status(key).EndTime);
  }
  EXPECT_EQ(c.Status("TargetSwitchover").Progress, 30);
  EXPECT_FALSE(c.Status("TargetSwitchover").EndTime);
  EXPECT_EQ(executor->asked, std::vector<std::string>{"<shutdown>"});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->asked, std::vector<std::string>{"PostUpgrade"});
}

// A state before the take-over that failed for its own reason is the
// upgrade's failure, whatever a restart cut off beside it: the take-over
// fails with that state's error, ends nothing and keeps the executor.
TEST_F(OrchestratorTest, TargetSwitchoverFailsWithTheOwnFailureOfAnEarlierState) {
  auto failed = [](const char* key, zelc::Error e) {
    progress::Status st;
    st.Key = key;
    st.StartTime = std::chrono::system_clock::now();
    st.Progress = 30;
    st.FailureError = std::move(e);
    return st;
  };
  const std::string own = "korvane.deployment.migration_upgrade.set.failure";
  Store("SWITCHOVER", [&](dm::UpgradeContext& u) {
    u.CombinedStatus.SubStatus = {
        failed("FileReplicate",
               util::message::Definition{kStoppedMessageID, "korvane.deployment.migration_upgrade.general_resolution"}.Err()),
        failed("Prepare", util::message::Definition{own, "korvane.deployment.migration_upgrade.general_resolution"}.Err())};
  });
  const dm::UpgradeContext before = store->Get();
  auto s = orch.TargetSwitchover(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(Of(s.error()).ids.front(), own);
  dm::UpgradeContext c = store->Get();
  for (const char* key : {"FileReplicate", "Prepare"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(c.Status(key).IsFailed()) << c.Status(key).TaskStatus();
    EXPECT_EQ(c.Status(key), before.Status(key));
  }
  EXPECT_TRUE(executor->asked.empty());
  EXPECT_TRUE(made.empty());
}

// The source asks for the hand-over again when it never got the answer to
// the first (this service restarted in between): the target's own states
// run, and their executor must go on, not be replaced (its shutdown would
// wait for a state that waits for the hand-over step itself).
TEST_F(OrchestratorTest, ASecondTargetSwitchoverKeepsTheTargetsRunningExecutor) {
  Store("SWITCHOVER");
  executor->running = {"WaitForSourceShutdown"};
  ASSERT_TRUE(orch.TargetSwitchover(ctx));
  EXPECT_EQ(executor->asked, std::vector<std::string>{"PostUpgrade"});
  EXPECT_TRUE(made.empty());
}

// Start-up over the stored upgrade, the markers in a private folder.
class StartupTest : public OrchestratorTest {
 public:
  StartupTest() { ResetOrchestratorForTest(); }
  ~StartupTest() override { ResetOrchestratorForTest(); }

  StartupEnv Startup() {
    StartupEnv env;
    env.DatabaseSize = [this](const Context&) -> Result<std::int64_t> {
      if (sizeFails) return Fail("database down");
      return std::int64_t{5} * 1024 * 1024 + 1;
    };
    env.Engine = [this] { return std::static_pointer_cast<UpgradeEngine>(engine); };
    env.AutoCancelDisabled = [] { return false; };
    env.CancelMarker = dir.path().string() + "/cancel";
    env.ResumeMarker = dir.path().string() + "/zor-resume";
    env.Orchestrator = Env();
    env.TransferPoll = std::chrono::milliseconds(1);
    env.TransferWait = std::chrono::seconds(2);
    return env;
  }
  void Marker(const std::string& name, const std::string& content = "", mode_t mode = 0600) {
    std::string p = dir.path().string() + "/" + name;
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
  }
  // An upgrade cut off while Expand (or another state) ran.
  void CutOffInExpand(bool autoCancel, const std::string& state = "Expand", int progress = 40) {
    Store("STAGED", [&](dm::UpgradeContext& u) {
      progress::Status done, running;
      done.Key = "Stage";
      done.StartTime = std::chrono::system_clock::now();
      done.Progress = 100;
      running.Key = state;
      running.StartTime = std::chrono::system_clock::now();
      running.Progress = progress;
      u.CombinedStatus.SubStatus = {done, running};
      u.RemainingDbData = 77;
      if (autoCancel) u.UpgradeParameters.CancellationPolicy = dm::CancellationPolicy{.AutoCancel = true};
    });
  }
  // What the one executor Init made was asked for.
  std::vector<std::string> Asked() { return made.empty() ? std::vector<std::string>{} : made[0]->asked; }

  testutil::TempDir dir;
  bool sizeFails = false;
};

TEST_F(StartupTest, ARestartPicksTheUpgradeUp) {
  struct Case {
    const char* name;
    bool autoCancel;
    std::vector<std::string> markers;
    std::string revert;
    const char* expandError;  // none: left running
    std::vector<std::string> asked;
    std::vector<std::string> executed = {};  // labels run in the engine
    const char* state = "Expand";            // the state cut off
    std::vector<std::string> transfer = {};  // the target's answers in turn
    int transferAsked = 0;
    int progress = 40;  // 100: the state ended, its hand-over runs on
  };
  const std::vector<Case> cases = {
      {"no marker", false, {}, "", "korvane.deployment.migration_upgrade.operation_suspended_error", {}},
      {"no marker, auto-cancel", true, {}, "", "korvane.deployment.migration_upgrade.operation_suspended_error",
       {"Cancel"}},
      {"cancel marker", false, {"cancel"}, "", "korvane.deployment.migration_upgrade.operation_canceled",
       {"Cancel"}},
      {"both markers", true, {"cancel", "zor-resume"}, "", nullptr, {"Switchover"}},
      // The source stopped between the hand-over and its shut-down retires.
      {"handed to the target", true, {}, "yes", "korvane.deployment.migration_upgrade.operation_suspended_error",
       {}, {"Transfer.Retire"}},
      // Stopped inside the switchover before the hand-over was recorded:
      // the target says whether it took over, once its part has ended.
      // It is asked at start-up, before anyone may apply again; the state
      // ends suspended unless the target took over.
      {"inside the switchover, the target took over", false, {}, "", nullptr, {}, {"Transfer.Retire"}, "Switchover",
       {"running", "running", "completed"}, 3},
      {"inside the switchover, the target's part never started", false, {}, "",
       "korvane.deployment.migration_upgrade.operation_suspended_error", {}, {}, "Switchover", {""}, 1},
      {"inside the switchover, the target's part stopped short", true, {}, "",
       "korvane.deployment.migration_upgrade.operation_suspended_error", {"Cancel"}, {}, "Switchover",
       {"interrupted"}, 1},
      // Stopped inside a retirement that had taken the interfaces down: the
      // target can no longer be reached, and is not asked.
      {"inside the switchover, the identity given up", false, {}, "yes",
       "korvane.deployment.migration_upgrade.operation_suspended_error", {}, {"Transfer.Retire"}, "Switchover",
       {"silent"}, 0},
      // A silent target holds the start no longer than the ask's bound.
      {"inside the switchover, the target silent", false, {}, "",
       "korvane.deployment.migration_upgrade.operation_suspended_error", {}, {}, "Switchover", {"running", "silent"},
       2},
      // The switchover state ends once it started the hand-over.
      {"the switchover ended, the target took over", false, {}, "", nullptr, {}, {"Transfer.Retire"}, "Switchover",
       {"completed"}, 1, 100},
      {"the switchover ended, the target's part never started", false, {}, "",
       "korvane.deployment.migration_upgrade.operation_suspended_error", {}, {}, "Switchover", {""}, 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOrchestratorForTest();
    made.clear();
    for (const char* m : {"cancel", "zor-resume"}) std::filesystem::remove(dir.path().string() + "/" + m);
    for (const auto& m : c.markers) Marker(m);
    engine->revert = c.revert;
    engine->transfer = c.transfer;
    engine->transferAsked = 0;
    CutOffInExpand(c.autoCancel, c.state, c.progress);
    ASSERT_TRUE(Init(ctx, store, {}, Startup()));
    dm::UpgradeContext u = store->Get();
    if (c.expandError) {
      ASSERT_TRUE(u.Status(c.state).FailureError);
      EXPECT_EQ(Of(*u.Status(c.state).FailureError).ids.front(), c.expandError);
      EXPECT_TRUE(u.Status(c.state).EndTime);
      EXPECT_EQ(u.Status(c.state).Progress, c.progress);
    } else {
      EXPECT_EQ(u.Status(c.state).TaskStatus(), c.progress < 100 ? progress::kRunning : progress::kSucceeded);
    }
    EXPECT_EQ(u.RemainingDbData, 5) << "the size in MiB";
    engine->executed.clear();
    ASSERT_TRUE(ProcessUpgrade(ctx, store));
    EXPECT_EQ(Asked(), c.asked);
    EXPECT_EQ(engine->executed, c.executed);
    EXPECT_EQ(engine->transferAsked, c.transferAsked);
  }
}

// A service started again over a failed upgrade cancels it by the
// upgrade's own policy only: with the policy on and not disabled in the
// configuration, no cancel asked for already, before PostUpgrade began, and
// on the target only once its own switchover began (before that the
// upgrade is still the source's).
TEST_F(StartupTest, AFailedUpgradeIsCancelledAtStartByItsPolicy) {
  struct Case {
    const char* name;
    bool target;
    const char* last;    // the last state that succeeded
    const char* failed;  // the state that failed after it; none: nothing failed
    const char* desired;
    bool cancels;
    std::optional<bool> autoCancel = true;  // the policy's switch; none: no policy
    bool disabled = false;                  // the configuration turns auto-cancel off
  };
  const std::vector<Case> cases = {
      {"the source, a state failed", false, "Stage", "Expand", "Switchover", true},
      {"the source, its switchover failed", false, "ScheduleWait", "Switchover", "Switchover", true},
      {"the source, nothing failed", false, "Expand", nullptr, "Switchover", false},
      {"the source, the policy off", false, "Stage", "Expand", "Switchover", false, false},
      {"the source, no policy", false, "Stage", "Expand", "Switchover", false, std::nullopt},
      {"the source, auto-cancel disabled", false, "Stage", "Expand", "Switchover", false, true, true},
      {"the source, a cancel failed", false, "Stage", "Cancel", "Cancel", false},
      {"past the contract, PostUpgrade failed", false, "Contract", "PostUpgrade", "PostUpgrade", false},
      {"the target, its switchover pending", true, "Switchover", "WaitForSourceShutdown", "PostUpgrade", false},
      {"the target, its switchover failed", true, "WaitForSourceShutdown", "TargetSwitchover", "PostUpgrade", true},
      {"the target, its contract failed", true, "TargetSwitchover", "Contract", "PostUpgrade", true},
      {"the target, its switchover failed, the policy off", true, "WaitForSourceShutdown", "TargetSwitchover",
       "PostUpgrade", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOrchestratorForTest();
    made.clear();
    engine->target = c.target;
    StartupEnv env = Startup();
    env.AutoCancelDisabled = [disabled = c.disabled] { return disabled; };
    // Started over no upgrade, so that the start-up itself fails nothing;
    // the upgrade stored then is the one the processing finds.
    auto own = dataproviders::NewUpgradeContextProvider(dataproviders::NewInMemoryUpgradeContextProvider());
    ASSERT_TRUE(Init(ctx, own, {}, env));
    auto u = dm::NewUpgradeContext("uuid-1", {}, "9.0.1");
    u.DesiredState = dm::StateByName(c.desired);
    if (c.autoCancel) u.UpgradeParameters.CancellationPolicy = dm::CancellationPolicy{.AutoCancel = *c.autoCancel};
    std::vector<progress::Status> subs;
    const auto t = std::chrono::system_clock::now() - minutes(30);
    for (const auto& [name, st] : dm::States()) {
      if (st.Order > dm::OrderOf(c.last)) continue;
      progress::Status s;
      s.Key = name;
      s.StartTime = t + minutes(st.Order);
      s.EndTime = *s.StartTime + std::chrono::seconds(30);
      s.Progress = 100;
      subs.push_back(s);
    }
    if (c.failed) {
      progress::Status s;
      s.Key = c.failed;
      s.StartTime = t + minutes(20);
      s.EndTime = *s.StartTime + std::chrono::seconds(30);
      s.Progress = 30;
      s.FailureError = Error("broke");
      subs.push_back(s);
    }
    u.SetCombinedStatus(progress::NewCombinedStatus("zor", dm::StateCount(), subs));
    ASSERT_EQ(static_cast<bool>(u.CombinedStatus.FailureError), c.failed != nullptr);
    ASSERT_TRUE(own->Save(ctx, u));
    auto processed = ProcessUpgrade(ctx, own);
    ASSERT_TRUE(processed) << processed.error().Text();
    EXPECT_EQ(Asked(), c.cancels ? std::vector<std::string>{"Cancel"} : std::vector<std::string>{});
  }
}

TEST_F(StartupTest, UntrustedMarkersAndAnUnreadableSizeDoNotStopTheService) {
  // A marker others may write counts as absent.
  Marker("cancel", "", 0666);
  sizeFails = true;
  CutOffInExpand(false);
  ASSERT_TRUE(Init(ctx, store, {}, Startup()));
  dm::UpgradeContext u = store->Get();
  EXPECT_EQ(Of(*u.Status("Expand").FailureError).ids.front(),
            "korvane.deployment.migration_upgrade.operation_suspended_error");
  EXPECT_EQ(u.RemainingDbData, 77) << "the stored size stays";
  ASSERT_TRUE(ProcessUpgrade(ctx, store));
  EXPECT_TRUE(Asked().empty());
  // The hooks reach the published orchestrator.
  ASSERT_TRUE(engine->cancelHook);
  ASSERT_TRUE(engine->cancelHook(ctx));
  EXPECT_EQ(Asked(), std::vector<std::string>{"Cancel"});

  // A cancel marker of invalid JSON: a warning, and still a cancel.
  ResetOrchestratorForTest();
  made.clear();
  Marker("cancel", "{not json", 0600);
  CutOffInExpand(false);
  ASSERT_TRUE(Init(ctx, store, {}, Startup()));
  ASSERT_TRUE(ProcessUpgrade(ctx, store));
  EXPECT_EQ(Asked(), std::vector<std::string>{"Cancel"});
}

TEST_F(StartupTest, AnOldFinishedUpgradeGainsItsMissingStates) {
  Store("UPGRADED", [](dm::UpgradeContext& u) {
    std::vector<progress::Status> subs;
    // Each state took a minute, a minute after the one before it.
    auto at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);
    for (const char* k : {"Initialize", "Stage", "Expand", "Prepare", "ScheduleWait", "Switchover",
                          "WaitForSourceShutdown", "TargetSwitchover", "Contract"}) {
      progress::Status s;
      s.Key = k;
      s.StartTime = at;
      s.EndTime = at + minutes(1);
      s.LastUpdate = *s.EndTime;
      s.Progress = 100;
      subs.push_back(s);
      at += minutes(2);
    }
    u.SetCombinedStatus(progress::NewCombinedStatus("zor", 9, subs));
  });
  ASSERT_EQ(store->Get().CombinedStatus.TaskStatus(), progress::kSucceeded);
  ASSERT_TRUE(Init(ctx, store, {}, Startup()));
  std::vector<std::string> keys;
  for (const auto& s : store->Get().CombinedStatus.SubStatus) keys.push_back(s.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Initialize", "Precheck", "OvaDownload", "Stage", "Expand",
                                            "FileReplicate", "Prepare", "ScheduleWait", "Switchover",
                                            "WaitForSourceShutdown", "TargetSwitchover", "Contract",
                                            "PostUpgrade"}));
  EXPECT_EQ(store->Get().Status("PostUpgrade").TaskStatus(), progress::kSucceeded);
  // An added state took no time, at the end of the state it follows.
  const dm::UpgradeContext u = store->Get();
  for (const auto& [added, behind] : std::vector<std::pair<std::string, std::string>>{
           {"PostUpgrade", "Contract"}, {"FileReplicate", "Expand"}, {"Precheck", "Initialize"},
           {"OvaDownload", "Initialize"}}) {
    SCOPED_TRACE(added);
    const progress::Status a = u.Status(added), b = u.Status(behind);
    ASSERT_TRUE(b.EndTime);
    EXPECT_EQ(a.StartTime, b.EndTime);
    EXPECT_EQ(a.EndTime, b.EndTime);
    EXPECT_EQ(a.LastUpdate, b.LastUpdate);
  }
  ASSERT_TRUE(ProcessUpgrade(ctx, store));
  EXPECT_TRUE(Asked().empty());
}

// A target started again settles its part of a hand-over before it answers
// the source: as taken over once its take-over completed the source's
// states here, unless a cancel is under way. A source settles nothing. The
// source's copy may show its switchover ended while the replication beside
// it still runs or was cut off (a source started again inside its
// switchover): not taken over.
TEST_F(StartupTest, ATargetStartedAgainSettlesItsPartOfTheHandOver) {
  enum Prepare { Absent, Running, CutOff };  // the copy's Prepare
  struct Case {
    const char* name;
    bool target;
    bool switchoverDone;  // the take-over completed the source's states here
    bool canceling;
    std::vector<bool> settled;
    Prepare prepare = Absent;
    bool waiting = false;  // the target's WaitForSourceShutdown runs
  };
  const std::vector<Case> cases = {
      {"taken over", true, true, false, {true}},
      // The wait for the source's shut-down is the target's own state.
      {"taken over, its wait for the source running", true, true, false, {true}, Absent, true},
      {"not taken over", true, false, false, {false}},
      {"taken over, a cancel under way", true, true, true, {false}},
      {"the source", false, false, false, {}},
      {"the copy of a restarted source", true, true, false, {false}, Running},
      {"the copy of a restarted source, its replication cut off", true, true, false, {false}, CutOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOrchestratorForTest();
    engine->target = c.target;
    engine->settled.clear();
    Store("SWITCHOVER", [&](dm::UpgradeContext& u) {
      progress::Status sw;
      sw.Key = "Switchover";
      sw.StartTime = std::chrono::system_clock::now();
      sw.Progress = c.switchoverDone ? 100 : 70;
      if (c.switchoverDone) sw.EndTime = sw.StartTime;
      u.CombinedStatus.SubStatus = {sw};
      if (c.prepare != Absent) {
        progress::Status prepare;
        prepare.Key = "Prepare";
        prepare.StartTime = sw.StartTime;
        if (c.prepare == CutOff) {
          prepare.EndTime = sw.StartTime;
          prepare.FailureError = Error("stopped with the service");
        }
        u.CombinedStatus.SubStatus.insert(u.CombinedStatus.SubStatus.begin(), prepare);
      }
      if (c.waiting) {
        progress::Status wait;
        wait.Key = "WaitForSourceShutdown";
        wait.StartTime = sw.StartTime;
        wait.Progress = 10;
        u.CombinedStatus.SubStatus.push_back(wait);
      }
      if (c.canceling) u.DesiredState = dm::StateByName("Cancel");
    });
    ASSERT_TRUE(Init(ctx, store, {}, Startup()));
    EXPECT_EQ(engine->settled, c.settled);
  }
}

// The source's copy on a target started again: while its switchover is
// open the states beside it are the source's and stay as they are; once a
// cancel is under way the cancel is the target's own, and what the copy
// still shows running was cut off with the service and ends as such.
TEST_F(StartupTest, ATargetCancellingTheSourcesCopyEndsWhatItShowsRunning) {
  struct Case {
    const char* name;
    bool canceling;
    bool marker;           // the cancel marker
    const char* prepareError;  // none: Prepare still runs
  };
  const std::vector<Case> cases = {
      {"no cancel", false, false, nullptr},
      {"a cancel under way", true, false, "korvane.deployment.migration_upgrade.operation_suspended_error"},
      {"a cancel under way, the marker", true, true, "korvane.deployment.migration_upgrade.operation_canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOrchestratorForTest();
    std::filesystem::remove(dir.path().string() + "/cancel");
    if (c.marker) Marker("cancel");
    engine->target = true;
    engine->settled.clear();
    Store("SWITCHOVER", [&](dm::UpgradeContext& u) {
      progress::Status prepare, sw;
      prepare.Key = "Prepare";
      prepare.StartTime = std::chrono::system_clock::now();
      prepare.Progress = 60;
      // Read as ended in the copy: the replication beside it still ran.
      sw.Key = "Switchover";
      sw.StartTime = prepare.StartTime;
      sw.EndTime = prepare.StartTime;
      sw.Progress = 100;
      u.CombinedStatus.SubStatus = {prepare, sw};
      if (c.canceling) u.DesiredState = dm::StateByName("Cancel");
    });
    ASSERT_TRUE(Init(ctx, store, {}, Startup()));
    EXPECT_EQ(engine->settled, std::vector<bool>{false}) << "not taken over";
    const progress::Status prepare = store->Get().Status("Prepare");
    if (!c.prepareError) {
      EXPECT_EQ(prepare.TaskStatus(), progress::kRunning);
      continue;
    }
    ASSERT_EQ(prepare.TaskStatus(), progress::kFailed);
    EXPECT_EQ(Of(*prepare.FailureError).ids.front(), c.prepareError);
    EXPECT_TRUE(prepare.EndTime);
    EXPECT_EQ(store->Get().Status("Switchover").TaskStatus(), progress::kSucceeded) << "the copy's switchover stays";
  }
}

// A start-up that cannot store what it repaired (the states a restart cut
// off, the states an older release did not record) fails: the service
// would otherwise go on from a context that the disk does not hold, and
// show the next start something else.
TEST_F(StartupTest, AStartThatCannotStoreWhatItRepairedFails) {
  struct Case {
    const char* name;
    std::function<void()> stored;
  };
  const std::vector<Case> cases = {
      {"a state cut off", [&] { CutOffInExpand(false); }},
      {"an old finished upgrade without its newer states",
       [&] {
         Store("UPGRADED", [](dm::UpgradeContext& u) {
           std::vector<progress::Status> subs;
           auto at = std::chrono::system_clock::now() - std::chrono::hours(1);
           for (const char* k : {"Initialize", "Expand", "Contract"}) {
             progress::Status s;
             s.Key = k;
             s.StartTime = at;
             s.EndTime = at + minutes(1);
             s.LastUpdate = *s.EndTime;
             s.Progress = 100;
             subs.push_back(s);
             at += minutes(2);
           }
           u.SetCombinedStatus(progress::NewCombinedStatus("zor", 3, subs));
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOrchestratorForTest();
    made.clear();
    c.stored();
    file->fail = true;
    auto started = Init(ctx, store, {}, Startup());
    file->fail = false;
    if (started) {
      ADD_FAILURE() << "a context the disk does not hold taken as stored";
      continue;
    }
    EXPECT_EQ(started.error().Text(), "disk full");
    EXPECT_FALSE(GetUpgradeOrchestrator()) << "nothing published";
    EXPECT_TRUE(made.empty());
  }
}

// The target's combined status that a cancel from the target brings is
// stored before the cancel runs: when it cannot be, the processing fails
// and nothing is cancelled.
TEST_F(StartupTest, ATargetsStatusThatCannotBeStoredStopsTheCancel) {
  progress::Status failed;
  failed.Key = "TargetSwitchover";
  failed.StartTime = std::chrono::system_clock::now();
  failed.EndTime = failed.StartTime;
  failed.FailureError = Error("target broke");
  Marker("cancel", progress::MarshalCombinedStatus(progress::NewCombinedStatus("zor", dm::StateCount(), {failed})));
  CutOffInExpand(false);
  ASSERT_TRUE(Init(ctx, store, {}, Startup()));
  file->fail = true;
  auto processed = ProcessUpgrade(ctx, store);
  file->fail = false;
  ASSERT_FALSE(processed) << "a status that was not stored taken as stored";
  EXPECT_EQ(processed.error().Text(), "disk full");
  EXPECT_TRUE(Asked().empty());
}

TEST_F(StartupTest, BeforeInitTheServiceIsInitializing) {
  auto o = GetUpgradeOrchestrator();
  ASSERT_FALSE(o);
  EXPECT_EQ(Of(o.error()).ids.front(), "korvane.deployment.migration_upgrade.service.initializing");
  ASSERT_TRUE(Init(ctx, store, {}, Startup()));  // no upgrade: nothing saved, nothing asked
  EXPECT_TRUE(GetUpgradeOrchestrator());
  ASSERT_TRUE(ProcessUpgrade(ctx, store));
  EXPECT_TRUE(Asked().empty());
}

// The controller may resume a pool whose next step is the cancel or the
// target switchover before Init has published the orchestrator: the hooks
// installed before it wait for it instead of failing the step.
TEST_F(StartupTest, AHookReachedBeforeInitWaitsForTheOrchestrator) {
  {
    auto [done, cancel] = WithCancel(ctx);
    cancel();
    auto r = AwaitingCancelHook()(done);  // none comes, and the caller gives up
    ASSERT_FALSE(r);
    EXPECT_EQ(Of(r.error()).ids.front(), "korvane.deployment.migration_upgrade.service.initializing");
  }
  CutOffInExpand(false);
  auto early = std::async(std::launch::async, [this] { return AwaitingCancelHook()(ctx); });
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(Init(ctx, store, {}, Startup()));
  auto r = early.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Asked(), std::vector<std::string>{"Cancel"});
}


// One stub execution per state for the real executor: each run is recorded
// and lasts until its context ends.
class HeldRuns {
 public:
  class Run : public StateExecution {
   public:
    Run(HeldRuns* runs, dm::ZORState st) : runs_(runs), state_(std::move(st)) {}
    Result<std::optional<StatusBreakPointEnum>> Execute(const Context& ctx, std::shared_ptr<progress::Reporter>) override {
      std::unique_lock l(runs_->mu_);
      runs_->started_.push_back(state_.Name);
      runs_->cv_.notify_all();
      ctx.Wait(runs_->cv_, l, [] { return false; });
      return Fail(*ctx.Err());
    }
    dm::ZORState GetState() override { return state_; }

   private:
    HeldRuns* runs_;
    dm::ZORState state_;
  };

  Executions All() {
    Executions out;
    for (const auto& [_, st] : dm::States()) out.push_back(std::make_shared<Run>(this, st));
    return out;
  }
  // Until the state has started (bounded; false when it did not).
  bool WaitStarted(const std::string& name) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] {
      return std::find(started_.begin(), started_.end(), name) != started_.end();
    });
  }
  std::vector<std::string> Started() {
    std::lock_guard l(mu_);
    return started_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    started_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> started_;
};

// Until pred holds (bounded; false when it never did).
bool Within(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    if (pred()) return true;
  }
  return false;
}

// The executor's tasks log at once: their lines are dropped.
class DroppedLines : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry&) override {}
};

// The real start-up, orchestrator and executor over a stored upgrade that a
// kill cut off between one state's end and the next state's start: the
// states up to one succeeded, the next one without a record.
class RestartBetweenStatesTest : public StartupTest {
 public:
  RestartBetweenStatesTest() { logger::SetProcessLoggerForTest(logger::Logger(std::make_shared<DroppedLines>())); }
  // The stub runs refer to runs: the orchestrator and its executor end
  // first, on every way out.
  ~RestartBetweenStatesTest() override { ResetOrchestratorForTest(); }

  StartupEnv RealExecutor() {
    StartupEnv env = Startup();
    env.Orchestrator.MakeExecutor = [this](const Context& c, zor::Store s, Executions e) {
      ExecutorEnv x;
      x.RefreshConfig = [](const Context&) { return Ok(); };
      x.CurrentVersion = [] { return std::string("9.0.1"); };
      x.AutoCancelDisabled = [] { return false; };
      x.CurrentPool = [this] { return engine->Pool(); };
      x.SupportBundle = [](const Context&) {};
      return NewDefaultExecutor(c, std::move(s), std::move(e), x);
    };
    return env;
  }
  // Every state up to and including last succeeded, heading for desired.
  void StoreSucceededUpTo(const std::string& last, const std::string& desired,
                          std::function<void(dm::UpgradeContext&, std::vector<progress::Status>&)> more = {}) {
    auto c = dm::NewUpgradeContext("uuid-1", {}, "9.0.1");
    c.DesiredState = dm::StateByName(desired);
    std::vector<progress::Status> subs;
    auto t = std::chrono::system_clock::now() - minutes(30);
    for (std::int64_t o = 1; o <= dm::OrderOf(last); ++o) {
      for (const auto& [name, st] : dm::States()) {
        if (st.Order != o) continue;
        progress::Status s;
        s.Key = name;
        s.StartTime = t;
        s.EndTime = t + minutes(1);
        s.LastUpdate = *s.EndTime;
        s.Progress = 100;
        subs.push_back(s);
        t += minutes(1);
      }
    }
    if (more) more(c, subs);
    c.SetCombinedStatus(progress::NewCombinedStatus("zor", dm::StateCount(), subs));
    ASSERT_TRUE(store->Save(ctx, c));
  }

  HeldRuns runs;
};

TEST_F(RestartBetweenStatesTest, ApplyAgainRunsTheStateThatWasAboutToStart) {
  struct Case {
    const char* name;
    bool target;         // the target peer (its switchover closed)
    const char* last;    // the last succeeded state
    const char* desired;
    const char* next;    // the state cut off as it was about to start
    std::vector<std::string> alongside = {};  // started with it by the apply
    bool cancelable = true;
  };
  const std::vector<Case> cases = {
      {"Initialize to Precheck", false, "Initialize", "Switchover", "Precheck"},
      {"Stage to Expand, which needs Stage finished", false, "Stage", "Switchover", "Expand"},
      {"Expand to the three side by side", false, "Expand", "Switchover", "FileReplicate", {"Prepare", "ScheduleWait"}},
      {"ScheduleWait to Switchover", false, "ScheduleWait", "Switchover", "Switchover"},
      {"on the target, Switchover to WaitForSourceShutdown", true, "Switchover", "PostUpgrade",
       "WaitForSourceShutdown"},
      // Killed inside its take-over: the source's states completed here, the
      // aim of PostUpgrade not yet stored.
      {"on the target, taken over before it aimed for PostUpgrade", true, "Switchover", "Switchover",
       "WaitForSourceShutdown"},
      {"on the target, WaitForSourceShutdown to TargetSwitchover", true, "WaitForSourceShutdown", "PostUpgrade",
       "TargetSwitchover"},
      // Past its contract the upgraded appliance is no target peer.
      {"past the contract, Contract to PostUpgrade", false, "Contract", "PostUpgrade", "PostUpgrade", {}, false},
  };
  const auto suspended = "korvane.deployment.migration_upgrade.operation_suspended_error";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOrchestratorForTest();
    runs.Clear();
    engine->target = c.target;
    StoreSucceededUpTo(c.last, c.desired);
    ASSERT_TRUE(Init(ctx, store, runs.All(), RealExecutor()));

    // The restart shows the state cut off as it started, as it would had
    // the kill come an instant later.
    dm::UpgradeContext u = store->Get();
    progress::Status next = u.Status(c.next);
    ASSERT_EQ(next.TaskStatus(), progress::kFailed);
    EXPECT_EQ(Of(*next.FailureError).ids.front(), suspended);
    EXPECT_TRUE(next.StartTime && next.EndTime);
    EXPECT_EQ(next.Progress, 0);
    EXPECT_EQ(u.CombinedStatus.TaskStatus(), progress::kFailed) << "the caller sees the upgrade stopped";
    EXPECT_EQ(u.StatusState, dm::StateByName(c.next).RunningStatus);
    for (const auto& s : c.alongside) EXPECT_EQ(u.Status(s).TaskStatus(), progress::kPending) << s;
    ASSERT_TRUE(ProcessUpgrade(ctx, store));
    EXPECT_TRUE(runs.Started().empty());

    // Applied again as the user does, the state runs.
    auto found = GetUpgradeOrchestrator();
    ASSERT_TRUE(found);
    std::shared_ptr<UpgradeOrchestrator> o = *found;
    ASSERT_TRUE(o->ValidateApplySpec(ctx, {}));
    auto applied = o->Apply(ctx, {});
    ASSERT_TRUE(applied) << applied.error().Text();
    ASSERT_TRUE(runs.WaitStarted(c.next));
    for (const auto& s : c.alongside) ASSERT_TRUE(runs.WaitStarted(s)) << s;
    ASSERT_TRUE(Within([&] { return store->Get().Status(c.next).TaskStatus() == progress::kRunning; }));
    EXPECT_FALSE(store->Get().CombinedStatus.FailureError);

    // And a cancel still works while it runs.
    EXPECT_EQ(static_cast<bool>(o->Cancel(ctx)), c.cancelable);
    if (c.cancelable) {
      ASSERT_TRUE(runs.WaitStarted("Cancel"));
    }
    o.reset();
    ResetOrchestratorForTest();  // the executor ends, and with it every run
    std::vector<std::string> once = runs.Started();
    EXPECT_EQ(std::count(once.begin(), once.end(), c.next), 1) << "started by the apply only";
  }
}

// The state about to start ends like one cut off while it ran: canceled by
// the target's request, or cancelled by the upgrade's own policy.
TEST_F(RestartBetweenStatesTest, TheStateAboutToStartIsCancelledLikeARunningOne) {
  struct Case {
    const char* name;
    bool marker;
    bool autoCancel;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"cancel marker", true, false, "korvane.deployment.migration_upgrade.operation_canceled"},
      {"auto-cancel", false, true, "korvane.deployment.migration_upgrade.operation_suspended_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOrchestratorForTest();
    runs.Clear();
    std::filesystem::remove(dir.path().string() + "/cancel");
    if (c.marker) Marker("cancel");
    engine->target = false;
    StoreSucceededUpTo("Stage", "Switchover", [&](dm::UpgradeContext& u, std::vector<progress::Status>&) {
      if (c.autoCancel) u.UpgradeParameters.CancellationPolicy = dm::CancellationPolicy{.AutoCancel = true};
    });
    ASSERT_TRUE(Init(ctx, store, runs.All(), RealExecutor()));
    progress::Status next = store->Get().Status("Expand");
    ASSERT_TRUE(next.FailureError);
    EXPECT_EQ(Of(*next.FailureError).ids.front(), c.error);
    ASSERT_TRUE(ProcessUpgrade(ctx, store));
    ASSERT_TRUE(runs.WaitStarted("Cancel"));
    EXPECT_EQ(runs.Started(), std::vector<std::string>{"Cancel"});
    ResetOrchestratorForTest();
  }
}

// Past the contract a cancel is refused: an auto-cancel policy must not ask
// for one at start-up, whose refusal would end the service's start.
TEST_F(RestartBetweenStatesTest, PastTheContractAnAutoCancelPolicyLetsTheServiceStart) {
  struct Case {
    const char* name;
    bool running;  // PostUpgrade had its record; else cut off before it
  };
  for (const Case& c : std::vector<Case>{{"PostUpgrade running", true}, {"PostUpgrade about to start", false}}) {
    SCOPED_TRACE(c.name);
    ResetOrchestratorForTest();
    runs.Clear();
    engine->target = false;
    StoreSucceededUpTo("Contract", "PostUpgrade", [&](dm::UpgradeContext& u, std::vector<progress::Status>& subs) {
      u.UpgradeParameters.CancellationPolicy = dm::CancellationPolicy{.AutoCancel = true};
      if (!c.running) return;
      progress::Status s;
      s.Key = "PostUpgrade";
      s.StartTime = std::chrono::system_clock::now();
      s.LastUpdate = *s.StartTime;
      s.Progress = 20;
      subs.push_back(s);
    });
    ASSERT_TRUE(Init(ctx, store, runs.All(), RealExecutor()));
    ASSERT_EQ(store->Get().Status("PostUpgrade").TaskStatus(), progress::kFailed);
    auto processed = ProcessUpgrade(ctx, store);
    EXPECT_TRUE(processed) << processed.error().Text();
    EXPECT_TRUE(runs.Started().empty()) << "no cancel is asked for";
    ResetOrchestratorForTest();
  }
}

// A restart that cut no state off between two leaves the records alone.
TEST_F(RestartBetweenStatesTest, NoStateIsAddedWhereNoneWasAboutToStart) {
  auto rec = [](const char* key, auto how) {
    progress::Status s;
    s.Key = key;
    s.StartTime = std::chrono::system_clock::now();
    s.LastUpdate = *s.StartTime;
    how(s);
    return s;
  };
  struct Case {
    const char* name;
    bool target;
    const char* last;  // the last succeeded state; empty: none
    const char* desired;
    std::function<void(std::vector<progress::Status>&)> more = {};
  };
  const std::vector<Case> cases = {
      {"the desired state reached", false, "Stage", "Stage"},
      {"a state paused", false, "Initialize", "Switchover",
       [&](auto& subs) { subs.push_back(rec("Precheck", [](auto& s) { s.PausedAt = "BEFORE_SWITCHOVER"; })); }},
      {"a state failed", false, "Initialize", "Switchover",
       [&](auto& subs) { subs.push_back(rec("Precheck", [](auto& s) { s.FailureError = Error("earlier"); })); }},
      {"nothing succeeded yet", false, "", "Initialize"},
      {"a cancel asked for", false, "Expand", "Cancel"},
      // The target's copy of the source's upgrade until its own switchover.
      {"on the target, its switchover open", true, "ScheduleWait", "Switchover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOrchestratorForTest();
    engine->target = c.target;
    StoreSucceededUpTo(c.last, c.desired, [&](dm::UpgradeContext&, std::vector<progress::Status>& subs) {
      if (c.more) c.more(subs);
    });
    const dm::UpgradeContext before = store->Get();
    ASSERT_TRUE(Init(ctx, store, runs.All(), RealExecutor()));
    const dm::UpgradeContext after = store->Get();
    ASSERT_EQ(after.CombinedStatus.SubStatus.size(), before.CombinedStatus.SubStatus.size());
    for (std::size_t i = 0; i < before.CombinedStatus.SubStatus.size(); ++i) {
      EXPECT_EQ(after.CombinedStatus.SubStatus[i].Key, before.CombinedStatus.SubStatus[i].Key);
      EXPECT_EQ(after.CombinedStatus.SubStatus[i].TaskStatus(), before.CombinedStatus.SubStatus[i].TaskStatus());
    }
    EXPECT_EQ(after.StatusState, before.StatusState);
    ResetOrchestratorForTest();
  }
}

}  // namespace
}  // namespace zelc::upgrade::zor

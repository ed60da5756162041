#include "server/upgrade/zor/orchestrator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"

namespace zelc::upgrade::zor {
namespace {

namespace dm = datamodels;
using std::chrono::minutes;

// Records the states it is asked for.
class RecordingExecutor : public Executor {
 public:
  zelc::Status Deinitialize(const Context&) override { return Ok(); }
  zelc::Status Initialize(const Context&) override { return Ok(); }
  zelc::Status Resume(const Context&) override { return Ok(); }
  void Shutdown(const Context&) override {}
  zelc::Status Transition(const Context&, const dm::ZORState& s) override {
    asked.push_back(s.Name);
    return Ok();
  }
  std::vector<std::string> asked;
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

  localization::testing::Localized loc{localization::testing::FourLocales()};
  Context ctx;
  std::shared_ptr<dataproviders::UpgradeContextProvider> store =
      dataproviders::NewUpgradeContextProvider(dataproviders::NewInMemoryUpgradeContextProvider());
  std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();
  DefaultZorOrchestrator orch{store, executor, [] { return std::chrono::nanoseconds(minutes(30)); }};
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

}  // namespace
}  // namespace zelc::upgrade::zor

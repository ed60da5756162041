#include "server/upgrade/zor/tasks/tasks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/zor/startup.h"
#include "server/util/crypto/crypto.h"
#include "server/upgrade/zor/converters/quarnconverter.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/precheck/controller.h"
#include "server/zor/precheck/process/process.h"
#include "server/zor/upgrade/process/testing/recording.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"
// Last: its namespace "quarn" below zelc::util hides the framework's in
// headers included after it.
#include "server/util/quarn/task.h"

namespace zelc::upgrade::zor::tasks {
namespace {

namespace fs = std::filesystem;
namespace rec = zelc::zor::upgrade::process::testing;
namespace cfg = zelc::zor::internal::cfg;
using quarnapi::notifications::Notification;

const quarn::common::StandardErrorFields* Std(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}
std::string MsgId(const std::optional<Error>& e) {
  if (!e) return "";
  auto* f = Std(*e);
  return f && !f->Messages.empty() ? f->Messages[0].Id : "<" + e->Text() + ">";
}
Notification Note(std::string id) {
  Notification n;
  n.Id = std::move(id);
  return n;
}
NotificationsRecord Notes(std::vector<std::string> errors, std::vector<std::string> warnings = {}) {
  NotificationsRecord r;
  if (!errors.empty()) r.Errors.emplace();
  for (auto& e : errors) r.Errors->push_back(Note(e));
  if (!warnings.empty()) r.Warnings.emplace();
  for (auto& w : warnings) r.Warnings->push_back(Note(w));
  return r;
}
size_t Count(const std::optional<std::vector<Notification>>& l) { return l ? l->size() : 0; }

struct FakeOrchestrator : UpgradeOrchestrator {
  zelc::Status canRun = Ok();
  datamodels::ValidationParams running;
  std::optional<bool> askedWithoutSpec;
  zelc::Status Apply(const Context&, const datamodels::ApplySpec&) override { return Ok(); }
  zelc::Status CanRunPrecheck(const Context&, bool withoutSpec) override {
    askedWithoutSpec = withoutSpec;
    return canRun;
  }
  zelc::Status Cancel(const Context&) override { return Ok(); }
  std::string CheckPlannedDowntime(const Context&, std::int64_t) override { return "YES"; }
  datamodels::ValidationParams GetValidationParams() override { return running; }
  zelc::Status Initialize(const Context&, const datamodels::UpgradeParameters&) override { return Ok(); }
  std::optional<config::Status> Status(const Context&) override { return std::nullopt; }
  zelc::Status Switchover(const Context&, std::optional<datamodels::TimePoint>) override { return Ok(); }
  zelc::Status TargetSwitchover(const Context&) override { return Ok(); }
  zelc::Status ValidateApplySpec(const Context&, const datamodels::ApplySpec&) override { return Ok(); }
  zelc::Status ValidateVersionSupport(const Context&, const datamodels::UpgradeParameters&) override { return Ok(); }
};

class TasksTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    testutil::RootedTest::SetUp();
    zelc::zor::precheck::process::SetSteps(steps_, false);
    SetOrchestratorForTest(orch_);
    ctx_ = WithValue(Context::Background(), util::quarn::kTaskIDKey, std::string("abc:1"));
  }
  void TearDown() override {
    zelc::zor::precheck::process::SetSteps(nullptr);
    ResetOrchestratorForTest();
    testutil::RootedTest::TearDown();
  }
  // The precheck function: records what it was given, answers with execs.
  precheckFunc Fn(std::vector<PrecheckExecution> execs, std::optional<Error> err = std::nullopt) {
    return [this, execs, err](const Context& ctx, const datamodels::ValidationParams& p, const ValidationOptions& o) {
      seenParams_ = p;
      seenOpts_ = o;
      // The engine's environment is reachable from the prechecks.
      seenStatus_ = cfg::ParamUpgradeStatus.Load(ctx).value_or("<unreadable>");
      return ValidationOutcome{{o.Perspective, execs, std::nullopt}, err};
    };
  }
  // The upgrade context store the running engine's steps were handed.
  std::shared_ptr<dataproviders::UpgradeContextProvider> StepUCP(const std::string& step) {
    for (const auto& r : steps_->Requests()) {
      if (r.Step() != step || r.Inputs.empty()) continue;
      if (auto* p = std::any_cast<std::shared_ptr<dataproviders::UpgradeContextProvider>>(&r.Inputs[0])) return *p;
    }
    return nullptr;
  }
  void DiscoveryAsks() {
    steps_->On("patchRunner.Discovery", [](const Context& ctx) -> workflow::process::ExecResult {
      auto s = cfg::PatchRunnerHookDiscovery.Store(
          ctx, workflow::env::RawJSON{R"({"requirements":{"questions":[{"userDataId":"vc.user"}]},"mismatches":[{"problemId":"m1","severity":"warning"}]})"});
      return {"", s ? std::nullopt : std::optional<Error>(s.error())};
    });
  }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context ctx_ = Context::Background();
  std::shared_ptr<rec::Log> log_ = std::make_shared<rec::Log>();
  std::shared_ptr<rec::RecordingSteps> steps_ = std::make_shared<rec::RecordingSteps>(log_);
  std::shared_ptr<FakeOrchestrator> orch_ = std::make_shared<FakeOrchestrator>();
  datamodels::ValidationParams seenParams_;
  ValidationOptions seenOpts_;
  std::string seenStatus_;
};

TEST(PrecheckDetails, StatesNotificationsErrorsAndSummary) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  std::vector<PrecheckExecution> execs = {
      {"disabled", true, true, Error("x"), std::nullopt},
      {"done", false, true, std::nullopt, Notes({}, {"w1"})},
      {"skipped", false, false, std::nullopt, Notes({"e1"})},
      {"broken", false, true, Error("boom"), Notes({}, {"w2"})},
      {"failing", false, true, std::nullopt, Notes({"e1", "e2"})},
  };
  auto d = ConstructPrecheckDetails(execs);
  ASSERT_EQ(d.size(), 5u);
  std::vector<std::string> states;
  for (const auto& r : d) states.push_back(r.state);
  EXPECT_EQ(states, (std::vector<std::string>{"DISABLED", "EXECUTED", "SKIPPED", "EXECUTED", "EXECUTED"}));
  EXPECT_TRUE(d[0].error);
  EXPECT_FALSE(d[1].error);
  EXPECT_FALSE(d[0].notifications);
  ASSERT_TRUE(d[4].notifications);
  EXPECT_EQ(Count(d[4].notifications->Errors), 2u);

  fakes::LogCapture log;
  LogPrecheckSummary(Context::Background(), execs);
  auto lines = log.Messages();
  auto has = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  EXPECT_TRUE(has("  - broken: execution error"));  // once, before its warnings
  EXPECT_TRUE(has("  - failing: validation errors (2)"));
  EXPECT_TRUE(has("  - done: validation warnings (1)"));
  EXPECT_EQ(log.Containing("skipped").size(), 0u);
  EXPECT_EQ(log.Containing("disabled").size(), 0u);
  EXPECT_EQ(log.Containing("broken").size(), 1u);

  // Gathered list by list, duplicates removed.
  ValidationResult vr{0, execs, std::nullopt};
  auto all = vr.GatherNotifications();
  EXPECT_EQ(Count(all.Errors), 2u);
  EXPECT_EQ(Count(all.Warnings), 2u);
}

TEST_F(TasksTest, PrecheckOfNewParametersFailsOnErrorNotifications) {
  datamodels::UpgradeParameters params;
  params.Version = "9.1.0.0.200";
  struct Case {
    const char* name;
    std::vector<PrecheckExecution> execs;
    std::optional<Error> fnErr;
    std::string id;
  } cases[] = {
      {"clean", {{"a", false, true, std::nullopt, Notes({}, {"w"})}}, std::nullopt, ""},
      {"error notification", {{"a", false, true, std::nullopt, Notes({"e"})}}, std::nullopt,
       "korvane.deployment.migration_upgrade.precheck_failed"},
      {"precheck function fails", {}, Error("runner down"), "<runner down>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = NewZORPrecheckTask(params, Real("/storage/lifecycle/zelc/zor-precheck"), Fn(c.execs, c.fnErr));
    auto out = task.Run(ctx_);
    EXPECT_EQ(MsgId(out.Err), c.id);
    EXPECT_EQ(out.Result.details.size(), c.execs.size());
    EXPECT_EQ(seenParams_.Version, "9.1.0.0.200");
    EXPECT_EQ(seenOpts_.Perspective, 0);
    EXPECT_EQ(seenOpts_.MaxConcurrency, 0);  // no service configuration: the runner reads 5
    EXPECT_EQ(seenStatus_, "NotRunning");
    EXPECT_EQ(orch_->askedWithoutSpec, false);
  }
  // The engine's execution is named after the task ID up to its colon.
  EXPECT_TRUE(fs::exists(zelc::zor::precheck::StoreDir("preCheck") + "/abc"));
}

TEST_F(TasksTest, DiscoveryQuestionsGiveTheGeneralError) {
  DiscoveryAsks();
  datamodels::UpgradeParameters params;
  auto out = NewZORPrecheckTask(params, Real("/storage/lifecycle/zelc/zor-precheck"),
                                Fn({{"a", false, true, std::nullopt, std::nullopt}}))
                 .Run(ctx_);
  EXPECT_EQ(MsgId(out.Err), "com.tarvik.korvane.zelc.undetected.product.general.error");
  // The mismatch comes first among the notifications.
  ASSERT_EQ(Count(out.Result.notifications.Warnings), 1u);
  EXPECT_EQ((*out.Result.notifications.Warnings)[0].Id, "m1");
  auto ready = NewUpgradeReadinessCheckTask({}, Fn({})).Run(ctx_);
  EXPECT_EQ(MsgId(ready.Err), "com.tarvik.korvane.zelc.undetected.product.general.error");
}

TEST_F(TasksTest, PrecheckRefusedByTheOrchestratorCreatesNoEngine) {
  orch_->canRun = Fail(Error("an upgrade is running"));
  bool ran = false;
  auto out = NewZORPrecheckTask(std::nullopt, Real("/storage/lifecycle/zelc/zor-precheck"),
                                [&](const Context&, const datamodels::ValidationParams&, const ValidationOptions&) {
                                  ran = true;
                                  return ValidationOutcome{};
                                })
                 .Run(ctx_);
  EXPECT_EQ(MsgId(out.Err), "<an upgrade is running>");
  EXPECT_EQ(orch_->askedWithoutSpec, true);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(zelc::zor::precheck::StoreDir("preCheck")));
}

TEST_F(TasksTest, PrecheckOfTheRunningUpgradeUsesAStageFolderOfItsOwn) {
  Put(std::string(util::crypto::kKeyFile), "test-key-for-the-context-file\n");
  orch_->running.Version = "9.1.0.0.300";
  const std::string partition = Real("/storage/lifecycle/zelc/zor-precheck");
  auto out = NewZORPrecheckTask(std::nullopt, partition, Fn({})).Run(ctx_);
  ASSERT_FALSE(out.Err) << MsgId(out.Err);
  EXPECT_EQ(seenParams_.Version, "9.1.0.0.300");
  EXPECT_EQ(seenStatus_, "Running");
  // The steps are given the folder as the appliance names it: they put the
  // file root in front themselves.
  const std::string stage = seenParams_.ScriptsLocation.LocalPath;
  EXPECT_TRUE(stage.starts_with("/storage/lifecycle/zelc/zor-precheck/stageDir")) << stage;
  // Removed when the task ends; the partition stays, private.
  EXPECT_FALSE(fs::exists(Real(stage)));
  EXPECT_EQ(fs::status(partition).permissions() & fs::perms::all, fs::perms::owner_all);
  // The live parameters are only read.
  EXPECT_TRUE(orch_->running.ScriptsLocation.LocalPath.empty());
  // A partition that cannot be made.
  testutil::WriteFile(Real("/storage/lifecycle/zelc/blocked"), "file");
  auto bad = NewZORPrecheckTask(std::nullopt, Real("/storage/lifecycle/zelc/blocked/p"), Fn({})).Run(ctx_);
  EXPECT_EQ(MsgId(bad.Err), "korvane.deployment.migration_upgrade.precheck_dir_creation");
}

TEST_F(TasksTest, ReadinessChecksTheGivenParameters) {
  datamodels::ValidationParams p;
  p.Version = "9.2.0.0.1";
  auto out = NewUpgradeReadinessCheckTask(p, Fn({{"r", false, true, std::nullopt, Notes({"e"})}})).Run(ctx_);
  EXPECT_EQ(MsgId(out.Err), "korvane.deployment.migration_upgrade.readiness_check_failed");
  EXPECT_EQ(seenParams_.Version, "9.2.0.0.1");
  EXPECT_EQ(seenOpts_.Perspective, 3);
  EXPECT_EQ(seenStatus_, "-");
  auto names = log_->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "patchRunner.Discovery"), names.end());
}

TEST_F(TasksTest, PopulateDefaultsKeepsTheCensoredSpecWhenItFails) {
  steps_->On("autoPopulation.Init", [this](const Context& ctx) -> workflow::process::ExecResult {
    auto ucp = StepUCP("autoPopulation.Init");
    if (!ucp) return {"", Error("no store")};
    auto n = Notes({"populate.failed"});
    auto s = ucp->UpdateNotifications(ctx, n);
    return {"", s ? std::nullopt : std::optional<Error>(s.error())};
  });
  auto parsed = converters::migrationInitSpecConverter{}.GetInternalModel(ctx_, {});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  datamodels::UpgradeParameters params = *parsed;
  params.Deployment.RootPassword = "Secret-1!";
  auto out = NewPopulateUpgradeDefaultsTask(params).Run(ctx_);
  EXPECT_EQ(MsgId(out.Err), "korvane.deployment.migration_upgrade.populate_upgrade_defaults.error");
  ASSERT_TRUE(out.Result.spec);
  EXPECT_EQ(out.Result.spec->Deployment.Appliance.RootPassword, "CENSORED");
  EXPECT_EQ(Count(out.Result.notifications.Errors), 1u);
}

}  // namespace
}  // namespace zelc::upgrade::zor::tasks

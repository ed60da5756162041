#include "server/zelctask/unified_precheck_task.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/util/message/message.h"
#include "quarnrt/bindings/error_values.h"

namespace zelc::zelctask {
namespace {

namespace lt = localization::testing;
namespace up = unified_precheck;
using quarnapi::notifications::Notification;
using quarnapi::notifications::Notifications;

std::vector<std::string> MsgIDs(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  std::vector<std::string> out;
  if (!f) return out;
  for (const auto& m : f->Messages) {
    out.push_back(m.Id);
    for (const auto& a : m.Args) out.push_back(a);
    if (m.Params) {
      for (const auto& [k, v] : *m.Params) out.push_back(v.S.value_or(""));
    }
  }
  return out;
}

Notification N(const std::string& id) {
  return {id, std::nullopt, {.Id = id, .DefaultMessage = id, .Args = {}}, std::nullopt};
}

api::PrechecksPrecheckSpec Spec(const std::string& perspective, std::optional<std::string> mech = std::nullopt) {
  api::PrechecksPrecheckSpec s;
  s.Perspective = api::common::PerspectiveEnum(perspective);
  if (mech) s.UpgradeMechanism = api::PrechecksUpgradeMechanismEnum(*mech);
  if (mech == "IN_PLACE_UPGRADE") s.InPlaceUpgradeSpec = api::PrechecksInPlaceUpgradeSpec{{}, "9.0.2.0", std::nullopt};
  return s;
}

// A sub-executor that answers a fixed outcome and counts its calls.
class Fixed final : public up::precheckSubExecutor {
 public:
  explicit Fixed(std::string name) : name(std::move(name)) {}
  up::SubOutcome Execute(const Context&, const api::PrechecksPrecheckSpec&) override {
    ++calls;
    return out;
  }
  std::string name;
  up::SubOutcome out;
  int calls = 0;
};

// The service's own bundles.
lt::Bundles ServiceBundles() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  lt::Bundles b;
  for (const char* l : {"en", "es", "fr", "ja"}) {
    b[l] = testutil::ReadFile(std::string(src ? src : ".") + "/server/localization/locale/" + l + "/zelc.kelmsg");
  }
  return b;
}

class UnifiedTask : public ::testing::Test {
 protected:
  UnifiedPrecheckTask Task(const api::PrechecksPrecheckSpec& s) {
    return UnifiedPrecheckTask(s, inplace, migration, readiness, Context::Background());
  }
  lt::Localized loc_{ServiceBundles()};
  Context ctx = Context::Background();
  std::shared_ptr<Fixed> inplace = std::make_shared<Fixed>("inplace");
  std::shared_ptr<Fixed> migration = std::make_shared<Fixed>("migration");
  std::shared_ptr<Fixed> readiness = std::make_shared<Fixed>("readiness");
};

TEST_F(UnifiedTask, PicksTheChecksByPerspectiveAndMechanism) {
  struct Case {
    std::string perspective;
    std::optional<std::string> mech;
    Fixed* expected;
  } cases[] = {{"UPGRADE_COMMIT", "IN_PLACE_UPGRADE", inplace.get()},
               {"UPGRADE_COMMIT", "MIGRATION_UPGRADE", migration.get()},
               {"UPGRADE_PLANNING", std::nullopt, readiness.get()},
               {"GENERAL_UPGRADE_READINESS", "MIGRATION_UPGRADE", readiness.get()},
               {"UPGRADE_REALIZE_PRE_FLIGHT", std::nullopt, nullptr},
               {"UPGRADE_REALIZE_POST_FLIGHT", std::nullopt, nullptr},
               {"UPGRADE_COMMIT", std::nullopt, nullptr}};
  for (const auto& c : cases) {
    for (auto* f : {inplace.get(), migration.get(), readiness.get()}) f->calls = 0;
    auto out = Task(Spec(c.perspective, c.mech)).RunPrechecks(ctx);
    if (c.expected) {
      EXPECT_EQ(c.expected->calls, 1) << c.perspective;
      EXPECT_FALSE(out.Err) << c.perspective;
      ASSERT_TRUE(out.Result);
    } else {
      ASSERT_TRUE(out.Err) << c.perspective;
      EXPECT_FALSE(out.Result);
      EXPECT_EQ(MsgIDs(*out.Err), (std::vector<std::string>{"unified_precheck.invalid.perspective.and.mechanism.error",
                                                             c.perspective, c.mech.value_or("null"),
                                                             "unified_precheck.invalid.perspective.and.mechanism.resolution"}));
    }
  }
}

TEST_F(UnifiedTask, AnyErrorFailsTheTaskAndKeepsTheResults) {
  api::PrechecksPrecheckResult warned, errored, failedToRun, skipped;
  warned.Id = "warned";
  warned.State = api::common::PrecheckStateEnum("EXECUTED");
  warned.Notifications = Notifications{std::nullopt, std::vector<Notification>{N("w")}, std::nullopt};
  errored = warned;
  errored.Id = "errored";
  errored.Notifications = Notifications{std::nullopt, std::nullopt, std::vector<Notification>{N("e")}};
  failedToRun.Id = "failed-to-run";
  failedToRun.State = api::common::PrecheckStateEnum("EXECUTED");
  Error runErr = util::message::Definition{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                           "com.tarvik.korvane.zelc.general_resolution"}.Err();
  failedToRun.Error_ = quarn::bindings::GetQUARNError(&runErr);
  skipped.Id = "skipped";
  skipped.State = api::common::PrecheckStateEnum("SKIPPED");

  // Warnings alone pass.
  readiness->out.Result.PrechecksResults = std::vector<api::PrechecksPrecheckResult>{warned, skipped};
  auto ok = Task(Spec("UPGRADE_PLANNING")).RunPrechecks(ctx);
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Result->PrechecksResults->size(), 2u);

  readiness->out.Result.PrechecksResults = std::vector<api::PrechecksPrecheckResult>{warned, errored};
  auto bad = Task(Spec("UPGRADE_PLANNING")).RunPrechecks(ctx);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(MsgIDs(*bad.Err)[0], "korvane.deployment.migration_upgrade.precheck_failed");
  EXPECT_EQ(bad.Result->PrechecksResults->size(), 2u);

  // A precheck that failed to run fails the task too: its error becomes an
  // error notification of its result.
  readiness->out.Result.PrechecksResults = std::vector<api::PrechecksPrecheckResult>{warned, failedToRun};
  auto unrun = Task(Spec("GENERAL_UPGRADE_READINESS")).RunPrechecks(ctx);
  ASSERT_TRUE(unrun.Err);
  EXPECT_EQ(MsgIDs(*unrun.Err)[0], "korvane.deployment.migration_upgrade.precheck_failed");
  const auto& r = (*unrun.Result->PrechecksResults)[1];
  ASSERT_TRUE(r.Notifications && r.Notifications->Errors);
  EXPECT_EQ((*r.Notifications->Errors)[0].Message.Id, "com.tarvik.korvane.zelc.undetected.product.general.error");
  EXPECT_TRUE(r.Error_);
  // The summary names it as an execution error.
  bool logged = false;
  for (const auto& m : loc_.log->Messages(lt::Level::Info)) logged |= m == "  - failed-to-run: execution error";
  EXPECT_TRUE(logged);

  // A sub-executor's own error passes through with what it gave.
  readiness->out.Err = Error("runner down");
  auto down = Task(Spec("UPGRADE_PLANNING")).RunPrechecks(ctx);
  EXPECT_EQ(down.Err->Text(), "runner down");
}

// The update precheck of the appliance, as a fake executor.
class FakeUpdateExecutor final : public discovery::precheck::Executor {
 public:
  Result<discovery::precheck::ExecutionResult> Execute(const Context&,
                                                       const discovery::precheck::ExecutionRequest& req) override {
    version = req.TargetVersion;
    if (hold) {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    discovery::precheck::ExecutionResult r;
    r.Issues.Warnings = std::vector<Notification>{N("w1"), N("w2")};
    r.Issues.Errors = std::vector<Notification>{N("e1")};
    return r;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, entered = false, released = false;
  std::string version;
};

TEST_F(UnifiedTask, InPlaceChecksOneAtATime) {
  auto exec = std::make_shared<FakeUpdateExecutor>();
  auto sub = std::make_shared<up::InPlacePrecheckSubExecutor>(
      exec, [](const Context&) -> Result<discovery::config::KrConfig> { return discovery::config::KrConfig{}; });
  UnifiedPrecheckTask t(Spec("UPGRADE_COMMIT", "IN_PLACE_UPGRADE"), sub, migration, readiness, Context::Background());
  auto out = t.RunPrechecks(ctx);
  EXPECT_EQ(exec->version, "9.0.2.0");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(MsgIDs(*out.Err)[0], "korvane.deployment.migration_upgrade.precheck_failed");
  const auto& list = *out.Result->PrechecksResults;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ((*list[0].Notifications->Errors)[0].Id, "e1");
  EXPECT_EQ((*list[1].Notifications->Warnings)[0].Id, "w1");
  EXPECT_EQ((*list[2].Notifications->Warnings)[0].Id, "w2");
  for (const auto& r : list) {
    EXPECT_TRUE(RE2::FullMatch(r.Id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << r.Id;
    EXPECT_EQ(r.State, "EXECUTED");
    EXPECT_FALSE(r.Error_);
  }
  EXPECT_NE(list[0].Id, list[1].Id);

  exec->hold = true;
  auto first = std::async(std::launch::async, [&] { return t.RunPrechecks(ctx); });
  {
    std::unique_lock l(exec->mu);
    exec->cv.wait(l, [&] { return exec->entered; });
  }
  auto second = t.RunPrechecks(ctx);
  ASSERT_TRUE(second.Err);
  EXPECT_EQ(second.Err->Text(), "com.tarvik.quarn.std.errors.not_allowed_in_current_state");
  EXPECT_EQ(MsgIDs(*second.Err)[0], "unified_precheck.inplace.already.running.error");
  {
    std::lock_guard l(exec->mu);
    exec->released = true;
    exec->hold = false;
  }
  exec->cv.notify_all();
  EXPECT_EQ(first.get().Result->PrechecksResults->size(), 3u);
  EXPECT_EQ(t.RunPrechecks(ctx).Result->PrechecksResults->size(), 3u);  // a later one runs
}

class FakeMigrationClient final : public quarnsdk::lcm::deployment::MigrationUpgradeClient {
 public:
  Result<std::string> Check_TaskWithContext(const Context&,
                                            const std::optional<api::MigrationUpgradeInitSpec>& spec) override {
    sawSpec = spec.has_value();
    return std::string("check-1");
  }
  bool sawSpec = false;
};

// The check task's record: a failed task with two details, or (none) a task
// still running; the wait blocks until its context ends when asked to.
class FakeTasks final : public util::quarn::remote::TasksClient {
 public:
  Status WaitForTaskToFinish(const Context& ctx, const std::string&, util::retry::Duration) override {
    if (block) {
      std::mutex mu;
      std::unique_lock l(mu);
      std::condition_variable_any cv;
      cv.wait(l, ctx.StopToken(), [] { return false; });
      return Fail("canceled");
    }
    return Ok();
  }
  Result<quarn::pqy::task::Info> GetTaskInfo(const Context&, const std::string&) override {
    quarn::pqy::task::Info info;
    if (!withResult) return info;
    api::MigrationUpgradeValidationResult r;
    api::MigrationUpgradePrecheckResult a, b;
    a.Id = "precheck.a";
    a.State = api::common::PrecheckStateEnum("EXECUTED");
    b.Id = "precheck.b";
    b.State = api::common::PrecheckStateEnum("SKIPPED");
    r.Details = std::vector<api::MigrationUpgradePrecheckResult>{a, b};
    info.Result = *r.GetDataValue__();
    Error e = util::message::Definition{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                        "com.tarvik.korvane.zelc.general_resolution"}.Err();
    info.Error_ = quarn::bindings::GetQUARNError(&e);
    return info;
  }
  bool block = false, withResult = true;
};

TEST_F(UnifiedTask, MigrationChecksKeepTheCheckTasksDetailsAndEndAtShutdown) {
  auto tasks = std::make_shared<FakeTasks>();
  auto client = std::make_shared<FakeMigrationClient>();
  auto sub = std::make_shared<up::MigrationUpgradePrecheckSubExecutor>(client, tasks);
  auto spec = Spec("UPGRADE_COMMIT", "MIGRATION_UPGRADE");
  spec.MigrationUpgradeSpec = api::MigrationUpgradeInitSpec{};
  auto failed = sub->Execute(ctx, spec);
  EXPECT_TRUE(client->sawSpec);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(MsgIDs(*failed.Err)[0], "com.tarvik.korvane.zelc.undetected.product.general.error");
  ASSERT_EQ(failed.Result.PrechecksResults->size(), 2u);
  EXPECT_EQ((*failed.Result.PrechecksResults)[1].Id, "precheck.b");
  EXPECT_EQ((*failed.Result.PrechecksResults)[1].State, "SKIPPED");

  // No result value: the fetch's error and no results.
  tasks->withResult = false;
  auto none = sub->Execute(ctx, spec);
  EXPECT_TRUE(none.Err);
  EXPECT_FALSE(none.Result.PrechecksResults);

  // A wait in progress ends when the service stops.
  tasks->block = true;
  auto [shutdown, stop] = WithCancel(Context::Background());
  UnifiedPrecheckTask t(spec, inplace, sub, readiness, shutdown);
  auto run = std::async(std::launch::async, [&] { return t.Run(ctx); });
  stop();
  auto out = run.get();
  EXPECT_TRUE(out.Err);
}

}  // namespace
}  // namespace zelc::zelctask

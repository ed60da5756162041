#include "server/util/quarn/task.h"
#include "server/util/quarn/pool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/security/identity.h"
#include "server/localization/localization_testing.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"

namespace zelc::util::quarn {
namespace {

namespace tasks = ::quarn::tasks;
namespace errors = ::quarn::standard::errors;
namespace core = ::quarn::core;
using ::quarn::pqy::task::kFailed;
using ::quarn::pqy::task::kPending;
using ::quarn::pqy::task::kSucceeded;

constexpr const char* kService = "com.example.demo";

class Capture : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu);
    lines.emplace_back(e.level, std::string(e.message));
  }
  bool Has(pkg::logger::Level level, const std::string& prefix) {
    std::lock_guard l(mu);
    for (auto& [lv, msg] : lines)
      if (lv == level && msg.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::pair<pkg::logger::Level, std::string>> lines;
};

// Work given as a function.
class Work : public TaskImplementation {
 public:
  explicit Work(std::function<TaskOutcome(const Context&)> fn) : fn_(std::move(fn)) {}
  TaskOutcome Run(const Context& ctx) override { return fn_(ctx); }

 private:
  std::function<TaskOutcome(const Context&)> fn_;
};

TaskImplementationPtr Returns(TaskOutcome out) {
  return std::make_shared<Work>([out](const Context&) { return out; });
}

localization::testing::Bundles TaskBundles() {
  auto b = localization::testing::FourLocales();
  b["en"] += "com.tarvik.korvane.zelc.task_starting = The task is starting.\n";
  return b;
}

class TaskBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loc_.status.has_value());
    cap_ = std::make_shared<Capture>();
    cap_->level = pkg::logger::Level::Trace;
    logger::SetProcessLoggerForTest(logger::Logger(cap_));
    manager_ = tasks::NewInMemoryManager({tasks::WithTaskPreservationTime(std::chrono::hours(24))});
    ctx_ = core::WithTaskInvocationContext(Context::Background(), {kService, "check", ::quarn::bindings::NewStringType()});
    ec_ = core::NewExecutionContext(nullptr, core::NewUserPasswordSecurityContext("alice", "secret"));
  }
  void TearDown() override { logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }

  Task Build(TaskImplementationPtr work, bool userBound = false) {
    auto b = NewTaskBuilder(ec_, manager_);
    if (userBound) b.UserBound();
    auto t = b.Build(ctx_, std::move(work));
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
    return std::move(*t);
  }
  tasks::Info Read(const std::string& id) {
    auto i = manager_->GetTaskInfo(id);
    EXPECT_TRUE(i.has_value());
    return i.value_or(tasks::Info{});
  }

  localization::testing::Localized loc_{TaskBundles()};
  std::shared_ptr<Capture> cap_;
  tasks::InMemoryManagerPtr manager_;
  Context ctx_;
  core::ExecutionContextPtr ec_;
};

TEST_F(TaskBuilderTest, BuiltTaskIsPendingWithTheDefaultDescriptionAndAUuidIdentifier) {
  Task t = Build(Returns({}));
  EXPECT_TRUE(RE2::FullMatch(t.ID, "[0-9a-f-]{36}:com\\.example\\.demo")) << t.ID;
  tasks::Info i = Read(t.ID);
  EXPECT_EQ(i.Status, kPending);
  EXPECT_EQ(i.Description.Id, "general.task.description");
  EXPECT_EQ(i.Description.DefaultMessage, "This task does not have a description.");
  EXPECT_EQ(i.Description.Localized, "This task does not have a description.");
  EXPECT_FALSE(i.Cancelable);
  EXPECT_FALSE(i.User);

  ::quarn::standard::LocalizableMessage d;
  d.Id = "demo.check";
  auto described = NewTaskBuilder(ec_, manager_).WithDescription(d).Build(ctx_, Returns({}));
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(Read(described->ID).Description.Id, "demo.check");
}

TEST_F(TaskBuilderTest, BuildWithoutTaskInvocationContextCreatesNothing) {
  auto t = NewTaskBuilder(ec_, manager_).Build(Context::Background(), Returns({}));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "context with key task invocation context not found");
  EXPECT_TRUE(cap_->Has(pkg::logger::Level::Error, "Unable to create the task: "));
  EXPECT_EQ(manager_->Size(), 0u);
}

TEST_F(TaskBuilderTest, UserBinding) {
  EXPECT_EQ(Read(Build(Returns({}), true).ID).User, "alice");
  EXPECT_FALSE(Read(Build(Returns({}), false).ID).User);
  ec_ = core::NewExecutionContext(nullptr, core::NewSessionSecurityContext("s-1"));  // no "userName"
  EXPECT_FALSE(Read(Build(Returns({}), true).ID).User);
  // A session or token caller owns its task through its identity, which
  // outranks "userName"; a "localos" identity by its bare name.
  struct Owner {
    std::shared_ptr<::quarn::security::UserIdentity> identity;
    const char* want;
  } owners[] = {
      {::quarn::security::NewUserIdentity("Operator", "corp.local", std::nullopt), "Operator@corp.local"},
      {::quarn::security::NewUserIdentity("ops", "localos", std::nullopt), "ops"},
      {::quarn::security::NewUserIdentity("root", std::nullopt, std::nullopt), "root"},
  };
  for (const auto& o : owners) {
    ec_ = core::NewExecutionContext(nullptr, core::NewUserPasswordSecurityContext("alice", "secret"));
    ec_->GetSecurityContext()->SetProperty(core::kAuthnIdentityKey, o.identity);
    EXPECT_EQ(Read(Build(Returns({}), true).ID).User, o.want);
  }
  ec_ = nullptr;
  EXPECT_FALSE(Read(Build(Returns({}), true).ID).User);
}

TEST_F(TaskBuilderTest, WorkContextCarriesTaskIdAndUserWithDomain) {
  struct Case {
    const char* name;
    std::shared_ptr<::quarn::security::UserIdentity> identity;
    std::string want;
    bool warns;
  } cases[] = {
      {"user and domain", ::quarn::security::NewUserIdentity("u", "corp.local", std::nullopt), "u@corp.local", false},
      {"no domain", ::quarn::security::NewUserIdentity("u", std::nullopt, std::nullopt), "u@", false},
      {"no identity", nullptr, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_->lines.clear();
    ec_ = core::NewExecutionContext(nullptr, core::NewUserPasswordSecurityContext("u", "p"));
    if (c.identity) ec_->GetSecurityContext()->SetProperty(core::kAuthnIdentityKey, c.identity);
    std::string seenId, seenUser;
    Task t = Build(std::make_shared<Work>([&](const Context& ctx) {
      seenId = *ctx.Value(kTaskIDKey);
      seenUser = *ctx.Value(kUsernameKey);
      return TaskOutcome{TaskResult::Of(std::string("ok")), std::nullopt};
    }));
    t.Run();
    EXPECT_EQ(seenId, t.ID);
    EXPECT_EQ(seenUser, c.want);
    EXPECT_EQ(cap_->Has(pkg::logger::Level::Warning, "Unable to get user identity from the execution context"),
              c.warns);
  }
}

TEST_F(TaskBuilderTest, RunOutcomes) {
  errors::NotAllowedInCurrentState refused;
  refused.ErrorType = errors::ErrorTypeEnum("NOT_ALLOWED_IN_CURRENT_STATE");
  ::quarn::standard::LocalizableMessage why;
  why.Id = "demo.refused";
  refused.Messages = {why};

  struct Case {
    const char* name;
    TaskOutcome out;
    const ::quarn::pqy::task::StatusEnum& status;
    const char* result;   // nullptr: none
    const char* error;    // wire name, nullptr: none
  } cases[] = {
      {"result", {TaskResult::Of(std::string("report")), std::nullopt}, kSucceeded, "report", nullptr},
      {"standard error", {{}, refused.ToError()}, kFailed, nullptr,
       "com.tarvik.quarn.std.errors.not_allowed_in_current_state"},
      {"standard error and partial result", {TaskResult::Of(std::string("half")), refused.ToError()}, kFailed, "half",
       "com.tarvik.quarn.std.errors.not_allowed_in_current_state"},
      {"plain error", {{}, Error("disk on fire")}, kFailed, nullptr, "com.tarvik.quarn.std.errors.error"},
      {"unconvertible result", {TaskResult::Of(std::int64_t{42}), std::nullopt}, kFailed, nullptr,
       "com.tarvik.quarn.std.errors.internal_server_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = Build(Returns(c.out));
    t.Run();
    tasks::Info i = Read(t.ID);
    EXPECT_EQ(i.Status, c.status);
    ASSERT_TRUE(i.Progress);
    EXPECT_EQ(i.Progress->Total, 100);
    EXPECT_EQ(i.Progress->Completed, c.status == kSucceeded || !c.out.Err ? 100 : 0);
    EXPECT_EQ(i.Progress->Message.Id, "com.tarvik.korvane.zelc.task_starting");
    EXPECT_EQ(i.Progress->Message.DefaultMessage, "The task is starting.");
    if (c.result) {
      ASSERT_TRUE(i.Result);
      EXPECT_EQ(static_cast<const ::quarn::data::StringValue&>(*i.Result).Value(), c.result);
    } else {
      EXPECT_FALSE(i.Result);
    }
    if (c.error) {
      ASSERT_TRUE(i.Error_);
      EXPECT_EQ(i.Error_->Name(), c.error);
    } else {
      EXPECT_FALSE(i.Error_);
    }
    EXPECT_TRUE(i.EndTime);
  }
}

TEST_F(TaskBuilderTest, PlainErrorBecomesTheGeneralErrorWithTheTwoDefaultMessages) {
  Task t = Build(Returns({{}, Error("disk on fire")}));
  t.Run();
  EXPECT_TRUE(cap_->Has(pkg::logger::Level::Warning, "The execution returned none Quarn error: disk on fire"));
  EXPECT_TRUE(cap_->Has(pkg::logger::Level::Error, "Tasks " + t.ID + " failed with error: disk on fire"));
  auto back = errors::StandardErrorFromValue(Read(t.ID).Error_);
  ASSERT_TRUE(back.has_value());
  const auto* e = errors::AsStandardError<errors::Error>(*back);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorType->Text(), "ERROR");
  ASSERT_EQ(e->Messages.size(), 2u);
  EXPECT_EQ(e->Messages[0].Id, "com.tarvik.korvane.zelc.undetected.product.general.error");
  EXPECT_EQ(e->Messages[1].Id, "com.tarvik.korvane.zelc.general_resolution");
  EXPECT_EQ(e->Messages[0].DefaultMessage, "An internal error occurred.");
}

TEST_F(TaskBuilderTest, ThrowingWorkEndsItsTaskFailed) {
  Task t = Build(std::make_shared<Work>([](const Context&) -> TaskOutcome { throw std::runtime_error("boom"); }));
  t.Run();
  EXPECT_EQ(Read(t.ID).Status, kFailed);
  EXPECT_TRUE(cap_->Has(pkg::logger::Level::Error, "Tasks " + t.ID + " failed with error: task work failed: boom"));
}

TEST_F(TaskBuilderTest, BuiltTasksCannotBeCancelled) {
  Task t = Build(Returns({}));
  auto st = manager_->Cancel(t.ID, *ec_);
  ASSERT_FALSE(st.has_value());
  const auto* e = errors::AsStandardError<errors::InternalServerError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Messages.at(0).DefaultMessage, "task " + t.ID + " is not cancelable");
}

TEST_F(TaskBuilderTest, RunOfAForgottenTaskLogsAndGivesUp) {
  Task t("gone:com.example.demo", Returns({}), ctx_, manager_);
  t.Run();
  EXPECT_TRUE(cap_->Has(pkg::logger::Level::Error, "Unable to start task gone:com.example.demo: "));
  EXPECT_TRUE(cap_->Has(pkg::logger::Level::Error, "Unable to set error ("));
}

// The pool: one worker and a queue of two hold three tasks; the fourth
// start is refused at once, before a task is made; the stop waits for the
// running task and ends the queued ones unrun.
TEST_F(TaskBuilderTest, ThePoolRefusesPastItsBoundAndItsStopJoinsTheRunningTask) {
  TaskPool pool(1, 2);
  EXPECT_EQ(pool.Bound(), 3u);
  Channel<int> started(8), gate(1);
  std::atomic<int> running{0}, ended{0};
  auto blocking = [&] {
    return std::make_shared<Work>([&](const Context&) -> TaskOutcome {
      ++running;
      IgnoreError(started.Send(Context::Background(), 1));
      IgnoreError(gate.Receive(Context::Background()));
      --running;
      ++ended;
      return {TaskResult::Of(std::string("done")), std::nullopt};
    });
  };
  int builds = 0;
  auto build = [&] {
    ++builds;
    return NewTaskBuilder(ec_, manager_).Build(ctx_, blocking());
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = pool.Start(build);
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
  }
  ASSERT_TRUE(started.Receive(Context::Background()));  // the first runs, two wait
  auto refused = pool.Start(build);
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::AsStandardError<errors::ServiceUnavailable>(refused.error()), nullptr) << refused.error().Text();
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(manager_->Size(), 3u);
  EXPECT_EQ(pool.Held(), 3u);
  EXPECT_EQ(pool.Threads(), 1u);

  std::thread stopper([&] { pool.Stop(); });
  while (!pool.Stopping()) std::this_thread::yield();
  EXPECT_FALSE(pool.Start(build));
  gate.Close();  // the running task may end now
  stopper.join();
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(Read(ids[0]).Status, kSucceeded);
  EXPECT_EQ(Read(ids[1]).Status, kFailed);
  EXPECT_EQ(Read(ids[2]).Status, kFailed);
  EXPECT_EQ(pool.Held(), 0u);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_EQ(builds, 3);
}

// The service's stop ends the work of the running tasks through their
// context, and each fails as cancelled: the pool's stop then returns at
// once instead of after the work's own end (here half a minute on).
TEST_F(TaskBuilderTest, TheStopCancelsTheRunningTasksWhichFailAsCancelled) {
  TaskPool pool(2, 0);
  Channel<int> started(2);
  auto build = [&] {
    return NewTaskBuilder(ec_, manager_).Build(ctx_, std::make_shared<Work>([&](const Context& ctx) -> TaskOutcome {
      IgnoreError(started.Send(Context::Background(), 1));
      if (auto err = ctx.Sleep(std::chrono::seconds(30))) return {{}, *err};
      return {TaskResult::Of(std::string("done")), std::nullopt};
    }));
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto id = pool.Start(build);
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(started.Receive(Context::Background()));
  const auto t0 = std::chrono::steady_clock::now();
  manager_->CancelRunning();
  pool.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  for (const auto& id : ids) {
    tasks::Info info = Read(id);
    EXPECT_EQ(info.Status, kFailed);
    auto back = errors::StandardErrorFromValue(info.Error_);
    ASSERT_TRUE(back.has_value()) << id;
    const auto* e = errors::AsStandardError<errors::Canceled>(*back);
    ASSERT_NE(e, nullptr) << back->Text();
    EXPECT_EQ(e->ErrorType->Text(), "CANCELED");
    ASSERT_EQ(e->Messages.size(), 2u);
    EXPECT_EQ(e->Messages[0].Id, "korvane.deployment.migration_upgrade.operation_stopped");
  }
}

// Room comes back as tasks end: a pool at its bound takes a task again
// once one has ended, and a failed build frees its place; a pool with
// nothing to do holds no thread.
TEST_F(TaskBuilderTest, ThePoolsRoomComesBackAsTasksEnd) {
  TaskPool pool(1, 0);
  Channel<int> done(4);
  auto work = std::make_shared<Work>([&](const Context&) -> TaskOutcome {
    IgnoreError(done.Send(Context::Background(), 1));
    return {};
  });
  auto failing = pool.Start([]() -> Result<Task> { return Fail("no task"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "no task");
  EXPECT_EQ(pool.Held(), 0u);
  for (int i = 0; i < 3; ++i) {
    auto id = pool.Start([&] { return NewTaskBuilder(ec_, manager_).Build(ctx_, work); });
    ASSERT_TRUE(id) << i << ": " << id.error().Text();
    ASSERT_TRUE(done.Receive(Context::Background()));
    // The worker counts the task off just after its end, then ends.
    while (pool.Held() != 0 || pool.Threads() != 0) std::this_thread::yield();
  }
  pool.Stop();
  pool.Stop();
}

}  // namespace
}  // namespace zelc::util::quarn

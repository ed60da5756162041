#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/zor/operatorctl/controller.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::operatorctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const quarn::common::StandardErrorFields* Std(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}
std::string MsgId(const Status& s) {
  if (s) return "";
  auto* f = Std(s.error());
  return f && !f->Messages.empty() ? f->Messages[0].Id : "<" + s.error().Text() + ">";
}

// Polls a condition that an event of another process makes true, up to a
// minute.
template <class F>
bool Eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

std::string Read(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
size_t Runs(const std::string& dir) {
  std::string s = Read(dir + "/runs");
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

class OperatorTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    testutil::RootedTest::SetUp();
    fs::create_directories(OperatorDir());
    fs::create_directories(Real("/storage/lifecycle/zelc"));
    ::setenv("OPERATOR_FLAG", UpgradeFlagPath().c_str(), 1);
    ctl_.ErrorCh = std::make_shared<Channel<Status>>(1);
    ctl_.ResetAfter = 1h;
    ctl_.ops.IsOperatorAtVersion = [](const Context&, const std::string&) -> Result<bool> { return false; };
    ctl_.ops.GetRduStatus = [](const Context&, const quarn::core::ExecutionContextPtr&) -> Result<std::optional<std::string>> {
      return std::optional<std::string>{};
    };
    ctl_.ops.IsInPlaceUpgradeRunning = [](const Context&) -> Result<bool> { return false; };
  }
  void TearDown() override {
    // Stop every stand-in left running, so no loop outlives the test.
    ctl_.ErrorCh = nullptr;
    for (const auto& d : fs::directory_iterator(OperatorDir())) {
      if (!d.is_directory() || d.is_symlink()) continue;
      std::ofstream(d.path() / "behaviour") << "exit:1";
    }
    EXPECT_TRUE(Eventually([&] {
      for (const auto& d : fs::directory_iterator(OperatorDir())) {
        std::string pid = Read((d.path() / "pid").string());
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
      }
      return ctl_.ActiveRuns() == 0;
    }));
    for (auto& t : loops_) t.join();
    ::unsetenv("OPERATOR_FLAG");
    testutil::RootedTest::TearDown();
  }
  // A release folder with the stand-in launcher and a behaviour.
  std::string Release(const std::string& name, const std::string& behaviour) {
    std::string d = OperatorDir() + "/" + name;
    fs::create_directories(d);
    fs::copy_file(fakes::BinDir() + "/../operator/operator.launcher", d + "/operator.launcher",
                  fs::copy_options::overwrite_existing);
    std::ofstream(d + "/behaviour") << behaviour;
    return d;
  }
  void Point(const std::string& d) {
    fs::remove(CurrentLink());
    fs::create_directory_symlink(d, CurrentLink());
  }
  std::string Current() { return fs::read_symlink(CurrentLink()).string(); }
  void StartLoop() {
    loops_.emplace_back([this] { ctl_.Run(bg_); });
  }
  void StageReturns(std::string folder) {
    ctl_.ops.StageOperatorPackage = [folder](const Context&, const StageRequest&) -> Result<std::string> { return folder; };
  }
  OperatorUpgradeSpec Spec() {
    OperatorUpgradeSpec s;
    s.repository.emplace();
    s.repository->Address = *quarn::bindings::Uri::Parse("https://repo.example/zelc");
    return s;
  }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context bg_ = Context::Background();
  Controller ctl_;
  std::vector<std::thread> loops_;
};

TEST_F(OperatorTest, RunGivesUpAfterThreeQuickExits) {
  struct Case {
    std::string behaviour;
    bool errorReported;
  } cases[] = {{"exit:1", true}, {"exit:0", false}};  // an unasked exit 0 is restarted too
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::string a = Release("a", c.behaviour);
    fs::remove(a + "/runs");
    Point(a);
    fakes::LogCapture log;
    ctl_.Run(bg_);
    EXPECT_EQ(Runs(a), 3u);
    EXPECT_TRUE(log.Has("Operator has failed to start successfully after 3 retries"));
    auto last = ctl_.ErrorCh->TryReceive();
    ASSERT_TRUE(last);
    EXPECT_EQ(!*last, c.errorReported);
  }
}

TEST_F(OperatorTest, RunThatLastsResetsTheAttempts) {
  ctl_.ResetAfter = 100ms;
  std::string a = Release("a", "slow-first");
  Point(a);
  fakes::LogCapture log;
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return log.Has("Reseting the retry attempts for starting the operator"); }));
  // Later quick exits must not be reset by a slow machine.
  ctl_.ResetAfter = 1h;
  std::ofstream(a + "/go") << "";
  loops_.back().join();
  loops_.pop_back();
  // Without the reset the second quick failure would have been the last.
  EXPECT_EQ(Runs(a), 4u);
}

TEST_F(OperatorTest, UpgradeSwitchesToTheStagedRelease) {
  std::string a = Release("1.0.0.0.1", "serve");
  std::string b = Release("2.0.0.0.2", "serve");
  Point(a);
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return Runs(a) == 1; }));
  StageReturns(b);
  auto st = ctl_.Upgrade(bg_, "2.0.0.0.2", Spec(), nullptr);
  ASSERT_TRUE(st) << MsgId(st);
  EXPECT_EQ(Current(), b);
  EXPECT_FALSE(UpgradeFlagExists());  // removed by the new instance
  EXPECT_FALSE(fs::exists(a));        // the folder "current" no longer names
  // The new instance removes the flag before it records its start.
  ASSERT_TRUE(Eventually([&] { return Runs(b) == 1; }));
  // The same release again: nothing happens.
  ctl_.ops.IsOperatorAtVersion = [](const Context&, const std::string&) -> Result<bool> { return true; };
  EXPECT_TRUE(ctl_.Upgrade(bg_, "2.0.0.0.2", Spec(), nullptr));
  EXPECT_EQ(Runs(b), 1u);
  // Back to the baseline, which is never removed, then away from it.
  ctl_.ops.IsOperatorAtVersion = [](const Context&, const std::string&) -> Result<bool> { return false; };
  std::string base = Release("baseline", "serve");
  ASSERT_TRUE(ctl_.Upgrade(bg_, std::nullopt, Spec(), nullptr));
  EXPECT_EQ(Current(), base);
  EXPECT_FALSE(fs::exists(b));
  std::string c = Release("3.0.0.0.3", "serve");
  StageReturns(c);
  ASSERT_TRUE(ctl_.Upgrade(bg_, "3.0.0.0.3", Spec(), nullptr));
  EXPECT_EQ(Current(), c);
  EXPECT_TRUE(fs::exists(base + "/operator.launcher"));
}

TEST_F(OperatorTest, FailedStopLeavesTheOldReleaseRunning) {
  struct Case {
    const char* name;
    std::string behaviour;
    bool signal;  // whether the stop request reaches the operator
    std::chrono::milliseconds stopTimeout;
    std::string error;
  } cases[] = {
      {"does not stop in time", "serve", false, 300ms, "timed out waiting for old(1.0.0.0.1) operator to stop"},
      {"stops with a failure", "term-fail:3", true, 60s,
       "error occurred trying to stop old(1.0.0.0.1) operator: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl_.StopTimeout = c.stopTimeout;
    std::string a = Release("1.0.0.0.1", c.behaviour);
    std::string b = Release("2.0.0.0.2", "serve");
    fs::remove(a + "/runs");
    Point(a);
    ctl_.ops = [&] {
      Ops o = DefaultOps();
      o.IsOperatorAtVersion = ctl_.ops.IsOperatorAtVersion;
      o.GetRduStatus = ctl_.ops.GetRduStatus;
      o.IsInPlaceUpgradeRunning = ctl_.ops.IsInPlaceUpgradeRunning;
      if (!c.signal) o.SignalOperator = [](const CommandPtr&, int) -> Status { return Ok(); };
      return o;
    }();
    StageReturns(b);
    fakes::LogCapture log;
    StartLoop();
    ASSERT_TRUE(Eventually([&] { return Runs(a) == 1; }));
    auto st = ctl_.Upgrade(bg_, "2.0.0.0.2", Spec(), nullptr);
    EXPECT_EQ(MsgId(st), "korvane.deployment.migration_upgrade.upgrade_operator.switch_issue");
    EXPECT_TRUE(log.Has("UpgradeOperator failed: could not switch operator: " + c.error))
        << ::testing::PrintToString(log.Containing("could not switch"));
    EXPECT_EQ(Current(), a);
    EXPECT_FALSE(fs::exists(b));
    // The old release serves again: still running, or started anew (and
    // then, as a new instance, it removes the flag).
    if (c.signal) {
      ASSERT_TRUE(Eventually([&] { return Runs(a) == 2 && !UpgradeFlagExists(); }));
    } else {
      EXPECT_TRUE(UpgradeFlagExists());
    }
    // End its loop: every later start fails at once.
    std::ofstream(a + "/behaviour") << "exit:1";
    ::kill(std::stoi(Read(a + "/pid")), SIGKILL);
    auto [wctx, cancel] = WithTimeout(bg_, 60s);
    ASSERT_TRUE(ctl_.ErrorCh->Receive(wctx));
    cancel();
    ASSERT_TRUE(Eventually([&] { return ctl_.ActiveRuns() == 0; }));
    EXPECT_EQ(Runs(a), c.signal ? 4u : 3u);
    fs::remove(UpgradeFlagPath());
  }
}

TEST_F(OperatorTest, OneSwitchAtATime) {
  std::promise<void> entered, release;
  auto releasedF = release.get_future().share();
  ctl_.ops.StageOperatorPackage = [&, releasedF](const Context&, const StageRequest&) -> Result<std::string> {
    entered.set_value();
    releasedF.wait();
    return Fail("repository unreachable");
  };
  auto first = std::async(std::launch::async, [&] { return ctl_.Upgrade(bg_, "2.0.0.0.2", Spec(), nullptr); });
  entered.get_future().wait();
  EXPECT_TRUE(ctl_.Upgrade(bg_, "2.0.0.0.2", Spec(), nullptr));  // the same target: success at once
  EXPECT_EQ(MsgId(ctl_.Upgrade(bg_, "3.0.0.0.3", Spec(), nullptr)),
            "korvane.deployment.migration_upgrade.upgrade_operator.in_progress.error");
  EXPECT_EQ(MsgId(ctl_.Upgrade(bg_, std::nullopt, Spec(), nullptr)),
            "korvane.deployment.migration_upgrade.upgrade_operator.in_progress.error");
  release.set_value();
  EXPECT_FALSE(first.get());
  // Released: the next request gets its own turn.
  ctl_.ops.StageOperatorPackage = [](const Context&, const StageRequest&) -> Result<std::string> { return Fail("x"); };
  EXPECT_FALSE(ctl_.Upgrade(bg_, "3.0.0.0.3", Spec(), nullptr));
}

TEST_F(OperatorTest, RefusalsBeforeStaging) {
  bool staged = false;
  ctl_.ops.StageOperatorPackage = [&](const Context&, const StageRequest&) -> Result<std::string> {
    staged = true;
    return Fail("stop here");
  };
  auto status = [](Result<std::optional<std::string>> r) {
    return [r](const Context&, const quarn::core::ExecutionContextPtr&) { return r; };
  };
  struct Case {
    const char* name;
    std::optional<std::string> version;
    bool spec;
    std::function<void(Ops&)> set;
    std::string id;
  } cases[] = {
      {"not a version", "9.x", true, nullptr, "korvane.deployment.migration_upgrade.upgrade_operator.param_invalid.error"},
      {"no spec, no depot integration", "2.0.0.0.2", false, nullptr,
       "korvane.deployment.migration_upgrade.repository_param.not_set_error"},
      {"upgrade running", "2.0.0.0.2", true, [&](Ops& o) { o.GetRduStatus = status(std::optional<std::string>("INITIALIZING")); },
       "korvane.deployment.migration_upgrade.upgrade_operator.not_allowed.error"},
      {"status unreadable", "2.0.0.0.2", true, [&](Ops& o) { o.GetRduStatus = status(Fail("down")); },
       "korvane.deployment.migration_upgrade.upgrade_operator.not_allowed.error"},
      {"patching running", "2.0.0.0.2", true,
       [](Ops& o) { o.IsInPlaceUpgradeRunning = [](const Context&) -> Result<bool> { return true; }; },
       "korvane.deployment.migration_upgrade.running.patching"},
      {"patching state unreadable", "2.0.0.0.2", true,
       [](Ops& o) { o.IsInPlaceUpgradeRunning = [](const Context&) -> Result<bool> { return Fail("x"); }; },
       "korvane.deployment.migration_upgrade.failed.to.get.state"},
      {"version check fails", "2.0.0.0.2", true,
       [](Ops& o) { o.IsOperatorAtVersion = [](const Context&, const std::string&) -> Result<bool> { return Fail("x"); }; },
       "com.tarvik.korvane.zelc.undetected.product.general.error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ops saved = ctl_.ops;
    if (c.set) c.set(ctl_.ops);
    staged = false;
    auto st = ctl_.Upgrade(bg_, c.version, c.spec ? std::optional(Spec()) : std::nullopt, nullptr);
    EXPECT_EQ(MsgId(st), c.id);
    EXPECT_FALSE(staged);
    ctl_.ops = saved;
  }
  // A finished or cancelled upgrade lets the switch go on to staging.
  for (const char* state : {"UPGRADED", "CANCELED"}) {
    ctl_.ops.GetRduStatus = status(std::optional<std::string>(state));
    staged = false;
    EXPECT_FALSE(ctl_.Upgrade(bg_, "2.0.0.0.2", Spec(), nullptr));
    EXPECT_TRUE(staged) << state;
  }
  // A certificate that does not parse, with checking on.
  auto spec = Spec();
  spec.repository->SslVerify = true;
  spec.repository->Certificate = "not a certificate";
  EXPECT_EQ(MsgId(ctl_.Upgrade(bg_, "2.0.0.0.2", spec, nullptr)),
            "korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.error");
}

TEST_F(OperatorTest, FailedStagingLeavesNothingBehind) {
  std::string a = Release("1.0.0.0.1", "exit:1");
  Point(a);
  ctl_.ops.StageOperatorPackage = stageOperatorPackage;
  auto spec = Spec();
  spec.repository->Address = *quarn::bindings::Uri::Parse("file://" + Real("/missing-repo"));
  auto st = ctl_.Upgrade(bg_, "2.0.0.0.2", spec, nullptr);
  EXPECT_EQ(MsgId(st), "korvane.deployment.migration_upgrade.upgrade_operator.configure.error");
  for (const auto& e : fs::directory_iterator(Real("/storage/lifecycle/zelc"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with("download-")) << e.path();
  }
  EXPECT_EQ(Current(), a);
  EXPECT_FALSE(UpgradeFlagExists());
}

// The new operator removes its hand-over flag as soon as it runs, which may
// be before its start returns to the controller: a stop asked for from then
// on must reach it. The start's hook holds that moment open until the
// stopper has either asked or found the start holding the command.
TEST_F(OperatorTest, AStopAskedForOnceTheChildRunsReachesIt) {
  std::string a = Release("1.0.0.0.1", "serve");
  ASSERT_TRUE(CreateFlagFile());
  auto cmd = std::make_shared<Command>();
  cmd->Path = a + "/operator.launcher";
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  cmd->ChildStdin = p[0];
  cmd->StdinFd = p[1];
  Ops ops = DefaultOps();
  std::thread stopper;
  Status stop = Fail("no stop asked for");
  std::promise<void> decided, hooked;
  cmd->Started = [&](pid_t) {
    struct Done {
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } done{hooked};
    if (auto s = ctl_.WaitFlagFileRemoved(60s); !s) {
      ADD_FAILURE() << "the flag stayed: " << s.error().Text();
      return;
    }
    stopper = std::thread([&] {
      const bool waits = !cmd->Mu.try_lock();
      if (waits) {
        decided.set_value();
      } else {
        cmd->Mu.unlock();
      }
      stop = ops.SignalOperator(cmd, SIGTERM);
      if (!waits) decided.set_value();
    });
    EXPECT_EQ(decided.get_future().wait_for(60s), std::future_status::ready);
  };
  auto run = std::async(std::launch::async, [&] { return ops.RunOperator(bg_, cmd); });
  // A failed start never calls the hook; a start's hook ends by itself.
  auto hook = hooked.get_future();
  while (hook.wait_for(10ms) != std::future_status::ready && run.wait_for(0s) != std::future_status::ready) {
  }
  if (stopper.joinable()) stopper.join();
  EXPECT_TRUE(stop) << stop.error().Text();
  if (!stop) {
    // Not reached: end it once its pid is recorded.
    EXPECT_TRUE(Eventually([&] {
      return run.wait_for(0s) == std::future_status::ready || static_cast<bool>(ops.SignalOperator(cmd, SIGTERM));
    }));
  }
  auto ended = run.get();
  EXPECT_TRUE(ended) << ended.error().Text();
}

TEST_F(OperatorTest, WaitForTheFlagRemoval) {
  // Gone before the wait: at once.
  EXPECT_TRUE(ctl_.WaitFlagFileRemoved(1h));
  ASSERT_TRUE(CreateFlagFile());
  EXPECT_EQ(ctl_.WaitFlagFileRemoved(50ms).error().Text(), "timeout waiting for flag file to be removed");
  // Other files and other changes are ignored; the flag's removal ends it.
  auto waiter = std::async(std::launch::async, [&] { return ctl_.WaitFlagFileRemoved(1h); });
  std::string other = OperatorDir() + "/other";
  std::ofstream(other) << "x";
  fs::remove(other);
  std::ofstream(UpgradeFlagPath()) << "written";
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  fs::remove(UpgradeFlagPath());
  EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace zelc::zor::operatorctl

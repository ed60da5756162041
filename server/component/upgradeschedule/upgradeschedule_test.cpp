#include "server/component/upgradeschedule/upgradeschedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "tests/fakes/clock.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeschedule {
namespace {

namespace dm = upgrade::datamodels;
namespace dp = upgrade::dataproviders;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

constexpr const char* kConfig = "/var/lib/tarvik-zelc/operator/current/zelc_config.yaml";

// The resolution of a schedule error, or empty when the error is another.
std::string Resolution(const Status& s) {
  if (s) return "";
  const auto* p = s.error().Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (f == nullptr || f->Messages.size() != 2 ||
      f->Messages[0].Id != "korvane.deployment.migration_upgrade.scheduled_downtime_not_ready.error") {
    return "";
  }
  return f->Messages[1].Id;
}

// The waiter on a fake clock: the test moves time and waits for the
// waiter's timers, so minutes of schedule pass without real waiting.
class ScheduleTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    store_ = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
    Config("");
  }
  void TearDown() override {
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  void Config(const std::string& upgrade) {
    Put(kConfig, "timeouts:\n  default: {}\nupgrade:\n" + (upgrade.empty() ? std::string("  {}\n") : upgrade));
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx_));
  }
  void Context(const std::string& state, std::int64_t left, bool prestarted, dm::ApplySpec spec,
               bool autoCancel = false) {
    dm::UpgradeContext c;
    c.UUID = "u-1";
    c.StatusState = state;
    c.RemainingDbData = left;
    c.ServicesPrestarted = prestarted;
    c.ApplySpec = spec;
    if (autoCancel) c.UpgradeParameters.CancellationPolicy = dm::CancellationPolicy{.AutoCancel = true};
    ASSERT_TRUE(store_->Save(ctx_, c));
  }
  Status Wait() {
    scheduleWaiter w;
    w.clock = clock_;
    return w.WaitForSchedule(ctx_, *store_);
  }
  std::future<Status> Start() { return std::async(std::launch::async, [this] { return Wait(); }); }
  // Moves the clock by d once the waiter has set its timer; true when the
  // waiter then ended, false when it set its next timer.
  bool Step(std::future<Status>& waiting, std::chrono::nanoseconds d) {
    EXPECT_TRUE(clock_->WaitForTimers(1));
    clock_->Advance(d);
    for (;;) {
      if (waiting.wait_for(1ms) == std::future_status::ready) return true;
      if (clock_->Pending() >= 1) return false;
    }
  }
  // Steps of d until the waiter ends; how many it took (at most limit).
  int StepsUntilDone(std::future<Status>& waiting, std::chrono::nanoseconds d, int limit) {
    for (int i = 1; i <= limit; ++i)
      if (Step(waiting, d)) return i;
    return -1;
  }
  // Whether the waiter ends with the clock standing still (bounded); when it
  // does not, the clock is moved until it does, so no test hangs on it.
  bool EndsAtOnce(std::future<Status>& waiting) {
    if (waiting.wait_for(10s) == std::future_status::ready) return true;
    while (!Step(waiting, 1h)) {
    }
    return false;
  }
  int Checks() const {
    auto m = loc_.log->Messages(localization::testing::Level::Info);
    return static_cast<int>(std::count(m.begin(), m.end(), "Checking if the upgrade is prepared to start the switchover."));
  }

  zelc::Context ctx_;
  std::shared_ptr<fakes::FakeClock> clock_ = std::make_shared<fakes::FakeClock>();
  std::shared_ptr<dp::UpgradeContextProvider> store_;
  localization::testing::Localized loc_{localization::testing::FourLocales()};
};

TEST(PreparedTest, StateDataLeftPrestartAndFailure) {
  struct Case {
    const char* state;
    std::int64_t db, files;
    bool prestarted, failed, want;
  };
  const Case cases[] = {
      {"PREPARED", 500, 500, false, true, true},   {"PREPARING", 4, 5, true, false, true},
      {"PREPARING", 5, 5, true, false, false},     {"PREPARING", 0, 0, false, false, false},
      {"PREPARING", 0, 0, true, true, false},      {"SWITCHOVER", 0, 0, true, false, false},
  };
  for (const auto& c : cases) {
    dm::UpgradeContext u;
    u.StatusState = c.state;
    u.RemainingDbData = c.db;
    u.RemainingFileData = c.files;
    u.ServicesPrestarted = c.prestarted;
    if (c.failed) u.CombinedStatus.FailureError = Error("replication failed");
    EXPECT_EQ(IsPrepared(u), c.want) << c.state << " " << c.db + c.files;
  }
}

TEST(PreparedTest, IntervalOfZeroOrLessIsThirtySeconds) {
  EXPECT_EQ(CheckInterval(0s), 30s);
  EXPECT_EQ(CheckInterval(-5s), 30s);
  EXPECT_EQ(CheckInterval(250ms), 250ms);
}

TEST_F(ScheduleTest, OptimalOverallTimeStartsAtOnce) {
  Context("RUNNING", 1000, false, {.OptimalOverallUpgradeTime = true});
  EXPECT_TRUE(Wait());
  EXPECT_EQ(clock_->Made(), 0u);
}

// An end that leaves less than the estimate fails at once, prepared or not;
// the resolution says whether the upgrade cancels itself.
TEST_F(ScheduleTest, EndTooCloseFailsAtOnce) {
  for (bool autoCancel : {false, true}) {
    Context("PREPARED", 0, true, {.EndSwitchover = clock_->Now() + 599s}, autoCancel);
    EXPECT_EQ(Resolution(Wait()),
              autoCancel ? "korvane.deployment.migration_upgrade.scheduled_downtime_not_ready.resolution"
                         : "korvane.deployment.migration_upgrade.scheduled_downtime_not_ready_resumable.resolution");
  }
  Config("  switchover-base-estimated-duration: 2h\n");
  Context("PREPARED", 0, true, {.EndSwitchover = clock_->Now() + 1h});
  EXPECT_FALSE(Resolution(Wait()).empty());
  EXPECT_EQ(clock_->Made(), 0u);
}

// With no interval configured the readiness is checked every 30 s, not
// sooner; the upgrade starts once it is prepared, not at the next check.
TEST_F(ScheduleTest, IntervalOfZeroChecksEveryThirtySeconds) {
  Config("  optimal-downtime-check-interval: 0s\n");
  Context("PREPARING", 1000, true, {});
  auto waiting = Start();
  EXPECT_FALSE(Step(waiting, 29s));
  EXPECT_EQ(Checks(), 0);
  EXPECT_FALSE(Step(waiting, 1s));
  EXPECT_EQ(Checks(), 1);
  ASSERT_TRUE(clock_->WaitForTimers(1));
  store_->UpdateRemainingDbData(ctx_, 500);  // still not prepared: no check
  store_->UpdateRemainingDbData(ctx_, 9);    // 9 bytes left: prepared
  EXPECT_TRUE(EndsAtOnce(waiting));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(Checks(), 2);
}

// The readiness is enforced at the end less the estimate (10 min) less the
// offset (10 min): an unprepared upgrade fails there, unless the behaviour
// is exactly "ignore", when it waits on until prepared.
TEST_F(ScheduleTest, UnpreparedAtTheDeadlineFailsUnlessIgnored) {
  for (const char* behavior : {"", "Ignore", "fail"}) {
    SCOPED_TRACE(behavior);
    Config(std::string("  optimal-downtime-check-interval: 30s\n  scheduled-upgrade-readiness-check-offset: 10m\n") +
           (*behavior ? std::string("  scheduled-upgrade-unprepared-behavior: ") + behavior + "\n" : ""));
    Context("PREPARING", 10, true, {.EndSwitchover = clock_->Now() + 1h});
    auto waiting = Start();
    EXPECT_EQ(StepsUntilDone(waiting, 30s, 200), 80);  // 40 minutes
    EXPECT_FALSE(Resolution(waiting.get()).empty());
  }
  // Prepared at the deadline: passes and starts at the next check.
  Context("PREPARING", 9, true, {.EndSwitchover = clock_->Now() + 20min});
  auto prepared = Start();
  EXPECT_EQ(StepsUntilDone(prepared, 30s, 10), 1);
  EXPECT_TRUE(prepared.get());

  Config("  optimal-downtime-check-interval: 30s\n  scheduled-upgrade-readiness-check-offset: 10m\n"
         "  scheduled-upgrade-unprepared-behavior: ignore\n");
  Context("PREPARING", 10, true, {.EndSwitchover = clock_->Now() + 20min});
  auto ignored = Start();
  EXPECT_FALSE(Step(ignored, 30s));
  EXPECT_FALSE(Step(ignored, 30s));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  store_->UpdateRemainingDbData(ctx_, 3);
  EXPECT_TRUE(EndsAtOnce(ignored));
  EXPECT_TRUE(ignored.get());
}

// Checks before the start find the upgrade prepared but do not start it:
// the first check after the start (10 min in 30 s steps) does.
TEST_F(ScheduleTest, StartInTheFutureHoldsAPreparedUpgrade) {
  Config("  optimal-downtime-check-interval: 30s\n");
  Context("PREPARED", 0, true, {.StartSwitchover = clock_->Now() + 10min});
  auto waiting = Start();
  EXPECT_EQ(StepsUntilDone(waiting, 30s, 100), 21);
  EXPECT_TRUE(waiting.get());
}

// A change of the apply spec while monitoring plans again at once: here to
// the optimal overall time, which starts the switchover without any time
// passing.
TEST_F(ScheduleTest, ApplySpecChangeReplansAtOnce) {
  Config("  optimal-downtime-check-interval: 1h\n");
  Context("PREPARING", 1000, false, {});
  auto waiting = Start();
  ASSERT_TRUE(clock_->WaitForTimers(1));  // subscribed and monitoring
  ASSERT_TRUE(store_->UpdateApplySpec(ctx_, {.OptimalOverallUpgradeTime = true}));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(Checks(), 0);
}

TEST_F(ScheduleTest, CancelledRequestEndsTheWait) {
  Context("PREPARING", 1000, false, {});
  auto [c, cancel] = WithCancel(ctx_);
  auto waiting = std::async(std::launch::async, [&, c = c] {
    scheduleWaiter w;
    w.clock = clock_;
    return w.WaitForSchedule(c, *store_);
  });
  ASSERT_TRUE(clock_->WaitForTimers(1));
  cancel();
  Status s = waiting.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace zelc::component::upgradeschedule

#include "server/component/upgradeschedule/upgradeschedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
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
  // The upgrade settings, polling every 10 ms unless given.
  void Config(const std::string& upgrade) {
    std::string u = upgrade.find("optimal-downtime-check-interval") == std::string::npos
                        ? upgrade + "  optimal-downtime-check-interval: 10ms\n"
                        : upgrade;
    Put(kConfig, "timeouts:\n  default: {}\nupgrade:\n" + u);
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
  Status Wait() { return scheduleWaiter{}.WaitForSchedule(ctx_, *store_); }

  zelc::Context ctx_;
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
}

// An end that leaves less than the estimate fails at once, prepared or not;
// the resolution says whether the upgrade cancels itself.
TEST_F(ScheduleTest, EndTooCloseFailsAtOnce) {
  for (bool autoCancel : {false, true}) {
    Context("PREPARED", 0, true, {.EndSwitchover = SysClock::now() + 599s}, autoCancel);
    EXPECT_EQ(Resolution(Wait()),
              autoCancel ? "korvane.deployment.migration_upgrade.scheduled_downtime_not_ready.resolution"
                         : "korvane.deployment.migration_upgrade.scheduled_downtime_not_ready_resumable.resolution");
  }
  Config("  switchover-base-estimated-duration: 2h\n");
  Context("PREPARED", 0, true, {.EndSwitchover = SysClock::now() + 1h});
  EXPECT_FALSE(Resolution(Wait()).empty());
}

// With the readiness deadline passed, an unprepared upgrade goes on only
// when the behaviour is exactly "ignore".
TEST_F(ScheduleTest, UnpreparedAtTheDeadlineFailsUnlessIgnored) {
  for (const char* behavior : {"", "Ignore", "fail"}) {
    Config(std::string("  scheduled-upgrade-readiness-check-offset: 2h\n") +
           (*behavior ? std::string("  scheduled-upgrade-unprepared-behavior: ") + behavior + "\n" : ""));
    Context("PREPARING", 10, true, {.EndSwitchover = SysClock::now() + 1h});
    EXPECT_FALSE(Resolution(Wait()).empty()) << behavior;
  }
  // Prepared: passes the enforcement and starts at the next tick.
  Context("PREPARING", 9, true, {.EndSwitchover = SysClock::now() + 1h});
  EXPECT_TRUE(Wait());

  // Ignored: waits on until the upgrade is prepared.
  Config("  scheduled-upgrade-readiness-check-offset: 2h\n  scheduled-upgrade-unprepared-behavior: ignore\n");
  Context("PREPARING", 10, true, {.EndSwitchover = SysClock::now() + 1h});
  auto waiting = std::async(std::launch::async, [&] { return Wait(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  store_->UpdateRemainingDbData(ctx_, 3);
  EXPECT_TRUE(waiting.get());
}

TEST_F(ScheduleTest, StartInTheFutureHoldsAPreparedUpgrade) {
  const auto start = SysClock::now() + 300ms;
  Context("PREPARED", 0, true, {.StartSwitchover = start});
  EXPECT_TRUE(Wait());
  EXPECT_GT(SysClock::now(), start);
}

// A change of the apply spec while monitoring plans again at once: here to
// the optimal overall time, which starts the switchover.
TEST_F(ScheduleTest, ApplySpecChangeReplansAtOnce) {
  Config("  optimal-downtime-check-interval: 1h\n");
  Context("PREPARING", 1000, false, {});
  auto waiting = std::async(std::launch::async, [&] { return Wait(); });
  // Monitoring (subscribed before that line) with a poll an hour away.
  auto monitoring = [&] {
    auto m = loc_.log->Messages(localization::testing::Level::Info);
    return std::find(m.begin(), m.end(), "Upgrade is set for optimal downtime, monitoring") != m.end();
  };
  while (!monitoring()) ASSERT_EQ(waiting.wait_for(5ms), std::future_status::timeout);
  ASSERT_TRUE(store_->UpdateApplySpec(ctx_, {.OptimalOverallUpgradeTime = true}));
  EXPECT_TRUE(waiting.get());
}

TEST_F(ScheduleTest, CancelledRequestEndsTheWait) {
  Config("  optimal-downtime-check-interval: 1h\n");
  Context("PREPARING", 1000, false, {});
  auto [c, cancel] = WithCancel(ctx_);
  auto waiting = std::async(std::launch::async, [&, c = c] { return scheduleWaiter{}.WaitForSchedule(c, *store_); });
  cancel();
  Status s = waiting.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace zelc::component::upgradeschedule

/*
 * Checks the timer service mostly on a manual clock, where a test advances time and then calls
 * Sync, so that the due callbacks have finished before the results are read. One test runs on real
 * time and polls instead.
 */
#include "quarnlib/tasks/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::tasks {
namespace {

using namespace std::chrono;

// Reads the process's thread count from Linux's /proc: the text after the eight characters of
// "Threads:" is parsed, and stoi skips the white space in front of the number. Returns -1 if no
// such line is found.
int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(TimerService, ManualClockFiresInDueOrderOnlyWhenTimeComes) {
  auto clock = std::make_shared<ManualClock>();
  TimerService t(clock);
  std::mutex mu;
  std::vector<int> fired;
  auto rec = [&](int n) {
    return [&, n] {
      std::lock_guard l(mu);
      fired.push_back(n);
    };
  };
  t.After(hours(24), rec(3));
  t.After(hours(1), rec(1));
  t.After(hours(2), rec(2));
  t.Sync();
  EXPECT_TRUE(fired.empty());

  clock->Advance(minutes(59));
  t.Sync();
  EXPECT_TRUE(fired.empty());

  // The clock is now at 3 h 59 min, past the timers at 1 and 2 hours; 21 hours more bring it to 24
  // h 59 min and fire the last.
  clock->Advance(hours(3));
  t.Sync();
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(t.Pending(), 1u);

  clock->Advance(hours(21));
  t.Sync();
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(t.Pending(), 0u);
}

TEST(TimerService, CancelledTimersNeverFireAndCancelReportsWhetherItStoppedOne) {
  auto clock = std::make_shared<ManualClock>();
  TimerService t(clock);
  std::atomic<int> fired{0};
  auto a = t.After(hours(1), [&] { ++fired; });
  auto b = t.After(hours(1), [&] { fired += 10; });
  EXPECT_TRUE(t.Cancel(a));
  EXPECT_FALSE(t.Cancel(a));
  clock->Advance(hours(1));
  t.Sync();
  EXPECT_EQ(fired.load(), 10);
  EXPECT_FALSE(t.Cancel(b));  // already fired
}

TEST(TimerService, CallbacksMayScheduleAndCancelTimers) {
  auto clock = std::make_shared<ManualClock>();
  TimerService t(clock);
  std::atomic<int> fired{0};
  TimerService::TimerId victim = t.After(hours(5), [&] { fired += 100; });
  t.After(hours(1), [&] {
    ++fired;
    t.Cancel(victim);
    // Due at 2 hours, since the clock stands at 1 hour here, so the first Sync leaves it queued.
    t.After(hours(1), [&] { fired += 10; });
  });
  clock->Advance(hours(1));
  t.Sync();
  EXPECT_EQ(fired.load(), 1);
  // At 6 hours the victim would have added 100 had it not been cancelled.
  clock->Advance(hours(5));
  t.Sync();
  EXPECT_EQ(fired.load(), 11);
}

TEST(TimerService, SystemClockTimersFireAfterRealTime) {
  TimerService t;
  std::atomic<bool> fired{false};
  auto start = steady_clock::now();
  // Sync would not wait for a timer still in the future, hence the polling with a 5-second limit.
  t.After(milliseconds(30), [&] { fired = true; });
  while (!fired && steady_clock::now() - start < seconds(5)) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_TRUE(fired);
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
}

TEST(TimerService, TenThousandTimersShareOneThread) {
  auto clock = std::make_shared<ManualClock>();
  int before = ThreadCount();
  TimerService t(clock);
  std::atomic<int> fired{0};
  // Delays run from 1 to 100 seconds, a hundred timers each, so one advance of 100 seconds makes
  // them all due.
  for (int i = 0; i < 10000; ++i) t.After(seconds(i % 100 + 1), [&] { ++fired; });
  EXPECT_EQ(ThreadCount(), before + 1);
  EXPECT_EQ(t.Pending(), 10000u);
  clock->Advance(seconds(100));
  t.Sync();
  EXPECT_EQ(fired.load(), 10000);
}

TEST(TimerService, DestructionDropsPendingTimers) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> fired{0};
  {
    TimerService t(clock);
    t.After(hours(1), [&] { ++fired; });
  }
  clock->Advance(hours(2));  // the dead service's listener must not be reached
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
}  // namespace quarn::tasks

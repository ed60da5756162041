/*
 * Drives the retry loop with real clocks and short intervals, and checks the returned error, the
 * number of attempts and the logged line. Lower bounds on time are exact, while upper bounds are
 * left wide so that a busy machine does not fail them. The attempts are lambdas that count their
 * own calls, which shows when the loop stopped.
 */
#include "server/util/retry/retry.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/fakes.h"

namespace zelc::util::retry {
namespace {

using namespace std::chrono_literals;

TEST(Retry, OutcomesOfTheLoop) {
  const Error attemptErr("probe failed");
  struct Case {
    std::string name;
    int limit;
    Duration timeout;
    std::function<Attempt(int n)> attempt;  // n: 1-based attempt number
    std::optional<std::string> wantErr;
    int wantAttempts;  // -1: at least 2
    // An empty wantLog marks the timeout cases: how many attempts fit into 60ms varies, so their
    // message is built from the counted attempts.
    std::string wantLog;
  } cases[] = {
      {"first try done", 0, 0s, [](int) { return Done(); }, std::nullopt, 1, "retry: done after 1 retries"},
      {"done with error", 5, 0s, [&](int n) { return n == 2 ? Done(attemptErr) : Again(); }, "probe failed", 2,
       "retry: done after 2 retries with error"},
      {"limit without error", 3, 0s, [](int) { return Again(); }, "retry: limit reached", 3,
       "retry: failed, limit 3 reached"},
      {"limit keeps last error", 3, 0s, [&](int n) { return n < 3 ? Again(attemptErr) : Again(); },
       "retry: limit reached", 3, "retry: failed, limit 3 reached"},
      {"limit with error", 2, 0s, [&](int) { return Again(attemptErr); }, "probe failed", 2,
       "retry: failed, limit 2 reached"},
      {"timeout without error", 0, 60ms, [](int) { return Again(); }, "retry: timeout reached", -1, ""},
      {"timeout with error", 0, 60ms, [&](int) { return Again(attemptErr); }, "probe failed", -1, ""},
  };
  // Each case gets its own capture, because the log is compared as a whole: exactly one message
  // per run, so a message per attempt would fail here.
  for (const auto& c : cases) {
    fakes::LogCapture log;
    int n = 0;
    Status s = Until(Context::Background(), 10ms, c.limit, c.timeout, [&] { return c.attempt(++n); });
    if (c.wantErr) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), *c.wantErr) << c.name;
    } else {
      EXPECT_TRUE(s) << c.name;
    }
    if (c.wantAttempts > 0) {
      EXPECT_EQ(n, c.wantAttempts) << c.name;
    } else {
      EXPECT_GE(n, 2) << c.name;
    }
    // The count in the message is the number of attempts made, the first included: after 5 calls
    // it reads "after 5 retries".
    std::string want = c.wantLog.empty()
                           ? "retry: failed, timeout (60ms) after " + std::to_string(n) + " retries"
                           : c.wantLog;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{want}) << c.name;
  }
  // The two sentinels are recognisable through wrapping.
  Status lim = Until(Context::Background(), 1ms, 1, 0s, [] { return Again(); });
  // With a limit of 1 the loop ends right after the first attempt, before any interval is asked
  // for.
  ASSERT_FALSE(lim);
  EXPECT_TRUE(Error::Wrap(lim.error(), "waiting").Is(ErrLimitReached));
}

// Covers three ways through Do: a count of 0 raised to 1, all 4 attempts failing, and success on
// the second of 4.
TEST(Retry, DoMakesAtLeastOneAttemptAndReturnsTheLastError) {
  int n = 0;
  Status once = Do(Context::Background(), 1ms, 0, [&]() -> Status {
    ++n;
    return Fail("nope");
  });
  EXPECT_EQ(n, 1);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().Text(), "nope");

  n = 0;
  Status all = Do(Context::Background(), 1ms, 4, [&]() -> Status { return Fail("fail " + std::to_string(++n)); });
  EXPECT_EQ(n, 4);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "fail 4");
  // The attempt's own error takes the place of the limit sentinel, so callers of Do cannot
  // recognise exhaustion by ErrLimitReached when attempts fail.
  EXPECT_FALSE(all.error().Is(ErrLimitReached));

  n = 0;
  EXPECT_TRUE(Do(Context::Background(), 1ms, 4, [&]() -> Status { return ++n == 2 ? Ok() : Fail("x"); }));
  EXPECT_EQ(n, 2);
}

// Covers a cancel during the pause, a context deadline, and a context that ended before the call.
TEST(Retry, ContextEndWinsOverTheLastError) {
  fakes::LogCapture log;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  int n = 0;
  auto start = Clock::now();
  // The first attempt runs at once and the next is an hour away, so returning within 10s with n at
  // 1 proves that the cancel at about 50ms broke the wait.
  Status s = Until(ctx, 1h, 0, 0s, [&] {
    ++n;
    return Again(Error("still failing"));
  });
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
  // joinable std::thread ends the process.
  t.join();
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(log.Has("retry: cancelled after 1 retries"));

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 30ms);
  // The loop has no timeout of its own here, so the error is the context's ErrDeadlineExceeded and
  // not ErrTimeoutReached.
  Status d = Until(dctx, 10ms, 0, 0s, [] { return Again(); });
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrDeadlineExceeded));
  dcancel();

  // Already ended: no attempt at all.
  auto [c2, cancel2] = WithCancel(Context::Background());
  cancel2();
  n = 0;
  // The context is checked ahead of the attempt even when there is nothing to wait for, so the
  // callback that would succeed is not called.
  EXPECT_FALSE(Until(c2, 1ms, 0, 0s, [&] {
    ++n;
    return Done();
  }));
  EXPECT_EQ(n, 0);
}

TEST(Retry, IntervalsAndDeadlineCountFromTheStart) {
  // Attempts are spaced by the interval function's answers.
  std::vector<Duration> pauses = {20ms, 40ms};
  size_t k = 0;
  std::vector<Clock::time_point> at;
  // Two pauses suffice for three attempts: the limit is checked before the interval function is
  // called, so pauses[2] is never read and k ends at 2.
  Status s = UntilInterval(
      Context::Background(), [&] { return pauses[k++]; }, 3, 0s,
      [&] {
        at.push_back(Clock::now());
        return Again();
      });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrLimitReached));
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 20ms);
  EXPECT_GE(at[2] - at[1], 40ms);
  EXPECT_EQ(k, 2u);

  // A slow attempt is not interrupted, and its time counts against the
  // deadline.
  int n = 0;
  auto start = Clock::now();
  // One attempt of 80ms overruns the 50ms deadline; the check after the attempt then ends the loop
  // without a second one.
  Status slow = Until(Context::Background(), 1ms, 0, 50ms, [&] {
    ++n;
    std::this_thread::sleep_for(80ms);
    return Again();
  });
  EXPECT_EQ(n, 1);
  EXPECT_GE(Clock::now() - start, 80ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrTimeoutReached));
}

}  // namespace
}  // namespace zelc::util::retry

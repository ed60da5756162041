#include "server/component/coordination/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/fakes/fakes.h"

namespace zelc::component::coordination {
namespace {

using namespace std::chrono_literals;

bool Is(const Status& s, const ErrorKind& k) { return !s && s.error().Is(k); }

// Acknowledges as soon as the other side is ready: "nack" until then.
Status AckWhenReady(Wait& w, const Context& ctx) {
  for (;;) {
    Status s = w.WaitAck(ctx);
    if (!Is(s, ErrNack)) return s;
    std::this_thread::yield();
  }
}

TEST(WaitTest, AcknowledgedAfterCompleteBothSucceed) {
  Context ctx;
  auto w = NewWait("NetConfig Swap", 180s);
  ASSERT_TRUE(w->Start(ctx, nullptr));
  EXPECT_TRUE(Is(w->WaitAck(ctx), ErrNack));  // before this side is ready
  auto done = std::async(std::launch::async, [&] { return w->Complete(ctx, nullptr); });
  EXPECT_TRUE(AckWhenReady(*w, ctx));
  EXPECT_TRUE(done.get());
  // The wait is spent: a second acknowledgement is refused.
  EXPECT_TRUE(Is(w->WaitAck(ctx), ErrTimeout));
}

TEST(WaitTest, UnansweredCompleteTimesOutAndLaterAcksAreRefused) {
  fakes::LogCapture log;
  Context ctx;
  auto w = NewWait("NetConfig Swap", 200ms);
  ASSERT_TRUE(w->Start(ctx, nullptr));
  EXPECT_TRUE(Is(w->Complete(ctx, nullptr), ErrTimeout));
  EXPECT_TRUE(Is(w->WaitAck(ctx), ErrTimeout));
  EXPECT_TRUE(log.Has("Wait 'NetConfig Swap' failed, reason: timeout"));
  // A new start begins afresh.
  ASSERT_TRUE(w->Start(ctx, nullptr));
  EXPECT_TRUE(Is(w->WaitAck(ctx), ErrNack));
}

TEST(WaitTest, NeverStartedReadsAsAServiceRestart) {
  fakes::LogCapture log;
  Context ctx;
  auto w = NewWait("NetConfig Swap", 180s);
  EXPECT_TRUE(Is(w->WaitAck(ctx), ErrTimeout));
  EXPECT_TRUE(Is(w->Complete(ctx, nullptr), ErrTimeout));
  EXPECT_TRUE(log.Has("Wait 'NetConfig Swap' not complete, reason: service restart"));
  EXPECT_TRUE(log.Has("Wait 'NetConfig Swap' failed, reason: service restart"));
}

TEST(WaitTest, FailingStartCallbackLeavesTheWaitUnstarted) {
  Context ctx;
  auto w = NewWait("NetConfig Swap", 180s);
  Callback cb = [](const Context&) -> Result<bool> { return Fail("peer unreachable"); };
  EXPECT_FALSE(w->Start(ctx, &cb));
  EXPECT_TRUE(Is(w->WaitAck(ctx), ErrTimeout));
}

// The callback is asked again a pause after each answer that is not yet a
// success, and every attempt is counted in the success line.
TEST(WaitTest, CallbackRetriedWithAPauseUntilThePeerSawIt) {
  fakes::LogCapture log;
  Context ctx;
  auto w = NewWait("NetConfig Swap", 180s);
  ASSERT_TRUE(w->Start(ctx, nullptr));
  std::atomic<int> calls{0};
  std::vector<Clock::time_point> at;
  Callback cb = [&](const Context&) -> Result<bool> {
    at.push_back(Clock::now());
    int n = ++calls;
    if (n == 1) return Fail("peer busy");
    return n >= 3;
  };
  EXPECT_TRUE(w->Complete(ctx, &cb));
  EXPECT_EQ(calls.load(), 3);
  ASSERT_EQ(at.size(), 3u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1s);
  EXPECT_TRUE(log.Has("Wait 'NetConfig Swap' ACK after 3 (err:1) retries"));
}

TEST(WaitTest, CallbackThatNeverSucceedsTimesOutWithoutFloodingThePeer) {
  fakes::LogCapture log;
  Context ctx;
  auto w = NewWait("NetConfig Swap", 1500ms);
  ASSERT_TRUE(w->Start(ctx, nullptr));
  std::atomic<int> calls{0};
  Callback cb = [&](const Context&) -> Result<bool> {
    ++calls;
    return false;
  };
  EXPECT_TRUE(Is(w->Complete(ctx, &cb), ErrTimeout));
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), 2);  // at 0 s and 1 s
  EXPECT_FALSE(log.Containing("ACK failed after").empty());
  EXPECT_TRUE(Is(w->WaitAck(ctx), ErrTimeout));
}

}  // namespace
}  // namespace zelc::component::coordination

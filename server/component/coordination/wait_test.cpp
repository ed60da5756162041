#include "server/component/coordination/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/fakes/clock.h"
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

// The time-outs and pauses run on a fake clock that the test moves.
class ClockedWaitTest : public ::testing::Test {
 protected:
  std::shared_ptr<Wait> New() { return NewWait("NetConfig Swap", 180s, clock_); }
  // Moves the clock once the wait has set n timers.
  void Advance(std::chrono::nanoseconds d, std::size_t n = 1) {
    ASSERT_TRUE(clock_->WaitForTimers(n));
    clock_->Advance(d);
  }
  std::shared_ptr<fakes::FakeClock> clock_ = std::make_shared<fakes::FakeClock>();
  Context ctx_;
};

TEST_F(ClockedWaitTest, AcknowledgedTenSecondsAfterCompleteBothSucceed) {
  auto w = New();
  ASSERT_TRUE(w->Start(ctx_, nullptr));
  EXPECT_TRUE(Is(w->WaitAck(ctx_), ErrNack));  // before this side is ready
  auto done = std::async(std::launch::async, [&] { return w->Complete(ctx_, nullptr); });
  Advance(10s);
  EXPECT_TRUE(AckWhenReady(*w, ctx_));
  EXPECT_TRUE(done.get());
  // The wait is spent: a second acknowledgement is refused.
  EXPECT_TRUE(Is(w->WaitAck(ctx_), ErrTimeout));
}

TEST_F(ClockedWaitTest, UnansweredForTheTimeOutTimesOutAndLaterAcksAreRefused) {
  fakes::LogCapture log;
  auto w = New();
  ASSERT_TRUE(w->Start(ctx_, nullptr));
  auto done = std::async(std::launch::async, [&] { return w->Complete(ctx_, nullptr); });
  Advance(179s);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  Advance(1s);
  EXPECT_TRUE(Is(done.get(), ErrTimeout));
  EXPECT_TRUE(Is(w->WaitAck(ctx_), ErrTimeout));
  EXPECT_TRUE(log.Has("Wait 'NetConfig Swap' failed, reason: timeout"));
  // A new start begins afresh.
  ASSERT_TRUE(w->Start(ctx_, nullptr));
  EXPECT_TRUE(Is(w->WaitAck(ctx_), ErrNack));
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

// The callback is asked again a second after each answer that is not yet
// a success, never sooner, and every attempt is counted in the success line.
TEST_F(ClockedWaitTest, CallbackRetriedASecondApartUntilThePeerSawIt) {
  fakes::LogCapture log;
  auto w = New();
  ASSERT_TRUE(w->Start(ctx_, nullptr));
  std::atomic<int> calls{0};
  Callback cb = [&](const Context&) -> Result<bool> {
    int n = ++calls;
    if (n == 1) return Fail("peer busy");
    return n >= 3;
  };
  auto done = std::async(std::launch::async, [&] { return w->Complete(ctx_, &cb); });
  ASSERT_TRUE(clock_->WaitForTimers(2));  // the time-out and the pause
  EXPECT_EQ(calls.load(), 1);
  Advance(1s, 2);
  Advance(1s, 2);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(log.Has("Wait 'NetConfig Swap' ACK after 3 (err:1) retries"));
}

// An acknowledgement that never comes costs the peer one call a second for
// the whole 180 s, not a flood.
TEST_F(ClockedWaitTest, CallbackThatNeverSucceedsTimesOutWithoutFloodingThePeer) {
  fakes::LogCapture log;
  auto w = New();
  ASSERT_TRUE(w->Start(ctx_, nullptr));
  std::atomic<int> calls{0};
  Callback cb = [&](const Context&) -> Result<bool> {
    ++calls;
    return false;
  };
  auto done = std::async(std::launch::async, [&] { return w->Complete(ctx_, &cb); });
  for (int s = 0; s < 180; ++s) Advance(1s, 2);
  EXPECT_TRUE(Is(done.get(), ErrTimeout));
  EXPECT_GE(calls.load(), 180);  // at 0 s to 179 s
  EXPECT_LE(calls.load(), 181);  // and perhaps once more as the time-out ends
  EXPECT_FALSE(log.Containing("ACK failed after").empty());
  EXPECT_TRUE(Is(w->WaitAck(ctx_), ErrTimeout));
}

}  // namespace
}  // namespace zelc::component::coordination

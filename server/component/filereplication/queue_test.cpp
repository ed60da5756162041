#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "server/component/filereplication/queue.h"

namespace zelc::component::filereplication {
namespace {

using namespace std::chrono_literals;

// A clock moved by hand: callbacks run inside Advance when their time comes.
class FakeTimers : public Timers {
 public:
  void After(std::chrono::nanoseconds d, std::function<void()> fn) override { due_.emplace(now_ + d, std::move(fn)); }
  void Advance(std::chrono::nanoseconds d) {
    auto end = now_ + d;
    while (!due_.empty() && due_.begin()->first <= end) {
      now_ = due_.begin()->first;
      auto fn = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      fn();
    }
    now_ = end;
  }

 private:
  std::chrono::nanoseconds now_{0};
  std::multimap<std::chrono::nanoseconds, std::function<void()>> due_;
};

struct QueueTest : ::testing::Test {
  std::shared_ptr<FakeTimers> clock = std::make_shared<FakeTimers>();
  replicationQueue q{clock};
  NodePtr a = std::make_shared<fsNode>("a", NodeFile);
  NodePtr b = std::make_shared<fsNode>("b", NodeFile);
  Context ctx;
  size_t Size() { return q.PeekAll().size(); }
};

TEST_F(QueueTest, OneChangeIsPushedAfterTheQuietPeriod) {
  q.PushWithDelay(ctx, a);
  clock->Advance(1999ms);
  EXPECT_EQ(Size(), 0u);
  clock->Advance(1ms);
  EXPECT_EQ(q.PeekAll(), std::vector<NodePtr>{a});
  clock->Advance(60s);
  EXPECT_EQ(Size(), 1u);
}

// A change waits 2 s for a node the queue does not hold and 10 s for one
// it holds or has scheduled; each delay is checked just before it ends
// and as it ends.
TEST_F(QueueTest, DelayByKindOfNode) {
  struct Case {
    const char* name;
    std::function<void(QueueTest&)> before;  // brings a into its state
    std::chrono::nanoseconds delay;
  };
  const Case cases[] = {
      {"never seen", [](QueueTest&) {}, 2s},
      {"taken by the loop", [](QueueTest& t) {
         t.q.Push(t.a);
         t.q.Pop();
       }, 2s},
      {"pushed by its timer and taken", [](QueueTest& t) {
         t.q.PushWithDelay(t.ctx, t.a);
         t.clock->Advance(2s);
         t.q.Pop();
       }, 2s},
      {"scheduled", [](QueueTest& t) { t.q.PushWithDelay(t.ctx, t.a); }, 10s},
      {"scheduled a second earlier", [](QueueTest& t) {
         t.q.PushWithDelay(t.ctx, t.a);
         t.clock->Advance(1s);
       }, 10s},
      {"queued", [](QueueTest& t) { t.q.Push(t.a); }, 10s},
      {"queued twice, taken once", [](QueueTest& t) {
         t.q.Push(t.a);
         t.q.Push(t.a);
         t.q.Pop();
       }, 10s},
      {"queued by its timer", [](QueueTest& t) {
         t.q.PushWithDelay(t.ctx, t.a);
         t.clock->Advance(2s);
       }, 10s},
  };
  auto count = [&] {
    auto all = q.PeekAll();
    return std::count(all.begin(), all.end(), a);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q.Clear(ctx);
    c.before(*this);
    q.PushWithDelay(ctx, a);
    EXPECT_EQ(count(), 0);
    clock->Advance(c.delay - 1ms);
    EXPECT_EQ(count(), 0);
    clock->Advance(1ms);
    EXPECT_EQ(count(), 1);
    clock->Advance(60s);
    EXPECT_EQ(count(), 1);
  }
}

TEST_F(QueueTest, BurstFoldsIntoOnePushAfterTheLastChange) {
  q.PushWithDelay(ctx, a);
  clock->Advance(500ms);
  q.PushWithDelay(ctx, a);
  clock->Advance(500ms);
  q.PushWithDelay(ctx, a);  // the third, at 1 s
  clock->Advance(10s - 1ms);
  EXPECT_EQ(Size(), 0u);
  clock->Advance(1ms);
  EXPECT_EQ(q.PeekAll(), std::vector<NodePtr>{a});
  clock->Advance(60s);
  EXPECT_EQ(Size(), 1u);
}

TEST_F(QueueTest, ChangeOfAQueuedNodeMovesItToTheEndLater) {
  q.Push(a);
  q.Push(b);
  q.PushWithDelay(ctx, a);
  EXPECT_EQ(q.PeekAll(), std::vector<NodePtr>{b});
  clock->Advance(10s);
  EXPECT_EQ(q.PeekAll(), (std::vector<NodePtr>{b, a}));
}

TEST_F(QueueTest, InitialCopyNodesAreNotScheduledUntilPopped) {
  a->SetFlags(NodeInitialCopy);
  q.Push(a);
  q.PushWithDelay(ctx, a);
  clock->Advance(60s);
  EXPECT_EQ(Size(), 1u);
  EXPECT_EQ(q.Pop().first, a);
  EXPECT_FALSE(a->IsSet(NodeInitialCopy));
  q.PushWithDelay(ctx, a);
  clock->Advance(2s);
  EXPECT_EQ(q.PeekAll(), std::vector<NodePtr>{a});
}

TEST_F(QueueTest, FlushAndClear) {
  q.PushWithDelay(ctx, a);
  q.PushWithDelay(ctx, b);
  q.FlushSchedule(ctx);
  EXPECT_EQ(Size(), 2u);
  clock->Advance(60s);
  EXPECT_EQ(Size(), 2u);  // the timers found a newer generation

  q.PushWithDelay(ctx, a);  // out of the queue, scheduled again
  q.Clear(ctx);
  EXPECT_EQ(Size(), 0u);
  clock->Advance(60s);
  EXPECT_EQ(Size(), 0u);
  EXPECT_FALSE(q.Pop().second);
}

TEST_F(QueueTest, TwicePushedNodePopsTwiceAndStaysIndexed) {
  q.Push(a);
  q.Push(a);
  EXPECT_EQ(q.Pop().first, a);
  // Still queued at its later place: a change takes that one out.
  q.PushWithDelay(ctx, a);
  EXPECT_EQ(Size(), 0u);
  clock->Advance(10s);
  EXPECT_EQ(q.Pop().first, a);
  EXPECT_FALSE(q.Pop().second);
}

TEST(Queue, WakeupsAreCountedAndRealTimersFire) {
  replicationQueue q(nullptr, {.quiet = 1ms, .busy = 5ms});
  auto n = std::make_shared<fsNode>("n", NodeFile);
  Context ctx;
  q.Push(nullptr);
  q.PushWithDelay(ctx, n);
  EXPECT_TRUE(q.WaitWakeup(ctx));
  EXPECT_TRUE(q.WaitWakeup(ctx));  // the delayed push
  EXPECT_EQ(q.PeekAll().size(), 2u);
  auto [c, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_FALSE(q.WaitWakeup(c));
}

// A clock shared beyond the queue that runs what it holds on a thread of its
// own at the moment the queue lets go of it, that is while the queue is being
// destroyed. The thread is let go by a relaxed flag: it orders the two
// threads without making one's writes visible to the other, as nothing does
// between a real timer thread and the queue's owner, so ThreadSanitizer
// reports any state of the queue the callback reads unsynchronised.
class FiresAsTheQueueGoes : public Timers {
 public:
  void After(std::chrono::nanoseconds, std::function<void()> fn) override { due_.push_back(std::move(fn)); }
  // The handle to give the queue: its release fires the callbacks and waits
  // for them.
  std::shared_ptr<Timers> Handle() {
    return std::shared_ptr<Timers>(this, [](Timers* t) { static_cast<FiresAsTheQueueGoes*>(t)->fire(); });
  }
  // Starts the thread with the callbacks held so far.
  void Arm() {
    thread_ = std::jthread([this, due = std::move(due_)] {
      while (!go_.load(std::memory_order_relaxed)) std::this_thread::yield();
      for (const auto& fn : due) fn();
      fired_ = due.size();
    });
  }
  size_t Fired() const { return fired_; }

 private:
  void fire() {
    go_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::function<void()>> due_;
  std::atomic<bool> go_{false};
  std::jthread thread_;
  size_t fired_ = 0;
};

TEST(Queue, ATimerFiringWhileTheQueueIsDestroyedLeavesItAlone) {
  FiresAsTheQueueGoes clock;
  auto n = std::make_shared<fsNode>("n", NodeFile);
  Context ctx;
  {
    replicationQueue q(clock.Handle());
    q.PushWithDelay(ctx, n);
    clock.Arm();
  }
  EXPECT_EQ(clock.Fired(), 1u);
  // Neither the queue nor its callback holds the node any more.
  EXPECT_EQ(n.use_count(), 1);
}

}  // namespace
}  // namespace zelc::component::filereplication

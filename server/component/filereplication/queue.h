// The replication queue: nodes waiting to be copied, in order, with delayed
// pushes that fold a burst of changes into one copy after a quiet period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "server/component/filereplication/tree.h"

namespace zelc::component::filereplication {

// One-shot timers; tests use a clock they move by hand.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual void After(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
};

// One thread that runs each callback at its time; pending ones are dropped
// when it is destroyed.
class ThreadTimers : public Timers {
 public:
  ThreadTimers();
  ~ThreadTimers() override;
  void After(std::chrono::nanoseconds d, std::function<void()> fn) override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  std::jthread thread_;
};

struct QueueDelays {
  std::chrono::nanoseconds quiet = std::chrono::seconds(2);
  std::chrono::nanoseconds busy = std::chrono::seconds(10);
};

class replicationQueue {
 public:
  explicit replicationQueue(std::shared_ptr<Timers> timers = nullptr, QueueDelays d = {});
  ~replicationQueue();

  void PushWithDelay(const Context& ctx, const NodePtr& node);
  void Push(const NodePtr& node);
  std::pair<NodePtr, bool> Pop();
  // Pops the first node only when it satisfies `take` (called with the
  // queue's lock held); false when the queue is empty or it does not.
  std::pair<NodePtr, bool> PopIf(const std::function<bool(const NodePtr&)>& take);
  void FlushSchedule(const Context& ctx);
  void Clear(const Context& ctx);
  std::vector<NodePtr> PeekAll();
  bool Empty();
  // Waits for one wake-up; false when the context ended first.
  bool WaitWakeup(const Context& ctx);

 private:
  // What the timer callbacks reach: they hold it while they run, so one that
  // fires as the queue goes finds it whole, and learns under its lock that
  // the queue is gone.
  struct state;
  std::shared_ptr<state> s_;
  QueueDelays delays_;
  std::shared_ptr<Timers> timers_;
};

}  // namespace zelc::component::filereplication

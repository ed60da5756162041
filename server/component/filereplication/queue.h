// The replication queue: nodes waiting to be copied, in order, with delayed
// pushes that fold a burst of changes into one copy after a quiet period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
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
  // Waits for one wake-up; false when the context ended first.
  bool WaitWakeup(const Context& ctx);

 private:
  void pushWithDelay0(const Context& ctx, const NodePtr& node, int64_t generation);
  bool removeFromQueue(const Context& ctx, const NodePtr& node);
  void push(const NodePtr& node);
  std::pair<NodePtr, bool> popLocked();

  std::mutex mutex_;
  std::condition_variable_any cv_;
  // Places are counted from the start of the run, so an index entry stays
  // valid as nodes leave the front.
  std::map<uint64_t, NodePtr> nodes_;
  uint64_t next_ = 0;
  std::unordered_map<fsNode*, uint64_t> index_;
  std::unordered_map<fsNode*, NodePtr> scheduledNodes_;
  uint64_t trigger_ = 0;
  QueueDelays delays_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<Timers> timers_;  // last: its thread ends before the rest goes
};

}  // namespace zelc::component::filereplication

/*
 * Runs timed callbacks on one worker thread that sleeps on a shared queue ordered by due time. At,
 * Sync and clock jumps raise a wakeup count; the worker notes that count before reading the clock
 * and publishes it once the due callbacks have run, which tells Sync that its pass is over.
 */
#include "quarnlib/tasks/timer.h"

#include <algorithm>

namespace quarn::tasks {

std::shared_ptr<Clock> DefaultClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  std::lock_guard l(mu_);
  return now_;
}

void ManualClock::AddListener(std::function<void()> fn) {
  std::lock_guard l(mu_);
  listeners_.push_back(std::move(fn));
}

// Listeners run from a copy, after mu_ is released: they may take Core's mutex, which the worker
// holds while Now takes mu_, so calling them under mu_ could deadlock.
void ManualClock::Advance(std::chrono::system_clock::duration d) {
  std::vector<std::function<void()>> ls;
  {
    std::lock_guard l(mu_);
    now_ += d;
    ls = listeners_;
  }
  for (auto& fn : ls) fn();
}

struct TimerService::Core {
  explicit Core(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

  void Wake() {
    {
      std::lock_guard l(mu);
      ++wakeups;
    }
    cv.notify_all();
  }

  void Loop(std::stop_token st) {
    std::unique_lock l(mu);
    while (!st.stop_requested()) {
      // Read before the clock, so a jump or a new first timer during the pass leaves wakeups
      // different from seen and the wait below returns at once.
      const std::uint64_t seen = wakeups;
      TimePoint now = clock->Now();
      while (!queue.empty() && queue.begin()->first.first <= now && !st.stop_requested()) {
        auto it = queue.begin();
        std::function<void()> fn = std::move(it->second);
        // Erased before the lock is dropped, so a Cancel during the callback returns false.
        due.erase(it->first.second);
        queue.erase(it);
        l.unlock();
        fn();
        fn = nullptr;  // captured state dies outside the lock too
        l.lock();
        now = clock->Now();
      }
      seenWakeups = seen;
      idle.notify_all();
      auto woken = [&] { return wakeups != seen; };
      if (queue.empty()) {
        cv.wait(l, st, woken);
      } else {
        // Real time and the clock's time may part (system clock changes,
        // manual clocks), so never sleep long on one reading.
        auto left = queue.begin()->first.first - now;
        auto nap = std::min<std::chrono::system_clock::duration>(left, std::chrono::seconds(30));
        cv.wait_for(l, st, nap, woken);
      }
    }
    // The largest value meets any target, so a waiting Sync returns when the worker stops.
    seenWakeups = ~std::uint64_t{0};
    idle.notify_all();
  }

  std::shared_ptr<Clock> clock;
  std::mutex mu;
  std::condition_variable_any cv;
  std::condition_variable_any idle;
  std::map<Key, std::function<void()>> queue;
  std::unordered_map<TimerId, TimePoint> due;
  TimerId next = 1;
  std::uint64_t wakeups = 0;
  std::uint64_t seenWakeups = 0;
};

TimerService::TimerService(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : DefaultClock()), core_(std::make_shared<Core>(clock_)) {
  // Weak, because the clock keeps its listeners and may outlive the service; a late call then does
  // nothing.
  std::weak_ptr<Core> weak = core_;
  clock_->AddListener([weak] {
    if (auto c = weak.lock()) c->Wake();
  });
}

// The worker starts with the first timer (or Sync): a service that never
// sets one has no thread for it.
void TimerService::StartWorker() {
  std::call_once(workerOnce_, [this] { worker_ = std::jthread([core = core_](std::stop_token st) { core->Loop(st); }); });
}

TimerService::~TimerService() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

TimerService::TimerId TimerService::At(TimePoint when, std::function<void()> fn) {
  StartWorker();
  bool first = false;
  TimerId id;
  {
    std::lock_guard l(core_->mu);
    id = core_->next++;
    auto [it, _] = core_->queue.emplace(Key{when, id}, std::move(fn));
    core_->due.emplace(id, when);
    // Only a new earliest timer shortens the worker's wait: with 24 hours queued, adding 1 hour
    // wakes it, but adding 2 hours after that does not.
    first = it == core_->queue.begin();
    if (first) ++core_->wakeups;
  }
  if (first) core_->cv.notify_all();
  return id;
}

bool TimerService::Cancel(TimerId id) {
  // Declared before the lock guard and so destroyed after it: the callback's captured state is
  // freed with the mutex released.
  std::function<void()> dropped;
  std::lock_guard l(core_->mu);
  auto it = core_->due.find(id);
  if (it == core_->due.end()) return false;
  auto q = core_->queue.find(Key{it->second, id});
  if (q != core_->queue.end()) {
    dropped = std::move(q->second);
    core_->queue.erase(q);
  }
  core_->due.erase(it);
  return true;
}

std::size_t TimerService::Pending() const {
  std::lock_guard l(core_->mu);
  return core_->queue.size();
}

void TimerService::Sync() {
  StartWorker();
  std::unique_lock l(core_->mu);
  const std::uint64_t target = ++core_->wakeups;
  core_->cv.notify_all();
  core_->idle.wait(l, [&] { return core_->seenWakeups >= target; });
}

}  // namespace quarn::tasks

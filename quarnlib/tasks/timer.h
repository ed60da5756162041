// Clocks and the one timer service of the task manager.
//
// Every started task needs an expiry timer and every ended task a removal
// timer. One worker thread serves all of them from a queue ordered by due
// time, so ten thousand tasks cost ten thousand queue entries, not ten
// thousand sleeping threads. The clock is injectable: a ManualClock lets a
// test move time forward by a day and see the timers fire at once.
//
//   auto clock = std::make_shared<quarn::tasks::ManualClock>();
//   quarn::tasks::TimerService timers(clock);
//   auto id = timers.After(std::chrono::hours(24), [] { ... });
//   clock->Advance(std::chrono::hours(24));
//   timers.Sync();              // the callback has run
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn::tasks {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // fn is called whenever the clock's time jumps by other means than the
  // passing of real time; real clocks never call it.
  virtual void AddListener(std::function<void()> fn) { (void)fn; }
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// The process's system clock, shared.
std::shared_ptr<Clock> DefaultClock();

// A clock that stands still until Advance; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 50)));
  TimePoint Now() const override;
  void AddListener(std::function<void()> fn) override;
  void Advance(std::chrono::system_clock::duration d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<std::function<void()>> listeners_;
};

// One-shot timers on one worker thread, started with the first timer.
// Callbacks run on that thread, one at a time, outside the service's lock:
// a callback may schedule or cancel timers. Destruction drops the timers
// that have not fired.
class TimerService {
 public:
  using TimerId = std::uint64_t;

  explicit TimerService(std::shared_ptr<Clock> clock = DefaultClock());
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  const std::shared_ptr<Clock>& GetClock() const { return clock_; }

  // Runs fn once the clock reaches due.
  TimerId At(TimePoint due, std::function<void()> fn);
  TimerId After(std::chrono::system_clock::duration d, std::function<void()> fn) {
    return At(clock_->Now() + d, std::move(fn));
  }
  // False when the timer has fired, is firing, or was cancelled already.
  bool Cancel(TimerId id);
  // Timers not yet fired.
  std::size_t Pending() const;

  // Returns once every timer due at the clock's current time has fired.
  // REQUIRES: not called from a timer callback.
  void Sync();

 private:
  using Key = std::pair<TimePoint, TimerId>;
  struct Core;
  void StartWorker();
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Core> core_;
  std::once_flag workerOnce_;
  std::jthread worker_;
};

}  // namespace quarn::tasks

// A clock that moves only when the test moves it. Its deadline contexts
// end when Advance passes their moment; WaitForTimers lets the test wait
// until the code under test has set its timers, so nothing depends on
// real time.
//
//   auto clock = std::make_shared<fakes::FakeClock>();
//   std::jthread t([&] { waiter.WaitForSchedule(ctx, store); });
//   clock->WaitForTimers(1);
//   clock->Advance(std::chrono::seconds(30));   // the 30 s check runs now
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "server/util/clock/clock.h"

namespace zelc::fakes {

class FakeClock final : public util::clock::Clock {
 public:
  // Starts at a fixed day, so tests never depend on the date they run.
  FakeClock();
  explicit FakeClock(util::clock::TimePoint start) : now_(start) {}

  util::clock::TimePoint Now() const override;
  std::pair<Context, CancelFunc> WithDeadline(const Context& ctx, util::clock::TimePoint at) override;

  // Moves the time on and ends every deadline context it passes.
  void Advance(std::chrono::nanoseconds d);
  // Blocks until at least n deadline contexts are pending (set and neither
  // reached nor cancelled); false when that did not happen within the real
  // safety bound (a fault of the test, not a timing).
  bool WaitForTimers(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(60));
  std::size_t Pending() const;
  // How many deadline contexts were ever made.
  std::uint64_t Made() const;

 private:
  struct Timer {
    std::uint64_t id;
    util::clock::TimePoint at;
    CancelFunc cancel;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  util::clock::TimePoint now_;
  std::list<Timer> timers_;
  std::uint64_t next_ = 0;
};

}  // namespace zelc::fakes

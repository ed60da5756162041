// The time of waits that run for minutes: the wall clock, and a context
// that ends at a moment of that clock. Components that wait for a schedule
// or a peer take a clock, so that a test can move a fake one
// (tests/fakes/clock.h) instead of waiting for real.
//
//   util::clock::ClockPtr c = util::clock::Real();
//   auto [until, cancel] = c->WithDeadline(ctx, c->Now() + std::chrono::seconds(30));
//   auto v = queue->Receive(until);   // a value, or ends at the moment or with ctx
//   cancel();
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "base/context.h"

namespace zelc::util::clock {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // A child of ctx that also ends (cancelled) once this clock reaches at.
  virtual std::pair<Context, CancelFunc> WithDeadline(const Context& ctx, TimePoint at) = 0;
  // Sleeps until the clock has moved on by d or ctx ends; ctx's error if it
  // ended.
  std::optional<Error> Sleep(const Context& ctx, std::chrono::nanoseconds d);
};
using ClockPtr = std::shared_ptr<Clock>;

// The system clock; its deadlines are the contexts' own.
ClockPtr Real();

}  // namespace zelc::util::clock

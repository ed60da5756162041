// A clock a test sets and moves while the code under test reads it from
// threads of its own (a purge timer, a server's handler): each read and
// each move is atomic. Only the test moves it, from one thread.
// Header only: every test may use it, whatever its layer.
#pragma once

#include <atomic>
#include <chrono>

namespace zelc::testutil {

template <class TimePoint = std::chrono::system_clock::time_point>
class SettableClock {
 public:
  using Duration = typename TimePoint::duration;

  explicit SettableClock(TimePoint start = TimePoint::clock::now()) : t_(start) {}
  SettableClock(const SettableClock&) = delete;
  SettableClock& operator=(const SettableClock&) = delete;

  TimePoint operator()() const { return t_.load(); }
  operator TimePoint() const { return t_.load(); }
  SettableClock& operator=(TimePoint t) {
    t_.store(t);
    return *this;
  }
  SettableClock& operator+=(Duration d) {
    t_.store(t_.load() + d);
    return *this;
  }
  friend TimePoint operator+(const SettableClock& c, Duration d) { return c() + d; }
  friend TimePoint operator-(const SettableClock& c, Duration d) { return c() - d; }

 private:
  std::atomic<TimePoint> t_;
};

}  // namespace zelc::testutil

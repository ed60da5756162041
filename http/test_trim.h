// Test helper: the clock the server's trim after a burst reads, moved by
// the test alone, so that "at most once a second" and "for a while after
// the burst's peak" hold whatever the machine's pace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "http/server_impl.h"

namespace zelc::http::testing {

// Installed while it lives (make it before the server starts); off on
// every path.
class TrimClock {
 public:
  TrimClock() {
    // Far from 0: the first trim is never "within a second of the last".
    now_.store(std::int64_t{1} << 50);
    internal::trimClock.store(&Now, std::memory_order_release);
  }
  ~TrimClock() { internal::trimClock.store(nullptr, std::memory_order_release); }
  TrimClock(const TrimClock&) = delete;
  TrimClock& operator=(const TrimClock&) = delete;
  void Move(std::chrono::nanoseconds by) { now_.fetch_add(by.count()); }

 private:
  static std::int64_t Now() { return now_.load(); }
  static inline std::atomic<std::int64_t> now_{0};
};

}  // namespace zelc::http::testing

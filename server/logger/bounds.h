// The process log's bounds: the bytes of one message and the lines of one
// call site within an interval, so that a flood of refused calls neither
// fills the disk nor rotates away what was logged before it.
//
//   auto out = NewBoundedOutput(inner, {});  // the service's log file
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/pkg/logger/output.h"

namespace zelc::logger {

// No line of the process log carries more of a message than this; a longer
// one ends in "...truncated".
inline constexpr std::size_t kMaxLineBytes = 8 * 1024;
// Nor more of a field's value (the operation ID) than this.
inline constexpr std::size_t kMaxFieldBytes = 1024;

// Only lines written while serving a caller's request (quarn::log::
// CallerScope) are ever thinned, per call site and kind: past kBurstLines
// lines within kBurstInterval the site's lines are left out until the
// interval ends; its next line written is preceded by one that says how
// many were and names the site. A request that a caller can repeat at will
// is thinned; what the service writes on its own, Fatal and panic lines
// and a listing written in one go (KeepWhole) are never left out.
inline constexpr std::uint64_t kBurstLines = 300;
inline constexpr std::chrono::seconds kBurstInterval{5};

struct BurstOptions {
  std::uint64_t lines = kBurstLines;
  std::chrono::nanoseconds interval = kBurstInterval;
  // The steady clock; tests drive their own.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Counts lines per site without a lock: a fixed table of atomic slots,
// claimed by the first line of a site. Once the table is full, the sites
// that find no slot share one.
class BurstLimiter {
 public:
  struct Verdict {
    bool write = true;
    std::uint64_t leftOut = 0;  // lines of the site left out before this one
  };
  explicit BurstLimiter(BurstOptions o);
  Verdict Admit(std::uint64_t site);

 private:
  struct Slot {
    std::atomic<std::uint64_t> site{0};
    std::atomic<std::int64_t> start{0};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> leftOut{0};
  };
  static constexpr std::size_t kSlots = 8192;  // a power of two
  static constexpr std::size_t kProbes = 16;
  Slot& Find(std::uint64_t site);
  std::int64_t Now() const;

  BurstOptions opts_;
  std::unique_ptr<Slot[]> slots_;
  Slot shared_;
};

// Writes to inner what the bounds let through, at inner's level.
std::shared_ptr<pkg::logger::Output> NewBoundedOutput(std::shared_ptr<pkg::logger::Output> inner,
                                                      BurstOptions o);

}  // namespace zelc::logger

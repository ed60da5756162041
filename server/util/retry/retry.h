// The one retry loop: attempts at an interval, with an optional limit of
// attempts and an optional deadline, ending early when the request context
// ends. An attempt is never interrupted: the deadline and the context are
// looked at between attempts only.
//
//   Status s = retry::Until(ctx, 2s, 0, 5min, [&]() -> retry::Attempt {
//     auto up = Probe();
//     if (!up) return retry::Again(up.error());
//     return *up ? retry::Done() : retry::Again();
//   });
//   if (!s && s.error().Is(retry::ErrTimeoutReached)) ...
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::retry {

inline constexpr ErrorKind ErrLimitReached{"retry: limit reached"};
inline constexpr ErrorKind ErrTimeoutReached{"retry: timeout reached"};

using Duration = std::chrono::nanoseconds;

// What one attempt reports: whether the loop is done, and its error.
struct Attempt {
  bool done = false;
  std::optional<Error> err;
};
inline Attempt Done() { return {true, std::nullopt}; }
inline Attempt Done(Error e) { return {true, std::move(e)}; }
inline Attempt Again() { return {false, std::nullopt}; }
inline Attempt Again(Error e) { return {false, std::move(e)}; }

using AttemptFunc = std::function<Attempt()>;
using IntervalFunc = std::function<Duration()>;

// limit <= 0: no limit; timeout <= 0: no deadline. Results: none when an
// attempt is done without error; a done attempt's error; when the limit or
// the deadline is reached, the last attempt's error, else ErrLimitReached or
// ErrTimeoutReached; the context's own error when it ends first.
Status UntilInterval(const Context& ctx, const IntervalFunc& interval, int limit, Duration timeout,
                     const AttemptFunc& attempt);
// UntilInterval with a constant interval.
Status Until(const Context& ctx, Duration interval, int limit, Duration timeout, const AttemptFunc& attempt);
// Repeats an attempt until it returns no error, at most attempts times (at
// least once); no deadline.
Status Do(const Context& ctx, Duration interval, int attempts, const std::function<Status()>& attempt);

}  // namespace zelc::util::retry

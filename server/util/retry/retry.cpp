/*
 * Runs an attempt callback on the calling thread, over and over, until it reports done or until a
 * limit, deadline or ended context stops it. The short forms only adapt their arguments and hand
 * over to UntilInterval, which owns the loop. Each turn waits, checks the context, checks the
 * deadline, makes the attempt and then works out when the next one is due.
 */
#include "server/util/retry/retry.h"

#include <condition_variable>
#include <mutex>

#include "base/gotext.h"
#include "server/logger/logger.h"

namespace zelc::util::retry {

Status UntilInterval(const Context& ctx, const IntervalFunc& interval, int limit, Duration timeout,
                     const AttemptFunc& attempt) {
  auto log = logger::WithCtxOpID(ctx);
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (timeout > Duration::zero()) deadline = start + timeout;
  auto due = start;
  int count = 0;
  std::optional<Error> last;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    // With 10ms left before the deadline and the next attempt an hour away, the wait lasts 10ms,
    // not an hour.
    auto until = deadline && *deadline < due ? *deadline : due;
    if (Clock::now() < until) {
      std::unique_lock l(mu);
      ctx.WaitUntil(cv, l, until, [] { return false; });
    }
    if (ctx.Done()) {
      log.Infof("retry: cancelled after {} retries", count);
      return Fail(*ctx.Err());
    }
    auto now = Clock::now();
    // Gives up only while the next attempt is still ahead; one that is already due is made even
    // when the deadline has just passed.
    if (deadline && now >= *deadline && now < due) {
      log.Infof("retry: failed, timeout ({}) after {} retries", FormatDuration(timeout), count);
      return Fail(last ? *last : Error(ErrTimeoutReached));
    }
    if (now < due) continue;  // woke early

    Attempt a = attempt();
    ++count;
    // Also overwrites with none, so an earlier attempt's error is forgotten once a later attempt
    // reports none.
    last = a.err;
    if (a.done) {
      if (a.err) {
        log.Infof("retry: done after {} retries with error", count);
        return Fail(*a.err);
      }
      log.Infof("retry: done after {} retries", count);
      return Ok();
    }
    if (limit > 0 && count >= limit) {
      log.Infof("retry: failed, limit {} reached", limit);
      return Fail(last ? *last : Error(ErrLimitReached));
    }
    // The pause counts from the end of the attempt, so a slow attempt does not shorten it.
    due = Clock::now() + interval();
    if (deadline && Clock::now() >= *deadline) {
      log.Infof("retry: failed, timeout ({}) after {} retries", FormatDuration(timeout), count);
      return Fail(last ? *last : Error(ErrTimeoutReached));
    }
  }
}

Status Until(const Context& ctx, Duration interval, int limit, Duration timeout, const AttemptFunc& attempt) {
  return UntilInterval(ctx, [interval] { return interval; }, limit, timeout, attempt);
}

Status Do(const Context& ctx, Duration interval, int attempts, const std::function<Status()>& attempt) {
  if (attempts < 1) attempts = 1;
  return Until(ctx, interval, attempts, Duration::zero(), [&]() -> Attempt {
    Status s = attempt();
    if (s) return Done();
    return Again(s.error());
  });
}

}  // namespace zelc::util::retry

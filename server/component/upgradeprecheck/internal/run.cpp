/*
 * Gives each precheck a thread of its own, with a counter under a mutex that keeps the number of
 * running ones at the limit. The calling thread waits for a free slot, starts the next thread, and
 * at the end waits until every precheck has posted an execution. An error or a done context does
 * not shorten the list: the remaining threads still start, but post a record with just the
 * identifier and the disabled flag. The threads use Run's locals by reference, so they are joined
 * before it returns.
 */
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/component/upgradeprecheck/internal/internal.h"
#include "server/logger/logger.h"
#include "server/pkg/opid/opid.h"

namespace zelc::component::upgradeprecheck::internal {

namespace {

using config::PrecheckExecution;
using config::PrecheckWrapper;

// An execution on its way to the results, with the error that stops the run; Run keeps the first
// one posted.
struct Ran {
  PrecheckExecution exec;
  std::optional<Error> err;
};

Ran run(const Context& ctx, const PrecheckWrapper& p, const config::Params& params) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string name = p.Name();
  Ran r;
  r.exec.ID = p.ID();
  r.exec.Disabled = p.Disabled;
  const auto start = Clock::now();
  // The destructor logs the time on every way out, a thrown exception included. It refers to log
  // and name, so it must be declared after them.
  struct Elapsed {
    logger::Logger& log;
    const std::string& name;
    Clock::time_point start;
    ~Elapsed() {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      log.Infof("Precheck {} completed in {}ms", logger::Truncated(name), ms.count());
    }
  } elapsed{log, name, start};

  log.Infof("Running precheck: {}", logger::Truncated(name));
  if (p.Disabled) {
    log.Infof("Precheck {} is disabled", logger::Truncated(r.exec.ID));
    return r;
  }
  auto applies = p.IsApplicable(ctx, params);
  if (!applies) {
    log.Errorf("Precheck {} applicability check failed due to error - skipping remaining prechecks, err: {}.", name,
               applies.error().Text());
    r.exec.Err = applies.error();
    r.err = applies.error();
    return r;
  }
  // Performed means that the question of applicability was answered, so a precheck that does not
  // apply counts too; a failed answer, returned above, leaves it false.
  r.exec.Performed = true;
  if (!*applies) {
    log.Infof("Precheck {} is not applicable for the given upgrade state", logger::Truncated(name));
    return r;
  }
  config::Outcome o = p.Validate(ctx, params);
  // Notifications found before the error are kept beside it.
  r.exec.Notifications = std::move(o.Notifications);
  r.exec.Err = o.Err;
  if (o.Err) {
    log.Errorf("Precheck {} execution failed due to error - skipping remaining prechecks, err: {}.", name,
               o.Err->Text());
    r.err = o.Err;
  }
  return r;
}

}  // namespace

std::pair<std::vector<PrecheckExecution>, std::optional<Error>> Run(const Context& ctx,
                                                                    const std::vector<PrecheckWrapper>& prechecks,
                                                                    int limit, const config::Params& params) {
  auto log = logger::WithCtxOpID(ctx);
  const int count = static_cast<int>(prechecks.size());
  log.Infof("Running {} prechecks with concurrency limit {}", count, limit);
  if (limit < 1) limit = 5;  // no slot at all would never start anything
  if (count < limit) {
    log.Infof("Concurrency update to: {}", count);
    limit = count;
  }

  std::mutex mu;
  std::condition_variable slotFreed, posted;
  int running = 0;
  std::vector<PrecheckExecution> results;
  std::optional<Error> firstErr;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> tasks;
  tasks.reserve(prechecks.size());

  for (const auto& p : prechecks) {
    {
      std::unique_lock l(mu);
      slotFreed.wait(l, [&] { return running < limit; });
      // Taken before the thread exists, so the loop cannot start more than limit while new threads
      // have yet to get going.
      ++running;
    }
    tasks.emplace_back([&, &p = p] {
      Ran r;
      if (stop.load() || ctx.Done()) {
        r.exec.ID = p.ID();
        r.exec.Disabled = p.Disabled;
      } else {
        // Each precheck gets its own copy of the parameters.
        const config::Params own = params;
        Context pctx = pkg::opid::ContextWithNewOpID(ctx, pkg::opid::OpID(ctx) + "-" + p.Name());
        // A precheck that throws must not end the service: it fails like
        // one that returned the error.
        try {
          r = run(pctx, p, own);
        } catch (const std::exception& e) {
          r = Ran{};
          r.exec.ID = p.ID();
          r.exec.Performed = false;
          r.err = Error(fmt::format("precheck {} failed: {}", p.ID(), e.what()));
          r.exec.Err = r.err;
          logger::WithCtxOpID(pctx).Errorf("{}", logger::TruncatedError(r.err->Text()));
        }
        // Set before the slot is given back: with limit 1 the next precheck is sure to see it.
        if (r.err) stop.store(true);
      }
      std::lock_guard l(mu);
      if (r.err && !firstErr) firstErr = r.err;
      --running;
      slotFreed.notify_all();
      results.push_back(std::move(r.exec));
      posted.notify_all();
    });
  }
  {
    std::unique_lock l(mu);
    // Counts posted executions, not free slots; with no prechecks 0 == 0 holds at once.
    posted.wait(l, [&] { return static_cast<int>(results.size()) == count; });
  }
  tasks.clear();  // joins

  if (firstErr) {
    log.Errorf("Execution of prechecks failed, stopping at error: {}", logger::TruncatedError(firstErr->Text()));
  } else {
    log.Info("Finished running all prechecks.");
  }
  return {std::move(results), firstErr};
}

}  // namespace zelc::component::upgradeprecheck::internal

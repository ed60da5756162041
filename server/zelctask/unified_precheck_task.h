// The work behind the unified prechecks interface: pick the kind of checks
// by the spec's perspective and mechanism, run them, log a summary and
// return one list of per-precheck results. Any error notification fails the
// task, the results kept beside the error.
//
//   auto t = zelctask::NewUnifiedPrecheckTask(ctx, spec, deps);   // while the call is open
//   auto task = util::quarn::NewTaskBuilder(ec, manager).Build(ctx, *t);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/zelctask/internal/unified_precheck/unified_precheck.h"
#include "server/util/quarn/task.h"

namespace zelc::zelctask {

namespace api = quarnapi::korvane::lcm::deployment;
using unified_precheck::precheckSubExecutorPtr;

// What a task is built from; the running service fills it once
// (DefaultUnifiedPrecheckDependencies), tests with stand-ins.
struct UnifiedPrecheckDependencies {
  // The connector to this service's own "/lcm/api".
  std::function<Result<quarn::protocol::client::ConnectorPtr>(const Context&)> selfConnector;
  std::function<precheckSubExecutorPtr(quarn::protocol::client::ConnectorPtr)> migrationSubExecutor;
  std::function<precheckSubExecutorPtr()> inPlaceSubExecutor;
  upgrade::zor::tasks::precheckFunc precheckFn;
  // Cancelled when the service stops: a waiting task ends then.
  Context shutdown = Context::Background();
};

// The holder-of-key connector to the local "/lcm/api", the update precheck
// executor over the appliance management and the precheck runner.
UnifiedPrecheckDependencies DefaultUnifiedPrecheckDependencies(upgrade::zor::tasks::precheckFunc precheckFn,
                                                               Context shutdown);

struct UnifiedOutcome {
  std::optional<api::PrechecksValidationResult> Result;
  std::optional<Error> Err;
};

class UnifiedPrecheckTask final : public util::quarn::TaskImplementation {
 public:
  UnifiedPrecheckTask(api::PrechecksPrecheckSpec spec, precheckSubExecutorPtr inplace,
                      precheckSubExecutorPtr migration, precheckSubExecutorPtr readiness, Context shutdown)
      : specParameters_(std::move(spec)), inplacePrecheckSubExecutor_(std::move(inplace)),
        migrationUpgradePrecheckSubExecutor_(std::move(migration)),
        readinessPrecheckSubExecutor_(std::move(readiness)), shutdown_(std::move(shutdown)) {}

  // The result (absent when no checks ran) and the error; both may be set.
  UnifiedOutcome RunPrechecks(const Context& ctx);
  util::quarn::TaskOutcome Run(const Context& ctx) override;

 private:
  Result<precheckSubExecutorPtr> getCorrectSubExecutor(const Context& ctx, const std::string& perspective,
                                                       const std::optional<std::string>& mechanism);
  api::PrechecksPrecheckSpec specParameters_;
  precheckSubExecutorPtr inplacePrecheckSubExecutor_;
  precheckSubExecutorPtr migrationUpgradePrecheckSubExecutor_;
  precheckSubExecutorPtr readinessPrecheckSubExecutor_;
  Context shutdown_;
};

Result<std::shared_ptr<UnifiedPrecheckTask>> NewUnifiedPrecheckTask(const Context& ctx,
                                                                    const api::PrechecksPrecheckSpec& spec,
                                                                    const UnifiedPrecheckDependencies& deps);

void LogUnifiedPrecheckSummary(const Context& ctx, const std::vector<api::PrechecksPrecheckResult>& results);

}  // namespace zelc::zelctask

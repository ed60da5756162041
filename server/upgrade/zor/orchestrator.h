// The orchestrator's operations that read the upgrade or hand it to the
// executor: the status the API shows, whether downtime is near, and cancel.
//
//   zor::DefaultZorOrchestrator o(store, executor);
//   auto st = o.Status(ctx);                        // none: no upgrade
//   std::string soon = o.CheckPlannedDowntime(ctx, 15);   // "YES", "NO", "UNKNOWN"
//   if (auto s = o.Cancel(ctx); !s) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/upgrade/zor/config/status.h"
#include "server/upgrade/zor/executor.h"

namespace zelc::upgrade::zor {

class DefaultZorOrchestrator {
 public:
  // minimumWindow: the shortest switchover window a schedule may give (zero:
  // any); by default the service configuration's estimate.
  DefaultZorOrchestrator(std::shared_ptr<dataproviders::UpgradeContextProvider> store,
                         std::shared_ptr<Executor> executor,
                         std::function<std::chrono::nanoseconds()> minimumWindow = {});

  // Asks the executor for Cancel while the upgrade can still be cancelled;
  // success when a cancellation already runs.
  zelc::Status Cancel(const Context& ctx);
  // Never fails: "YES", "NO" or "UNKNOWN".
  std::string CheckPlannedDowntime(const Context& ctx, std::int64_t minutes);
  // None when no upgrade is stored.
  std::optional<config::Status> Status(const Context& ctx);
  // Whether a precheck may run now: of the running upgrade (withoutSpec) or
  // of a new one.
  zelc::Status CanRunPrecheck(const Context& ctx, bool withoutSpec);
  // The running upgrade's parameters; the empty record when none runs.
  datamodels::ValidationParams GetValidationParams();
  // Refuses a pause combined with a schedule, a window shorter than the
  // minimum and a pause the upgrade has already passed.
  zelc::Status ValidateApplySpec(const Context& ctx, const datamodels::ApplySpec& spec);

 private:
  std::mutex mux_;
  std::shared_ptr<dataproviders::UpgradeContextProvider> upgradeContextProvider_;
  std::shared_ptr<Executor> executor_;
  std::function<std::chrono::nanoseconds()> minimumWindow_;
};

}  // namespace zelc::upgrade::zor

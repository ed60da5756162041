// The orchestrator: the one way into the reduced-downtime upgrade for the
// API, the upgrade processes' hooks and the start-up. It checks each request
// against the stored upgrade, stores what the request changes, and tells the
// executor which state to reach.
//
//   auto o = zor::GetUpgradeOrchestrator();          // after Init (startup.h)
//   if (!o) ...                                      // "service.initializing"
//   (*o)->Initialize(ctx, params);                   // runs Initialize and waits
//   (*o)->Apply(ctx, {.Pause = "BEFORE_SWITCHOVER"});
//   auto st = (*o)->Status(ctx);                     // none: no upgrade
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/upgrade/zor/config/status.h"
#include "server/upgrade/zor/engine/engine.h"
#include "server/upgrade/zor/executor.h"
#include "server/util/appliance/version.h"
#include "server/util/notifications/notifications.h"

namespace zelc::upgrade::zor {

using Store = std::shared_ptr<dataproviders::UpgradeContextProvider>;
using Executions = std::vector<std::shared_ptr<StateExecution>>;

class UpgradeOrchestrator {
 public:
  virtual ~UpgradeOrchestrator() = default;
  virtual zelc::Status Apply(const Context& ctx, const datamodels::ApplySpec& spec) = 0;
  virtual zelc::Status CanRunPrecheck(const Context& ctx, bool withoutSpec) = 0;
  virtual zelc::Status Cancel(const Context& ctx) = 0;
  // Never fails: "YES", "NO" or "UNKNOWN".
  virtual std::string CheckPlannedDowntime(const Context& ctx, std::int64_t minutes) = 0;
  // The running upgrade's parameters; the empty record when none runs.
  virtual datamodels::ValidationParams GetValidationParams() = 0;
  virtual zelc::Status Initialize(const Context& ctx, const datamodels::UpgradeParameters& params) = 0;
  // None when no upgrade is stored.
  virtual std::optional<config::Status> Status(const Context& ctx) = 0;
  virtual zelc::Status Switchover(const Context& ctx, std::optional<datamodels::TimePoint> start) = 0;
  virtual zelc::Status TargetSwitchover(const Context& ctx) = 0;
  virtual zelc::Status ValidateApplySpec(const Context& ctx, const datamodels::ApplySpec& spec) = 0;
  virtual zelc::Status ValidateVersionSupport(const Context& ctx, const datamodels::UpgradeParameters& params) = 0;
};

// Makes every executor of the orchestrator; NewDefaultExecutor by default.
using ExecutorFactory = std::function<Result<std::shared_ptr<Executor>>(const Context&, Store, Executions)>;
void SetExecutorFactory(ExecutorFactory f);
ExecutorFactory GetExecutorFactory();

// This service's version against an upgrade spec's target version, as
// notifications; the repository component's check, bound by the service host.
using VersionCheck = std::function<util::notifications::Wrapper(const Context&, std::string_view specVersion,
                                                                const util::appliance::Version& installed)>;
void SetVersionCheck(VersionCheck f);
VersionCheck GetVersionCheck();

// What the orchestrator takes from the rest of the service; unset members
// take the defaults (service configuration, the registered engine, the
// process-wide factory and version check).
struct OrchestratorEnv {
  std::function<std::chrono::nanoseconds()> MinimumWindow;
  std::function<std::shared_ptr<UpgradeEngine>()> Engine;
  std::function<std::string()> CurrentVersion;
  VersionCheck CheckVersion;
  ExecutorFactory MakeExecutor;
  std::function<std::string()> NewID;  // a random UUID by default
};

class DefaultZorOrchestrator final : public UpgradeOrchestrator {
 public:
  // ctx lives as long as the orchestrator; every executor it makes gets it.
  DefaultZorOrchestrator(Context ctx, Store store, std::shared_ptr<Executor> executor, Executions executions,
                         OrchestratorEnv env = {});

  zelc::Status Apply(const Context& ctx, const datamodels::ApplySpec& spec) override;
  zelc::Status CanRunPrecheck(const Context& ctx, bool withoutSpec) override;
  zelc::Status Cancel(const Context& ctx) override;
  std::string CheckPlannedDowntime(const Context& ctx, std::int64_t minutes) override;
  datamodels::ValidationParams GetValidationParams() override;
  zelc::Status Initialize(const Context& ctx, const datamodels::UpgradeParameters& params) override;
  std::optional<config::Status> Status(const Context& ctx) override;
  zelc::Status Switchover(const Context& ctx, std::optional<datamodels::TimePoint> start) override;
  zelc::Status TargetSwitchover(const Context& ctx) override;
  // Refuses a pause combined with a schedule, a window shorter than the
  // minimum and a pause the upgrade has already passed.
  zelc::Status ValidateApplySpec(const Context& ctx, const datamodels::ApplySpec& spec) override;
  zelc::Status ValidateVersionSupport(const Context& ctx, const datamodels::UpgradeParameters& params) override;

 private:
  bool isTarget();
  void populateOptimalTime(const Context& ctx, datamodels::ApplySpec& spec);
  zelc::Status requestOnSource(const Context& ctx, const datamodels::ZORState& state);
  zelc::Status completeAllSourceStates(const Context& ctx);
  // A new executor becomes the current one; on failure the current one stays.
  zelc::Status replaceExecutor();

  Context context_;
  std::mutex mux_;
  std::shared_ptr<Executor> executor_;
  Executions stateExecutors_;
  Store upgradeContextProvider_;
  OrchestratorEnv env_;
};

}  // namespace zelc::upgrade::zor

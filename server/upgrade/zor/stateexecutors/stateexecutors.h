// The fourteen state executions of the reduced-downtime upgrade: each hands
// its state's phase, by label, to the upgrade's workflow engine and turns the
// answer into done, paused at a breakpoint, or failed. Switchover also moves
// the cluster HA slot to the target when the upgrade asks for it.
//
//   auto all = stateexecutors::All(store);     // in state order, for the orchestrator
//   auto pre = stateexecutors::NewPrecheckExecutor();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/upgrade/zor/engine/engine.h"
#include "server/upgrade/zor/executor.h"

namespace zelc::upgrade::zor::stateexecutors {

using Store = std::shared_ptr<dataproviders::UpgradeContextProvider>;

// A hypervisor host of the target location.
struct HaHost {
  std::string Name;
};

// The cluster HA operations the Switchover state uses for the HA slot. An
// unset operation fails, so an HA slot upgrade without them stops before any
// service is stopped.
struct HaOperations {
  std::function<Result<std::vector<HaHost>>(const Context&, const datamodels::Location&)> GetHostList;
  // None and no error when HA is not enabled on the location's cluster.
  std::function<Result<std::optional<HaHost>>(const Context&, const datamodels::Location&,
                                              const std::vector<HaHost>&)>
      ScanForHAPrimary;
  std::function<zelc::Status(const Context&)> UpdateHostSecret;
  // The source and the target server identities for the swap.
  std::function<Result<std::pair<std::string, std::string>>(const Context&)> FindSourceAndTargetKR;
  std::function<zelc::Status(const Context&, const std::string& primary, const std::string& source,
                             const std::string& target)>
      Switchover;
};
// Process-wide, swapped whole.
void SetHaOperations(HaOperations ops);
HaOperations GetHaOperations();

// How long a source whose hand-over request failed waits for the target to
// answer how it stands, and how often it asks (for tests; 150 s and 2 s).
void SetHandOverTimings(std::chrono::nanoseconds wait, std::chrono::nanoseconds poll);

// The engine every execution drives; the registered one by default.
using EngineSource = std::function<std::shared_ptr<UpgradeEngine>()>;

std::shared_ptr<StateExecution> NewInitializer(Store store, EngineSource engine = {});
std::shared_ptr<StateExecution> NewPrecheckExecutor(EngineSource engine = {});
std::shared_ptr<StateExecution> NewOvaDownloader(EngineSource engine = {});
std::shared_ptr<StateExecution> NewStageExecutor(EngineSource engine = {});
std::shared_ptr<StateExecution> NewExpandExecutor(EngineSource engine = {});
std::shared_ptr<StateExecution> NewFileReplicateExecutor(EngineSource engine = {});
std::shared_ptr<StateExecution> NewPrepareExecutor(EngineSource engine = {});
std::shared_ptr<StateExecution> NewScheduleWaitExecutor(Store store, EngineSource engine = {});
std::shared_ptr<StateExecution> NewSourceSwitchoverExecutor(Store store, EngineSource engine = {});
std::shared_ptr<StateExecution> NewWaitForSourceShutdownExecutor(EngineSource engine = {});
std::shared_ptr<StateExecution> NewTargetSwitchoverExecutor(Store store, EngineSource engine = {});
std::shared_ptr<StateExecution> NewContractExecutor(EngineSource engine = {});
std::shared_ptr<StateExecution> NewPostUpgradeExecutor(EngineSource engine = {});
std::shared_ptr<StateExecution> NewCanceler(EngineSource engine = {});

// The fourteen, in state order.
std::vector<std::shared_ptr<StateExecution>> All(Store store, EngineSource engine = {});

}  // namespace zelc::upgrade::zor::stateexecutors

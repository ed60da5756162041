// The orchestrator's start-up: Init re-reads the stored upgrade, repairs a
// context an older release wrote, fails the states a restart cut off, builds
// the executor and publishes the orchestrator; ProcessUpgrade then resumes
// the switchover, cancels, or leaves the upgrade alone.
//
//   if (auto s = zor::Init(serviceCtx, store, stateexecutors::All(store)); !s) return s;   // fatal
//   ... wire the API ...
//   if (auto s = zor::ProcessUpgrade(ctx, store); !s) return s;                         // fatal
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/zor/orchestrator.h"

namespace zelc::upgrade::zor {

inline constexpr const char* kCancelMarker = "/storage/lifecycle/zelc/current/cancel";
inline constexpr const char* kResumeMarker = "/etc/tarvik-zelc/zor-resume";

// The server database's size in bytes; the replication component's, bound
// by the service host.
using DatabaseSizeFunc = std::function<Result<std::int64_t>(const Context&)>;
void SetDatabaseSizeFunc(DatabaseSizeFunc f);
DatabaseSizeFunc GetDatabaseSizeFunc();

// Unset members take the defaults: the process-wide size function, the
// registered engine, the service configuration, the markers under the file
// root.
struct StartupEnv {
  DatabaseSizeFunc DatabaseSize;
  std::function<std::shared_ptr<UpgradeEngine>()> Engine;
  std::function<bool()> AutoCancelDisabled;
  std::string CancelMarker;
  std::string ResumeMarker;
  OrchestratorEnv Orchestrator;
  // How often a source started again inside the switchover asks the target
  // whether its part of the hand-over ended (zero: every 2 s).
  std::chrono::milliseconds TransferPoll{0};
  // How long it asks in all (zero: 120 s).
  std::chrono::milliseconds TransferWait{0};
};

// ctx is cancelled at service shutdown; it is the orchestrator's own.
zelc::Status Init(const Context& ctx, Store store, Executions executions, StartupEnv env = {});
zelc::Status ProcessUpgrade(const Context& ctx, Store store);
// The service-unavailable error "...service.initializing" until Init succeeded.
Result<std::shared_ptr<UpgradeOrchestrator>> GetUpgradeOrchestrator();

// The upgrade processes' cancel-on-source and target-switchover hooks as
// they may be installed before Init: a call waits (as long as its context,
// at most 120 s) for the orchestrator Init publishes, then goes to its
// Cancel or TargetSwitchover; without one it fails as the service still
// initialising. A pool that resumes as the controller starts may reach them
// first; Init replaces them.
UpgradeEngine::Hook AwaitingCancelHook();
UpgradeEngine::Hook AwaitingTargetSwitchoverHook();

// Tests only: publishes an orchestrator of their own.
void SetOrchestratorForTest(std::shared_ptr<UpgradeOrchestrator> o);
// Tests only: empties the slot.
void ResetOrchestratorForTest();

}  // namespace zelc::upgrade::zor

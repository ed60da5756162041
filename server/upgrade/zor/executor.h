// The executor of the reduced-downtime upgrade: takes requests for a desired
// state, records them in the context store and runs the states from the last
// one taken up to the desired one, each on a task of its own, as their
// predecessors succeed. Paused and failed states re-run when a resumption
// was asked for; a failure stops the other states or, when the upgrade asks
// for it, cancels the upgrade.
//
//   auto ex = zor::NewDefaultExecutor(serviceCtx, store, std::move(executions));
//   if (!ex) ...                                   // duplicate executions
//   (*ex)->Initialize(ctx);                        // runs Initialize and waits
//   (*ex)->Transition(ctx, datamodels::StateByName("Switchover"));
//   (*ex)->Shutdown(ctx);                          // every state task has ended
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "server/upgrade/datamodels/zor_state.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/upgrade/progress/status.h"

namespace zelc::upgrade::zor {

// A breakpoint name such as "BEFORE_SWITCHOVER".
using StatusBreakPointEnum = std::string;

// The work of one state.
class StateExecution {
 public:
  virtual ~StateExecution() = default;
  // No error and no breakpoint: succeeded; a breakpoint: paused there; an
  // error: failed. Must end soon after ctx ends. The reporter may outlive
  // the run (the engine keeps the last one).
  virtual Result<std::optional<StatusBreakPointEnum>> Execute(const Context& ctx,
                                                              std::shared_ptr<progress::Reporter> reporter) = 0;
  virtual datamodels::ZORState GetState() = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Store only; called after Shutdown on an executor being replaced.
  virtual zelc::Status Deinitialize(const Context& ctx) = 0;
  // Starts the Initialize state and waits for its outcome (bounded).
  virtual zelc::Status Initialize(const Context& ctx) = 0;
  virtual zelc::Status Resume(const Context& ctx) = 0;
  // Ends the loop and waits until every state task has ended. Idempotent.
  virtual void Shutdown(const Context& ctx) = 0;
  virtual zelc::Status Transition(const Context& ctx, const datamodels::ZORState& state) = 0;
  // The states whose tasks run now, by name.
  virtual std::vector<std::string> RunningStates() const { return {}; }
};

// What the executor takes from the rest of the service; the defaults are the
// service configuration, this service's version and the upgrade controller.
struct ExecutorEnv {
  std::function<zelc::Status(const Context&)> RefreshConfig;
  std::function<std::string()> CurrentVersion;
  std::function<bool()> AutoCancelDisabled;
  // The upgrade engine's current pool ("source" on the source appliance).
  std::function<std::string()> CurrentPool;
  // Runs the support-bundle label after a failed state on the source.
  std::function<void(const Context&)> SupportBundle;
  std::chrono::steady_clock::duration InitializeTimeout = std::chrono::seconds(60);
};
ExecutorEnv DefaultExecutorEnv();

inline constexpr std::size_t kWorkChannelSize = 100;

// The errors a stop of this service leaves on the states it cut off: the
// executor's stop, stored as its loop ends with the service, and the
// suspension the next start gives a state it still finds running.
inline constexpr std::string_view kStoppedMessageID = "korvane.deployment.migration_upgrade.operation_stopped";
inline constexpr std::string_view kSuspendedMessageID =
    "korvane.deployment.migration_upgrade.operation_suspended_error";
// Whether err's first message is one of them.
bool IsServiceStopError(const Error& err);

// The loop runs until Shutdown or until ctx ends. Two executions of one
// state are refused.
Result<std::shared_ptr<Executor>> NewDefaultExecutor(const Context& ctx,
                                                     std::shared_ptr<dataproviders::UpgradeContextProvider> store,
                                                     std::vector<std::shared_ptr<StateExecution>> executions,
                                                     ExecutorEnv env = DefaultExecutorEnv());

}  // namespace zelc::upgrade::zor

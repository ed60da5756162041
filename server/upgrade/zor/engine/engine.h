// The upgrade's workflow engine as the orchestrator, the executor and the
// state executions drive it. The upgrade controller provides it and
// registers it when it is created; until then GetUpgradeEngine gives none.
//
//   auto e = zor::GetUpgradeEngine();
//   e->SetReporter(reporter);                    // the running state's progress
//   if (auto s = e->Execute(ctx, "PHASE:Stage"); !s) ...
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/upgrade/progress/status.h"

namespace zelc::upgrade::zor {

class UpgradeEngine {
 public:
  using Hook = std::function<zelc::Status(const Context&)>;
  virtual ~UpgradeEngine() = default;

  // Where the workflow's progress events land; replaced whole.
  virtual void SetReporter(std::shared_ptr<progress::Reporter> r) = 0;
  // Runs one label in the engine's current pool and waits for it; ending
  // ctx suspends the engine. A pause at a breakpoint is the workflow's
  // breakpoint marker.
  virtual zelc::Status Execute(const Context& ctx, const std::string& label) = 0;
  // "PHASE:Cancel" in the cancel pool of the current pool.
  virtual zelc::Status ExecuteCancel(const Context& ctx) = 0;
  // The upgrade's breakpoints become the active ones.
  virtual void SetBreakpoints(dataproviders::UpgradeContextProvider& store) = 0;
  virtual zelc::Status ResetEngine(const Context& ctx, const std::string& upgradeID) = 0;
  // A "connect" event to the pool's label, with no peer; waits for it.
  virtual zelc::Status Connect(const Context& ctx, const std::string& pool, const std::string& label) = 0;
  virtual std::string Pool() = 0;
  // This appliance is the target and has not finished its contract phase.
  virtual bool IsTargetPeer() = 0;
  // ctx bound to the engine, so configuration variables reach its environment.
  virtual Context ExecCtx(const Context& ctx) = 0;
  // The breakpoint list "Param:PausePolicies"; empty while unset.
  virtual std::vector<std::string> PausePolicies(const Context& ctx) = 0;
  virtual void StorePausePolicies(const Context& ctx, const std::vector<std::string>& names) = 0;
  // The stored "source:net.Revert" text, empty when absent.
  virtual std::string SourceNetRevert(const Context& ctx) = 0;
  // How the target's part of the hand-over stands, asked of the target:
  // "completed", "running", "interrupted", "unreachable" when the target
  // could not be asked, or empty when it never started (or this source
  // began no hand-over).
  virtual std::string TargetTransfer(const Context&) { return ""; }
  // On a target started again: settles its part of a hand-over that the
  // service stopped inside (begun, neither ended nor running). Once this
  // appliance's orchestrator had taken over (tookOver, and the part's
  // target-switchover step ran) the part is recorded as completed, so the
  // source retires: "completed". Otherwise it stays interrupted, and the
  // source's next request runs it anew: "interrupted". Empty: nothing to
  // settle.
  virtual std::string SettleTargetTransfer(const Context&, bool /*tookOver*/) { return ""; }
  // The upgrade processes' cancel-on-source and target-switchover hooks.
  virtual void SetHooks(Hook cancelOnSource, Hook targetSwitchover) = 0;
};

void SetUpgradeEngine(std::shared_ptr<UpgradeEngine> e);
std::shared_ptr<UpgradeEngine> GetUpgradeEngine();

}  // namespace zelc::upgrade::zor

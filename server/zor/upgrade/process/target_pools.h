// The target appliance's two pools of the upgrade process: "target", whose
// segments the source pool and later the target's own orchestrator start
// (staging, replication, the hand-over, the identity exchange with its
// revert chain, contract and post-upgrade), and "targetCancel", which rolls
// the target back and asks the source to cancel.
//
//   process::PoolBuilders b = process::UpgradePools(steps);   // all four pools
//   auto zor = process::CreateProcess(ucp, adapters, b);
//
// As for the source pools, object IDs come from each step's position and
// are persisted: the golden lists of the tests change with them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "server/zor/upgrade/process/process.h"
#include "server/zor/upgrade/process/steps.h"

namespace zelc::zor::upgrade::process {

// The services "service.EnableAll" leaves alone when the target takes over.
const std::vector<std::string>& TargetKeptOnSwitchover();
// The services whose health the contract validates, in order.
const std::vector<std::string>& CoreServices();

// The top-level objects of "target" (169, the last an end marker).
std::vector<wf::ObjectPtr> targetObjects(const Provider& ucp, const Adapters& a, StepMaker& steps);
Result<wf::Pool> poolTarget(const Provider& ucp, const Adapters& a, StepMaker& steps);

// The top-level objects of "targetCancel".
std::vector<wf::ObjectPtr> targetCancelObjects(const Provider& ucp, const Adapters& a, StepMaker& steps);
Result<wf::Pool> poolTargetCancel(const Provider& ucp, const Adapters& a, StepMaker& steps);

// Builders of all four pools over one maker.
PoolBuilders UpgradePools(std::shared_ptr<StepMaker> steps);

// "TargetSwitchover": calls the target-switchover hook (an unset hook
// fails the step).
wf::ObjectPtr targetSwitchover();

// The handler of the old appliance's shutdown: the shutdown warning, whose
// one resolution argument is "source:vm.VMOriginalName" ("" when unset).
wf::ExecResult shutdownApplianceError(const Context& ctx, const wf::Object& o, const std::string& outcome,
                                      const Error& err);

}  // namespace zelc::zor::upgrade::process

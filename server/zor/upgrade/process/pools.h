// The source appliance's two pools of the upgrade process: "source", which
// deploys and prepares the target, replicates to it and at switchover hands
// over the network identity and shuts the source down, and "sourceCancel",
// which rolls the source back, each undo guarded by what "source" did.
//
//   auto steps = process::NewStepRegistry();                 // or a recording maker in tests
//   process::PoolBuilders b = process::SourcePools(steps);   // Source and SourceCancel set
//   auto zor = process::CreateProcess(ucp, adapters, b);
//
// Object IDs come from the position of each step (the engine persists them
// with the execution): the lists below may grow only where the golden lists
// of the tests are updated with them.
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

// The services "service.StopAll" keeps running, and those
// "service.DisableAll" keeps enabled.
const std::vector<std::string>& KeptRunning();
const std::vector<std::string>& KeptEnabled();
// The services a cancel leaves as they are when it enables the others.
const std::vector<std::string>& KeptOnCancel();

// The top-level objects of "source" (199; the pool builder adds "#end").
std::vector<wf::ObjectPtr> sourceObjects(const Provider& ucp, const Adapters& a, StepMaker& steps);
Result<wf::Pool> poolSource(const Provider& ucp, const Adapters& a, StepMaker& steps);

// The top-level objects of "sourceCancel".
std::vector<wf::ObjectPtr> sourceCancelObjects(const Provider& ucp, const Adapters& a, StepMaker& steps);
Result<wf::Pool> poolSourceCancel(const Provider& ucp, const Adapters& a, StepMaker& steps);

// Builders of both pools over one maker; the other two stay unset.
PoolBuilders SourcePools(std::shared_ptr<StepMaker> steps);

// Progress arguments, read when the progress is reported.
// "<repository URL>/<file path>" of "deployment.Repository" and "deployment.File".
std::string progressDeploymentFile(const Context& ctx);
// The address of "target:net.Address" as text.
std::string progressTargetAddress(const Context& ctx);

// The handler of the target's set-up: the user reads that the target
// cannot be reached; the step's own failure goes to the log.
wf::ExecResult executeSetupError(const Context& ctx, const wf::Object& o, const std::string& outcome, const Error& err);

}  // namespace zelc::zor::upgrade::process

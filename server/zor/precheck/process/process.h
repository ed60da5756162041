// The three precheck processes: "ZOR:PreCheck" (what the precheck list
// needs: target version, interfaces, connections, repository, patch
// scripts, defaults), "ZOR:Readiness" (the patch scripts of the requested
// version) and "ZOR:PopulateSpec" (the missing parts of a migration spec).
// Each has one pool with "PHASE:Initialize", perhaps "PHASE:Validate", and
// "PHASE:Cleanup", built anew for every precheck controller.
//
//   auto a = process::CreateAdapters();
//   auto def = process::CreateProcess("preCheck", ucp, a);   // "ZOR:PreCheck", pool "preCheck"
//
// The steps are the named activities of the step adapters, asked for by
// name ("net.GetInterfaces(source)") from the step maker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/workflow/controller/adapter.h"
#include "server/workflow/process/process.h"
#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/internal/status/notifications.h"
#include "server/zor/upgrade/process/process.h"
#include "server/zor/upgrade/process/steps.h"

namespace zelc::zor::precheck::process {

namespace wf = workflow::process;
namespace adapter = internal::adapter;
using Provider = std::shared_ptr<zelc::upgrade::dataproviders::UpgradeContextProvider>;

// The adapters of the precheck engines: the workflow adapter (its event
// sender set by the controller), then the step adapters, in this order.
struct Adapters {
  std::shared_ptr<workflow::controller::Adapter> Workflow;
  std::shared_ptr<adapter::AutoPopulation> AutoPopulation;
  std::shared_ptr<adapter::FSS> FSS;
  std::shared_ptr<adapter::NDC> NDC;
  std::shared_ptr<adapter::ZOR> ZOR;
  std::shared_ptr<adapter::Network> Network;
  std::shared_ptr<adapter::Appliance> Appliance;
  std::shared_ptr<adapter::PatchRunner> PatchRunner;
  std::shared_ptr<adapter::UpgradeRepo> UpgradeRepo;
  std::shared_ptr<adapter::KR> KR;
  std::shared_ptr<adapter::VM> VM;
  std::shared_ptr<adapter::Operator> Operator;
  std::shared_ptr<adapter::Service> Service;
  // The whole set the members above come from, for the appliance-local
  // steps; its workflow adapter is the one above.
  upgrade::process::Adapters All;
};
Adapters CreateAdapters();

// The steps come from the process-wide step maker (the one the step
// adapters register with); none set: an empty registry, whose steps fail
// when run.
// With local set, the appliance-local steps (network, operating system,
// feature switches, operator, ...) run over the adapters and only the others
// come from steps; tests record every step with local off.
void SetSteps(std::shared_ptr<upgrade::process::StepMaker> steps, bool local = true);
std::shared_ptr<upgrade::process::StepMaker> Steps();

inline constexpr const char* kPreCheck = "preCheck";
inline constexpr const char* kReadiness = "readiness";
inline constexpr const char* kPopulateSpec = "populateSpec";

// "preCheck", "readiness", "populateSpec"; any other name: an empty process.
Result<wf::Process> CreateProcess(const std::string& name, const Provider& ucp, const Adapters& adapters);

std::vector<wf::ObjectPtr> poolPreCheck(const Provider& ucp, const Adapters& a, upgrade::process::StepMaker& steps);
std::vector<wf::ObjectPtr> poolReadiness(const Provider& ucp, const Adapters& a, upgrade::process::StepMaker& steps);
std::vector<wf::ObjectPtr> poolPopulateSpec(const Provider& ucp, const Adapters& a,
                                            upgrade::process::StepMaker& steps);

}  // namespace zelc::zor::precheck::process

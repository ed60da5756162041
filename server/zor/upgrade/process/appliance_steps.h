// The steps of the appliance-local adapters (network, network swap,
// operating system, appliance management, services, SSH, proxy
// maintenance, feature switches, NTP, certificate refresh, service account,
// directory, sessions, plugin, operator, telemetry) and of the target's
// VM, deployment and spec auto-population, made over the adapter set of
// the pool being built; every other step is asked of the next maker.
//
//   ApplianceSteps m(adapters, *registry);
//   auto s = m.Make({"os.", "ClearDir", {"Param:WorkDir"}, {}});   // over adapters.Appliance
//
// Variables named in the parameters are found by their key among the
// catalogue's, so that their default loaders apply; a key the catalogue
// does not hold reads as a plain stored value.
#pragma once

#include <map>
#include <string>

#include "server/zor/upgrade/process/process.h"
#include "server/zor/upgrade/process/steps.h"

namespace zelc::zor::upgrade::process {

class ApplianceSteps final : public StepMaker {
 public:
  ApplianceSteps(const Adapters& a, StepMaker& next);
  wf::ObjectPtr Make(const StepRequest& r) override;
  // Whether a step of that prefix and method is made here.
  bool Makes(const std::string& step) const { return builders_.count(step) != 0; }

 private:
  // Plain functions over the adapters rather than a std::function per
  // step: their instances were half of the functions this file compiled.
  using Builder = wf::ObjectPtr (*)(const Adapters& a, StepMaker& next, const StepRequest& r);
  std::map<std::string, Builder, std::less<>> builders_;
  Adapters a_;
  StepMaker& next_;
};

}  // namespace zelc::zor::upgrade::process

// The steps of the database replication, engine upgrade and upgrade-control
// adapters, made over the adapter set of the pool being built; every other
// step is asked of the next maker.
//
//   ReplicationSteps m(adapters, ucp, next);
//   auto s = m.Make({"dbRepl.", "MonitorBackup", {"10s"}, {sync}});
//
// Steps that report progress into the upgrade context take the provider
// given here when the request carries none.
#pragma once

#include <map>
#include <string>

#include "server/zor/upgrade/process/process.h"
#include "server/zor/upgrade/process/steps.h"

namespace zelc::zor::upgrade::process {

class ReplicationSteps final : public StepMaker {
 public:
  ReplicationSteps(const Adapters& a, Provider ucp, StepMaker& next);
  wf::ObjectPtr Make(const StepRequest& r) override;
  bool Makes(const std::string& step) const { return builders_.count(step) != 0; }

 private:
  // Plain functions over the adapters rather than a std::function per
  // step, as in ApplianceSteps.
  using Builder = wf::ObjectPtr (*)(const Adapters& a, const Provider& ucp, StepMaker& next, const StepRequest& r);
  std::map<std::string, Builder, std::less<>> builders_;
  Adapters a_;
  Provider ucp_;
  StepMaker& next_;
};

}  // namespace zelc::zor::upgrade::process

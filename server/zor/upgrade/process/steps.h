// The seam between the upgrade's pools and its step adapters: a pool asks
// for an adapter step by the adapter's prefix, the method and the textual
// parameters that go into the step's name, and hands over the typed inputs
// the step needs beyond them (variables, notification stores, neighbour
// announcers, a wrapped step, the upgrade context provider). The pools only
// name their steps; which body runs is the maker's.
//
//   auto steps = process::NewStepRegistry();
//   steps->Add("net.GetInterfaces", [](const process::StepRequest& r) { return net->GetInterfaces(r.Params[0]); });
//   auto s = steps->Make({"net.", "GetInterfaces", {"source"}, {}});   // "net.GetInterfaces(source)"
//
// Steps are made while a pool is built, never while it runs.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/workflow/process/process.h"

namespace zelc::zor::upgrade::process {

namespace wf = workflow::process;

struct StepRequest {
  std::string Prefix;   // the adapter's step-name prefix, "net."
  std::string Method;   // "GetInterfaces"
  std::vector<std::string> Params;
  std::vector<std::any> Inputs;

  // Prefix and method: "net.GetInterfaces".
  std::string Step() const { return Prefix + Method; }
  // The step's full name, "net.GetInterfaces(source)".
  std::string Name() const;
};

class StepMaker {
 public:
  virtual ~StepMaker() = default;
  virtual wf::ObjectPtr Make(const StepRequest& r) = 0;
};

using StepBuilder = std::function<wf::ObjectPtr(const StepRequest&)>;

// The makers the adapters register with, by prefix and method. A step
// nobody registered is still built with its name, so that the pool keeps
// its shape; its run fails with a bare error and logs "no step adapter for
// <step>".
class StepRegistry final : public StepMaker {
 public:
  void Add(std::string step, StepBuilder b);
  wf::ObjectPtr Make(const StepRequest& r) override;
  // The steps made so far without a maker, by full name, each once: the
  // assembly's own check reads them after building its pools.
  std::vector<std::string> Unresolved() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, StepBuilder, std::less<>> builders_;
  std::vector<std::string> unresolved_;
};

std::shared_ptr<StepRegistry> NewStepRegistry();

// The parameter text of a service list the steps leave out:
// "EXCLUDE:" and the names joined by ",".
std::string Exclude(const std::vector<std::string>& names);

}  // namespace zelc::zor::upgrade::process

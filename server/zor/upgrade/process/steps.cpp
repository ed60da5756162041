#include "server/zor/upgrade/process/steps.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/logger/logger.h"
#include "server/zor/internal/adapter/adapter.h"

namespace zelc::zor::upgrade::process {

std::string StepRequest::Name() const {
  std::string n = Step();
  if (!Params.empty()) n += fmt::format("({})", fmt::join(Params, ","));
  return n;
}

void StepRegistry::Add(std::string step, StepBuilder b) {
  std::lock_guard l(mu_);
  builders_[std::move(step)] = std::move(b);
}

wf::ObjectPtr StepRegistry::Make(const StepRequest& r) {
  StepBuilder b;
  {
    std::lock_guard l(mu_);
    auto it = builders_.find(r.Step());
    if (it != builders_.end()) {
      b = it->second;
    } else if (std::find(unresolved_.begin(), unresolved_.end(), r.Name()) == unresolved_.end()) {
      unresolved_.push_back(r.Name());
    }
  }
  if (b) return b(r);
  std::string step = r.Step();
  auto run = [step](const Context& ctx) -> wf::ExecResult {
    logger::WithCtxOpID(ctx).Errorf("no step adapter for {}", step);
    return {"", internal::adapter::BareError()};
  };
  return internal::adapter::NewStep(r.Prefix, r.Method, r.Params, run);
}

std::vector<std::string> StepRegistry::Unresolved() const {
  std::lock_guard l(mu_);
  return unresolved_;
}

std::shared_ptr<StepRegistry> NewStepRegistry() { return std::make_shared<StepRegistry>(); }

std::string Exclude(const std::vector<std::string>& names) {
  return fmt::format("EXCLUDE:{}", fmt::join(names, ","));
}

}  // namespace zelc::zor::upgrade::process

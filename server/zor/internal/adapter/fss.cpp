// The feature switch adapter: a switch asked by name, and the overrides
// carried from one appliance to the other.
#include <fmt/format.h>

#include "server/workflow/engine/env_access.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

using steps::Done;
using steps::Failed;
using Overrides = std::optional<cfg::FlagMap>;

// "name:true name:false", "empty" for no override, "" for no map.
std::string Text(const Overrides& m) {
  // The two tests keep a missing map and a map without entries apart in the step's outcome:
  // nullopt gives "", an empty map gives "empty".
  if (!m) return "";
  if (m->empty()) return "empty";
  std::string out;
  for (const auto& [name, on] : *m) {
    // The separator goes in before the second and later entries, so {a: true, b: false} becomes
    // "a:true b:false" with no blank at either end.
    if (!out.empty()) out += " ";
    out += fmt::format("{}:{}", name, on);
  }
  return out;
}

Status NotAvailable(const char* what) { return Fail(fmt::format("the feature switch {} is not available", what)); }

}  // namespace

Step fssImpl::Enabled(std::string name) const {
  // The port function is copied into the step, so the step does not refer back to this adapter
  // when it runs later.
  auto f = port.enabled;
  return steps::Supporting(NewStep(kPrefix, "Enabled", {name}, [f, name](const Context& ctx) -> steps::ExecResult {
    if (!f) return Failed(BareError(), "no");
    auto on = f(ctx, name);
    // A port that gives no answer ends like an unset one, with the outcome "no" and a bare error.
    // A switch that is off also reads "no" but succeeds, so callers must look at the error to tell
    // the two apart.
    if (!on) return Failed(BareError(), "no");
    return Done(steps::YesNo(*on));
  }));
}

Step fssImpl::GetOverrides() const {
  auto f = port.getOverrides;
  return NewStep(kPrefix, "GetOverrides", {}, [f](const Context& ctx) -> steps::ExecResult {
    if (!f) return Failed(GeneralError());
    auto m = f(ctx);
    // This tests the call itself. The value inside may still be an absent map, which is a success
    // and is stored as such.
    if (!m) return Failed(GeneralError());
    // No override file: no map in the configuration either.
    if (auto s = workflow::engine::StoreEnv(ctx, cfg::FssOverrides.String(), *m); !s) return Failed(s.error());
    return Done(Text(*m));
  });
}

Step fssImpl::SetOverrides() const {
  auto f = port.setOverrides;
  return NewStep(kPrefix, "SetOverrides", {}, [f](const Context& ctx) -> steps::ExecResult {
    auto m = workflow::engine::LoadEnv<Overrides>(ctx, cfg::FssOverrides.String());
    if (!m) return Failed(m.error());
    // An unset port function takes the same path as one that failed: both end as GeneralError,
    // while a load error above is passed on unchanged.
    Status s = f ? f(ctx, *m) : NotAvailable("overrides");
    return s ? Done(Text(*m)) : Failed(GeneralError());
  });
}

Step fssImpl::ApplyOverrides() const {
  auto f = port.applyOverrides;
  return NewStep(kPrefix, "ApplyOverrides", {}, [f](const Context& ctx) -> steps::ExecResult {
    Status s = f ? f(ctx) : NotAvailable("overrides");
    return s ? Done() : Failed(GeneralError());
  });
}

}  // namespace zelc::zor::internal::adapter

// The appliance management adapter: the software-update state and the
// update history of the appliance's management service.
#include <fmt/format.h>

#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

Step State(const char* method, std::function<Status(const Context&)> f) {
  return NewStep(PlomVar::kPrefix, method, {}, [f, method](const Context& ctx) -> steps::ExecResult {
    Status s = f ? f(ctx) : Fail(fmt::format("{} is not available", method));
    return s ? steps::Done() : steps::Failed(s.error());
  });
}

}  // namespace

Step plomVarImpl::SetUpgradeInProgress() const { return State("SetUpgradeInProgress", setUpgradeInProgress); }
Step plomVarImpl::SetUpgradeCompleted() const { return State("SetUpgradeCompleted", setUpgradeCompleted); }

Step plomVarImpl::RecordUpgradeHistory(Provider ucp) const {
  auto f = recordUpgradeHistory;
  return NewStep(kPrefix, "RecordUpgradeHistory", {}, [f, ucp](const Context& ctx) -> steps::ExecResult {
    auto v = cfg::KrApplianceVersion.For("source").Load(ctx);
    if (!v) return steps::Failed(v.error());
    if (f && f(ctx, ucp, v->Version)) return steps::Done();
    return steps::Failed(
        steps::Localized("korvane.deployment.migration_upgrade.unpersisted_upgrade_history",
                         "korvane.deployment.migration_upgrade.unpersisted_upgrade_history.resolution"));
  });
}

}  // namespace zelc::zor::internal::adapter

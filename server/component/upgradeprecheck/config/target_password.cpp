/*
 * Checks the root password chosen for a target that is not deployed yet: the validatePassword hook
 * judges it, and its notifications and error become the outcome.
 */
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

Result<bool> TargetPasswordValidator::IsApplicable(const Context&, const Params& params) {
  return !IsTargetDeployed(params);
}

Outcome TargetPasswordValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto [w, s] = validatePassword(ctx, params.Deployment.RootPassword);
    // Logged first, because the return below moves the wrapper away.
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), s ? std::nullopt : std::optional<Error>(s.error())};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

Result<bool> TargetPasswordValidator::IsApplicable(const Context&, const Params& params) {
  return !params.Deployment.RootPassword.empty();
}

Outcome TargetPasswordValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto [w, s] = validatePassword(ctx, params.Deployment.RootPassword);
    if (!s) return {std::nullopt, s.error()};
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

#include "server/component/upgradeprecheck/config/target.h"
#include "server/logger/logger.h"

namespace zelc::component::upgradeprecheck::config {

Outcome DeploymentSizeValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    Wrapper w = util::notifications::NewWrapper();
    auto [size, got] = validateTargetVMResources(ctx, params);
    if (got.HasErrors()) {
      logger::WithCtxOpID(ctx).Errorf("Failed to validate target deployment size");
      w.Append(got);
    } else {
      // Warnings and information of the sizing are not taken over.
      util::notifications::Log(ctx, Name(), &w);
    }
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

#include "server/component/patchrunner/patchrunner.h"
#include "server/component/upgradeprecheck/config/validators.h"

namespace zelc::component::upgradeprecheck::config {

// The patch runner logs its own result.
Outcome AnswersValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    const auto answers = params.GetAnswersWithSpecInfo(ctx, {});
    return {patchrunner::Validate(ctx, params.ScriptsLocation.LocalPath, answers), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

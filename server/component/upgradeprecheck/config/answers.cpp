#include "server/component/patchrunner/patchrunner.h"
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/util/file/file.h"

namespace zelc::component::upgradeprecheck::config {

// The patch runner logs its own result. The stage is an appliance path; the
// runner looks at the files themselves.
Outcome AnswersValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    const auto answers = params.GetAnswersWithSpecInfo(ctx, {});
    return {patchrunner::Validate(ctx, util::file::Name(params.ScriptsLocation.LocalPath), answers), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

/*
 * Compares the source appliance's version with the target's, and applies only before the
 * switchover. Both versions are read first, and a failed read ends the check.
 */
#include "server/component/kr/version_validation.h"
#include "server/component/upgradeprecheck/config/ova_validator.h"
#include "server/component/upgradeprecheck/config/source_state.h"
#include "server/logger/logger.h"

namespace zelc::component::upgradeprecheck::config {

Result<bool> SourceVersionValidator::IsApplicable(const Context& ctx, const Params& params) {
  logger::WithCtxOpID(ctx).Debug("Validating if source korvane version precheck is needed.");
  return IsBeforeSwitchover(params);
}

Outcome SourceVersionValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto [target, targetFailed] = upgradeRepoGetVersion(ctx, params);
    // A failed lookup goes out as the outcome's findings, with the error slot left empty.
    if (targetFailed) return {std::move(targetFailed), std::nullopt};
    auto [source, sourceFailed] = krGetVersion(ctx, params);
    if (sourceFailed) return {std::move(sourceFailed), std::nullopt};
    // The source goes first here, although the target was read first.
    return {kr::ValidateApplianceVersion(ctx, source, target), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

/*
 * Checks the ZELC version twice: against the version of the Spec, then against the RPM manifest
 * found under the local scripts path. The findings of both steps gather in one wrapper, and the
 * body runs inside Guarded. It applies only while IsOnTarget is false.
 */
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {
constexpr util::message::Definition kNoManifest{
    "korvane.deployment.migration_upgrade.zelc_validation.load_rpm_manifest_error",
    "korvane.deployment.migration_upgrade.general_resolution"};
}  // namespace

Result<bool> ZELCVersionValidator::IsApplicable(const Context& ctx, const Params& params) {
  if (!IsOnTarget(params)) return true;
  logger::WithCtxOpID(ctx).Info("Skipping ZELC version validation, because switchover has already been performed");
  return false;
}

Outcome ZELCVersionValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();

    log.Info("Validating ZELC version against the Spec");
    w.Append(validateZelcVersionWithSpecVersion(ctx, params.Version, getZELCVersion(ctx)));
    w.RemoveDuplicates();

    log.Info("Validating ZELC version against the repository");
    Wrapper repo = util::notifications::NewWrapper();
    if (auto m = getRPMManifest(params.ScriptsLocation.LocalPath); !m) {
      log.Errorf("Cannot load the RPM manifest, err: {}", logger::TruncatedError(m.error().Text()));
      // A manifest that does not load becomes an error notification, while the outcome's own error
      // stays empty; that one is what makes the runner stop starting the rest.
      repo.WithError(kNoManifest.Notification());
    } else {
      repo.Append(validateZELCVersion(ctx, *m, getZELCVersion(ctx)));
    }
    w.Append(repo);
    // Again, since a repository finding may equal one from the Spec step.
    w.RemoveDuplicates();

    util::notifications::Log(ctx, "ZELCVersionValidator", &w);
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {
constexpr util::message::Definition kShutdownDuringUpgrade{
    "korvane.deployment.migration_upgrade.cancellation_policy_validation.shutdown_during_upgrade",
    "korvane.deployment.migration_upgrade.cancellation_policy_validation.shutdown_during_upgrade.resolution"};
}  // namespace

Outcome CancellationPolicyValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Validating Cancellation Policy");
    Wrapper w = util::notifications::NewWrapper();
    if (!params.CancellationPolicy) {
      log.Info("No Policy to validate skipping validation.");
    } else if (const auto& sc = params.CancellationPolicy->SourceConnection; sc && sc->ConnectionType == "DIRECT") {
      log.Info("Validating Direct Source Connection.");
      if (params.SourceShutdownPolicy == "DURING_UPGRADE") w.WithError(kShutdownDuringUpgrade.Notification());
    }
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

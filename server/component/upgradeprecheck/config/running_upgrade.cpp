/*
 * Turns the state of an in-place upgrade into a precheck outcome: a running one is an error, an
 * unreadable state is only a warning, and otherwise the wrapper comes back empty.
 */
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

Outcome RunningUpgrade::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    static const util::message::Definition kNoState{
        "korvane.deployment.migration_upgrade.failed.to.get.state",
        "korvane.deployment.migration_upgrade.failed.to.get.state.resolution"};
    static const util::message::Definition kRunning{
        "korvane.deployment.migration_upgrade.running.patching",
        "korvane.deployment.migration_upgrade.running.patching.resolution"};
    Wrapper w = util::notifications::NewWrapper();
    auto [running, err] = isInPlaceUpgradeRunning(ctx);
    // The error is tested first, so the running flag counts only after a successful lookup.
    if (err) {
      w.WithWarning(kNoState.create().Notification());
    } else if (running) {
      w.WithError(kRunning.create().Notification());
    }
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

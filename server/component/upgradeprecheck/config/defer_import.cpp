#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {
constexpr util::message::Definition kUnreadable{"korvane.deployment.migration_upgrade.defer_import.error",
                                                "korvane.deployment.migration_upgrade.defer_import.error.resolution"};
constexpr util::message::Definition kRunning{"korvane.deployment.migration_upgrade.defer_import.running",
                                             "korvane.deployment.migration_upgrade.defer_import.running.resolution"};
}  // namespace

Outcome DeferImportValidator::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    auto st = getDeferImportStatus(ctx);
    if (!st) {
      log.Errorf("Failed while checking Defer import status: {}", logger::TruncatedError(st.error().Text()));
      w.WithError(kUnreadable.Notification());
    } else if (st->Status == "PENDING") {
      log.Info("No defer import on the system");
    } else if (st->Status == "SUCCEEDED") {
      log.Info("Successful defer import on the system");
    } else if (st->Status == "FAILED") {
      log.Info("The defer import has failed on the system but the upgrade will be allowed.");
    } else {
      log.Warnf("Defer import is running on the system in state: {}", logger::Truncated(st->Status));
      w.WithError(kRunning.Notification());
    }
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

#include "server/component/cadrix/cadrix.h"
#include "server/component/upgradeprecheck/config/source_state.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace cadrix_impl {
constexpr util::message::Definition kGeneral{"unsupported.cadrix.general_error",
                                             "korvane.deployment.migration_upgrade.general_resolution"};
}  // namespace cadrix_impl

Outcome CADRIXValidator::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Validating if CADRIX is in supported range");
    const auto cfg = serviceConfig();
    auto minimum = cadrix::GetMinimumSupportedVersion(cfg.Build);
    if (!minimum) {
      // A build version without major and minor parts (or before the
      // configuration is loaded) gives no minimum to compare with.
      log.Errorf("Failed while checking CADRIX: {}", logger::TruncatedError(minimum.error().Text()));
      Wrapper w = util::notifications::NewWrapper();
      w.WithError(cadrix_impl::kGeneral.Notification());
      return {std::move(w), std::nullopt};
    }
    util::kaltoclient::Connection conn;
    conn.Auth = "token";
    conn.Host = util::appliance::PNID();
    conn.Port = cfg.KrPort;
    return {cadrix::ValidateUnsupported(ctx, *minimum, conn), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

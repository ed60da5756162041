// The web-client plugin adapter: the plugin's registration with the
// managed server and the web-client session kept for the switchover.
#include "server/logger/logger.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

Step pluginImpl::Register() const {
  auto f = registerPlugin;
  return NewStep(kPrefix, "Register", {}, [f](const Context& ctx) -> steps::ExecResult {
    Status s = f ? f(ctx) : Fail("the plugin registration is not available");
    if (s) return steps::Done();
    // The step's message speaks of certificates; the cause is only here.
    logger::WithCtxOpID(ctx).Errorf("Failed to register the web-client plugin: {}",
                                    logger::TruncatedError(s.error().Text()));
    return steps::Failed(steps::Localized("korvane.deployment.migration_upgrade.zelc.certificates_refresh.error",
                                          "korvane.deployment.migration_upgrade.zelc.certificates_refresh.resolution"));
  });
}

Step pluginImpl::SessionReadFromFile(std::string expiry) const {
  auto f = sessionReadFromFile;
  return NewStep(kPrefix, "SessionReadFromFile", {expiry}, [f, expiry](const Context& ctx) -> steps::ExecResult {
    Status s = f ? f(ctx, expiry) : Fail("the web-client session store is not available");
    if (s) return steps::Done();
    logger::WithCtxOpID(ctx).Errorf("Failed to read the switchover session: {}",
                                    logger::TruncatedError(s.error().Text()));
    return steps::Failed(steps::Localized("com.tarvik.korvane.zelc.undetected.product.general.error", steps::kUR));
  });
}

}  // namespace zelc::zor::internal::adapter

// The directory adapter: the directory service's mode reset.
#include "server/logger/logger.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

Step mirvo::ResetMode() const {
  auto f = resetMode;
  return NewStep(kPrefix, "ResetMode", {}, [f](const Context& ctx) -> steps::ExecResult {
    Status s = f ? f(ctx) : Fail("the directory service's reset is not available");
    if (s) return steps::Done();
    logger::WithCtxOpID(ctx).Errorf("Failed to reset mirvo mode: {}", logger::TruncatedError(s.error().Text()));
    return steps::Failed(steps::Localized("korvane.deployment.migration_upgrade.mirvo_state.reset_failure",
                                          "korvane.deployment.migration_upgrade.mirvo_state.resolution"));
  });
}

}  // namespace zelc::zor::internal::adapter

// The telemetry adapter: the upgrade's record built from the upgrade
// context and sent; nothing here fails the upgrade.
#include "server/logger/logger.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

Step telemetryImpl::Send(Provider ucp, Build build) const {
  auto f = send;
  return NewStep(kPrefix, "Send", {}, [f, ucp, build](const Context& ctx) -> steps::ExecResult {
    if (!build || !ucp) return steps::Done();
    auto record = build(ctx, ucp->Get());
    if (!record) {
      logger::WithCtxOpID(ctx).Warnf("No telemetry record: {}", logger::TruncatedError(record.error().Text()));
      return steps::Done();
    }
    if (f) {
      if (auto s = f(ctx, *record); !s) logger::WithCtxOpID(ctx).Warnf("Telemetry not sent: {}",
                                                                       logger::TruncatedError(s.error().Text()));
    }
    return steps::Done();
  });
}

}  // namespace zelc::zor::internal::adapter

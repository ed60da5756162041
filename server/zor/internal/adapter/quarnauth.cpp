// The session and authorization adapter: the service's API sessions
// carried across the switchover, and the authorization filter's switch.
#include "server/component/quarnauth/sessions.h"
#include "server/logger/logger.h"
#include "server/zor/internal/adapter/json_lists.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace qa = component::quarnauth;
using steps::Done;
using steps::Failed;

Step quarnAuthImpl::StoreSessions(std::string peer) const {
  auto f = getSessions;
  return NewStep(kPrefix, "GetZELCSessions", {peer}, [f, peer](const Context& ctx) -> steps::ExecResult {
    std::vector<quarnapi::auth::Session> found;
    if (f) found = f(ctx);
    std::vector<cfg::Session> raw;
    if (!found.empty()) {
      auto els = steps::Elements(qa::EncodeSessions(found));
      if (!els) return Failed(els.error());
      raw = std::move(*els);
    }
    if (auto s = cfg::SessionSessions.For(peer).Store(ctx, raw); !s) return Failed(s.error());
    return Done();
  });
}

Step quarnAuthImpl::SetSessions(std::string peer, bool extend) const {
  return NewStep(kPrefix, "SetZELCSessions", {peer}, [peer, extend](const Context& ctx) -> steps::ExecResult {
    auto failed = [] {
      return Failed(steps::Localized("korvane.deployment.migration_upgrade.failed_to_preserve_sessions",
                                     "korvane.deployment.migration_upgrade.failed_to_preserve_sessions.resolution"));
    };
    auto raw = cfg::SessionSessions.For(peer).Load(ctx);
    if (!raw) return Failed(raw.error());
    if (raw->empty()) return Done();
    auto list = qa::DecodeSessions(steps::Array(*raw));
    if (!list) {
      logger::WithCtxOpID(ctx).Errorf("The stored sessions of {} do not decode: {}",
                                      logger::Truncated(peer), logger::TruncatedError(list.error().Text()));
      return failed();
    }
    return qa::SetSessions(ctx, *list, extend) ? Done() : failed();
  });
}

Step quarnAuthImpl::DisableAuthorization() const {
  return NewStep(kPrefix, "DisableAuthorization", {}, [](const Context&) -> steps::ExecResult {
    qa::SetAuthorizationEnabled(false);
    return Done();
  });
}

Step quarnAuthImpl::EnableAuthorization() const {
  return NewStep(kPrefix, "EnableAuthorization", {}, [](const Context&) -> steps::ExecResult {
    qa::SetAuthorizationEnabled(true);
    return Done();
  });
}

}  // namespace zelc::zor::internal::adapter

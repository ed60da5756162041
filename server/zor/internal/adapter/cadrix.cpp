// The network-product upgrade wait: the network product registered with
// the managed server checked every minute against the release the new
// appliance supports, the findings published while the upgrade waits.
#include "server/component/cadrix/cadrix.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/retry/retry.h"
#include "server/zor/internal/adapter/infra.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

constexpr const char* kCxTimeoutKey = "cadrix-upgraded-timeout";
constexpr std::chrono::hours kCxTimeout{24};

Status cxWait(const Context& ctx, const cadrixOps& ops, status::Notifications& n, const Provider& ucp) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Waiting for CADRIX upgrade");
  auto conn = LoadConnection(ctx, cfg::VmConnSelf.For("source"));
  if (!conn) return Fail(conn.error());
  auto minimum = ops.minimumVersion ? ops.minimumVersion(ctx) : Result<util::appliance::SemVer>(Fail("no minimum"));
  if (!minimum) return Fail(minimum.error());
  auto limit = ops.limit ? ops.limit(ctx) : serviceconfig::GetTimeout(ctx, kCxTimeoutKey, kCxTimeout);
  if (limit < decltype(limit)::zero()) limit = decltype(limit)::zero();  // none
  bool waiting = false;
  Status st = util::retry::Until(ctx, ops.interval, 0, limit, [&]() -> util::retry::Attempt {
    util::notifications::Wrapper w = ops.validateUnsupported ? ops.validateUnsupported(ctx, *minimum, *conn)
                                                             : util::notifications::Wrapper{};
    if (w.HasErrors() || w.HasWarnings()) {
      if (auto s = ucp->UpdateWaitingForCADRIXUpgrade(ctx, true); !s) return util::retry::Again(s.error());
      waiting = true;
      if (auto s = n.Add(ctx, &w); !s) return util::retry::Again(s.error());
      if (auto p = n.PublishNotifications(ctx, false); !p) return util::retry::Again(p.error());
      return util::retry::Again();
    }
    Status cleared = ucp->UpdateWaitingForCADRIXUpgrade(ctx, false);
    if (cleared) waiting = false;
    return cleared ? util::retry::Done() : util::retry::Done(cleared.error());
  });
  if (!st) {
    // The upgrade no longer waits once the step has given up, whether the
    // limit passed or the step was cancelled.
    if (waiting) {
      if (auto s = ucp->UpdateWaitingForCADRIXUpgrade(WithoutCancel(ctx), false); !s)
        log.Errorf("Failed to clear the wait for the CADRIX upgrade: {}", logger::TruncatedError(s.error().Text()));
    }
    log.Errorf("CADRIX upgrade did not complete in the allowed period");
    return st;
  }
  log.Info("CADRIX upgrade complete");
  return Ok();
}

}  // namespace

cadrixOps CADRIXComponentOps() {
  cadrixOps o;
  o.minimumVersion = [](const Context&) {
    return component::cadrix::GetMinimumSupportedVersion(serviceconfig::Get().Build);
  };
  o.validateUnsupported = component::cadrix::ValidateUnsupported;
  return o;
}

std::shared_ptr<CADRIX> NewCADRIX() {
  auto c = std::make_shared<cadrixAdapter>();
  c->ops = CADRIXComponentOps();
  return c;
}

Step cadrixAdapter::WaitForCADRIXUpgrade(std::shared_ptr<status::Notifications> n, Provider ucp) const {
  auto o = ops;
  return NewStep(kPrefix, "WaitForCADRIXUpgrade", {}, [o, n, ucp](const Context& ctx) -> steps::ExecResult {
    if (auto s = cxWait(ctx, o, *n, ucp); !s) return steps::Failed(s.error());
    return steps::Done();
  });
}

}  // namespace zelc::zor::internal::adapter

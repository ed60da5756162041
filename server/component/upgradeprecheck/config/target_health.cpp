/*
 * Asks the upgrade controller of a staged target whether it is healthy, and turns a failed
 * connection, a failed query or an unhealthy answer into one error notification. IsApplicable
 * picks the window after staging and before the move to the target. Validate then makes a client,
 * checks the context and queries through the retry helper. Health problems travel as notifications
 * without an error, whereas a context found cancelled before the query is returned as the error.
 */
#include "server/component/upgradeprecheck/config/target.h"
#include "server/helper/helper.h"
#include "server/logger/logger.h"
#include "server/util/certificates/certificates.h"
#include "server/util/message/message.h"
#include "server/util/retry/retry.h"

namespace zelc::component::upgradeprecheck::config {

namespace target_health_impl {
constexpr util::message::Definition kTargetHealth{"korvane.deployment.migration_upgrade.target_health_error",
                                                  "korvane.deployment.migration_upgrade.target_health_resolution"};
}  // namespace target_health_impl
using namespace target_health_impl;

Result<bool> TargetHealthValidator::IsApplicable(const Context& ctx, const Params& params) {
  logger::WithCtxOpID(ctx).Debugf("Validating if target health precheck is needed.");
  return IsStaged(params) && !IsOnTarget(params);
}

Outcome TargetHealthValidator::Validate(const Context& ctx, const Params& params) {
  auto out = Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    if (!params.TargetDeployment) {
      log.Infof("Skipping target health checking, no target deployment to check for");
      return {std::move(w), std::nullopt};
    }
    const auto& target = *params.TargetDeployment;
    auto unhealthy = [&] { w.WithError(kTargetHealth.ResArgs(target.Address).Notification()); };
    log.Infof("Validating the target {} health", logger::Truncated(target.Address));
    const std::string cert = target.PublicCert ? util::certificates::EncodePEM(target.PublicCert.get()) : "";
    auto client = zorUpgradeProtocolClientFactory(target.Address, target.Username, target.Password, cert);
    // The factory can fail, or succeed with a null pointer; both are reported as an unhealthy
    // target and neither reaches the query.
    if (!client || !*client) {
      unhealthy();
      // The error's own text: the factory's errors never carry the credentials.
      log.Errorf("Could not connect to the target machine to check its health: {}",
                 client ? "no client" : client.error().Text());
      return {std::move(w), std::nullopt};
    }
    if (auto s = helper::CheckContextCanceled(ctx); !s) return {std::move(w), s.error()};
    std::optional<upgrade::zor::client::ZORUpgradeControllerInfo> info;
    Status s = util::retry::Do(ctx, retryDelay, kAttempts, [&]() -> Status {
      auto got = (*client)->GetWithContext(ctx);
      if (!got) return Fail(got.error());
      // Only a failed call returns a failure to the retry helper. An answer of "not healthy" is
      // stored and ends the loop as a success, so it is judged after the loop and not asked for
      // again.
      info = *got;
      return {};
    });
    if (!s) {
      unhealthy();
      log.Errorf("Failed to check the state of the target: {}.", logger::TruncatedError(s.error().Text()));
    } else if (info && !info->IsHealthy) {
      unhealthy();
    }
    return {std::move(w), std::nullopt};
  });
  if (out.Notifications) util::notifications::Log(ctx, Name(), &*out.Notifications);
  return out;
}

}  // namespace zelc::component::upgradeprecheck::config

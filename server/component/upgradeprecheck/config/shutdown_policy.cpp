/*
 * Checks that the source shutdown policy agrees with the other upgrade parameters. Shutdown after
 * a successful upgrade needs a DIRECT source connection in the cancellation policy, and
 * NO_SHUTDOWN must not be combined with deleting the source. The check compares parameters without
 * opening a connection, and any other policy value passes without a finding.
 */
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {
constexpr util::message::Definition kConnectionMissing{
    "korvane.deployment.migration_upgrade.source_shutdown_policy.source_connection_value_error",
    "korvane.deployment.migration_upgrade.source_shutdown_policy.source_connection_value_resolution"};
constexpr util::message::Definition kConnectionNotDirect{
    "korvane.deployment.migration_upgrade.source_shutdown_policy.source_connection_type_value_error",
    "korvane.deployment.migration_upgrade.source_shutdown_policy.source_connection_type_value_resolution"};
constexpr util::message::Definition kContradicting{
    "korvane.deployment.migration_upgrade.contradicting_source_parameters",
    "korvane.deployment.migration_upgrade.contradicting_source_parameters.resolution"};
}  // namespace

Outcome SourceShutdownPolicyValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Validating Source Shutdown Policy");
    Wrapper w = util::notifications::NewWrapper();
    if (params.SourceShutdownPolicy == "ON_SUCCESSFUL_UPGRADE") {
      log.Info("Shutdown policy set to ON_SUCCESSFUL_UPGRADE");
      const auto& policy = params.CancellationPolicy;
      // Both levels are optional and are tested from the outside in; the next branch may
      // dereference them only because this one has ruled out a gap.
      if (!policy || !policy->SourceConnection) {
        w.WithError(kConnectionMissing.Notification());
        log.Error("Source Connection value is not provided in input init spec.");
      } else if (policy->SourceConnection->ConnectionType != "DIRECT") {
        w.WithError(kConnectionNotDirect.Notification());
        log.Error("Source Connection Type is not set to DIRECT");
      }
    } else if (params.SourceShutdownPolicy == "NO_SHUTDOWN") {
      // An absent DeleteVMPolicy counts as no request to delete, so NO_SHUTDOWN alone gives no
      // finding.
      if (const auto& del = params.PostUpgradeConfiguration.DeleteVMPolicy; del && del->SourceKR) {
        log.Warn("Contradicting upgrade parameters for source KR: NO_SHUTDOWN and DeleteSource");
        w.WithError(kContradicting.Notification());
      }
    }
    // Has to come before the return, which moves the wrapper out.
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

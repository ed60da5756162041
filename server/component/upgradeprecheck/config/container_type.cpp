#include "server/component/upgradeprecheck/config/target.h"
#include "server/helper/helper.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace container_type_impl {
constexpr util::message::Definition kDeploymentType{"korvane.deployment.migration_upgrade.deployment_type.error",
                                                    "korvane.deployment.migration_upgrade.deployment_type.resolution"};
constexpr std::string_view kServerKind = "KorvaneHub";
constexpr std::string_view kHostKind = "DeriZuder";
}  // namespace container_type_impl
using namespace container_type_impl;

Outcome ContainerTypeValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Validating provided target connection API type is correct");
    Wrapper w = util::notifications::NewWrapper();
    const auto& loc = params.Location;
    if (!loc.Connection) {
      log.Infof("Skipping precheck as target location is current KR");
      return {std::move(w), std::nullopt};
    }
    auto made = createClient(ctx, loc.Connection);
    if (made.Err) {
      if (helper::IsContextError(*made.Err)) return {std::move(w), *made.Err};
      log.Errorf("Failed to connect to {}: {}",
                 logger::Truncated(loc.Connection->Hostname), logger::TruncatedError(made.Err->Text()));
      w.AppendQuarnError(*made.Err, util::notifications::kError);
      return {std::move(w), std::nullopt};
    }
    SessionGuard session(ctx, made.Client);
    const std::string expected(loc.KRDeployment ? kServerKind : kHostKind);
    const std::string actual = made.Client->API()->ServiceContent.About.ApiType;
    if (expected == actual) {
      log.Infof("Successfully validated target connection type");
    } else {
      log.Errorf("Expected hostname connection ({}) to be a {}, not a {}",
                 logger::Truncated(loc.Connection->Hostname), logger::Truncated(expected), logger::Truncated(actual));
      w.WithError(kDeploymentType.MsgArgs(loc.Connection->Hostname, expected, actual).ResArgs(expected).Notification());
    }
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

#include "kaltolib/find/find.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"
#include "server/util/mob/mob.h"

namespace zelc::component::upgradeprecheck::config {

namespace host_management_impl {
constexpr util::message::Definition kNoInformation{
    "korvane.deployment.migration_upgrade.failed_to_extract_information.error",
    "korvane.deployment.migration_upgrade.failed_to_extract_information.resolution"};
constexpr util::message::Definition kManaged{
    "korvane.deployment.migration_upgrade.target_host_is_managed_by_kr.warning",
    "korvane.deployment.migration_upgrade.target_host_is_managed_by_kr.resolution"};
}  // namespace host_management_impl
using namespace host_management_impl;

Outcome TargetHostManagement::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Validating if standalone host is managed by a KR");
    Wrapper w = util::notifications::NewWrapper();
    const auto& loc = params.Location;
    if (loc.IsKR()) {
      log.Infof("Validation if target host is managed by a KR is not applicable. Skipping...");
      return {std::move(w), std::nullopt};
    }
    auto made = createClient(ctx, loc.Connection);
    if (made.Err) {
      log.Errorf("Failed to connect to standalone host: {}", logger::TruncatedError(made.Err->Text()));
      w.AppendQuarnError(*made.Err, util::notifications::kError);
      return {std::move(w), std::nullopt};
    }
    SessionGuard session(ctx, made.Client);
    const std::string host = made.Conn.Host;
    const auto& api = made.Client->API();
    auto finder = kalto::find::NewFinder(api);
    upgrade::datamodels::Location hostOnly{loc.Connection, std::nullopt, loc.NODRDeployment};
    auto found = util::mob::GetHostsAndResourcePoolFromInventory(ctx, finder, api, hostOnly);
    w.Append(found.Notifications);
    if (w.HasErrors()) {
      log.Errorf("Failed to get hosts and resource pool from Korvane inventory");
      return {std::move(w), std::nullopt};
    }
    std::optional<std::string> manager;
    if (!found.Hosts.empty()) {
      auto mos = util::mob::GetHostMoObjects(ctx, api, {found.Hosts.front()}, {"summary"});
      if (mos && !mos->empty()) manager = mos->front().Summary.ManagementServerIp;
    }
    if (!manager) {
      w.WithError(kNoInformation.MsgArgs(host).Notification());
      return {std::move(w), std::nullopt};
    }
    if (!manager->empty()) {
      log.Warnf("This Nodri host ({}) is managed by a Korvane Server ({})",
                logger::Truncated(host), logger::Truncated(*manager));
      w.WithWarning(kManaged.MsgArgs(host, *manager).Notification());
    } else {
      log.Infof("Standalone host ({}) is not managed by a Korvane Server", logger::Truncated(host));
    }
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

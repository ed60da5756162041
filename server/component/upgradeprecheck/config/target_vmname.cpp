#include "server/component/upgradeprecheck/config/target.h"
#include "server/helper/helper.h"
#include "server/logger/logger.h"
#include "server/util/finder/finder.h"
#include "server/util/message/message.h"
#include "server/util/mob/mob.h"

namespace zelc::component::upgradeprecheck::config {

namespace target_vmname_impl {
constexpr util::message::Definition kNoName{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                            "korvane.deployment.migration_upgrade.general_resolution"};
constexpr util::message::Definition kCheckFailed{"korvane.deployment.migration_upgrade.appliance_name_check_error",
                                                 util::mob::kWrongPlacement};
constexpr util::message::Definition kTaken{"korvane.deployment.migration_upgrade.appliance_name_taken_error",
                                           "korvane.deployment.migration_upgrade.appliance_name_taken_resolution"};
}  // namespace target_vmname_impl
using namespace target_vmname_impl;

Outcome TargetVMNameValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    const auto& name = params.Deployment.Name;
    if (!name) {
      log.Errorf("Target appliance name is nil when a value is expected");
      w.WithError(kNoName.create().Notification());
      return {std::move(w), std::nullopt};
    }
    auto made = createClient(ctx, params.Location.Connection);
    if (made.Err) {
      log.Errorf("Failed to connect to deployment Korvane, err: {}", logger::TruncatedError(made.Err->Text()));
      w.AppendQuarnError(*made.Err, util::notifications::kError);
      return {std::move(w), std::nullopt};
    }
    SessionGuard session(ctx, made.Client);
    auto [finder, fw] = util::finder::Get(ctx, made.Client->API(), params.Location);
    if (fw.HasErrors() || !finder) {
      w.Append(fw);
      return {std::move(w), std::nullopt};
    }
    auto vm = findByName(ctx, *name, *finder);
    if (!vm) {
      if (helper::IsContextError(vm.error())) return {std::nullopt, vm.error()};
      w.WithError(kCheckFailed.create().Notification());
      log.Errorf("Got error while looking for VM with name {}: {}",
                 logger::Truncated(*name), logger::TruncatedError(vm.error().Text()));
    } else if (*vm) {
      log.Errorf("Found a VM with the desired name already.");
      w.WithError(kTaken.MsgArgs(*name).Notification());
    }
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

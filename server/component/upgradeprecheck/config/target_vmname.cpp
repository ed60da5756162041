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
      log.Errorf("Failed to connect to deployment Korvane, err: {}", made.Err->Text());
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
      log.Errorf("Got error while looking for VM with name {}: {}", *name, vm.error().Text());
    } else if (*vm) {
      log.Errorf("Found a VM with the desired name already.");
      w.WithError(kTaken.MsgArgs(*name).Notification());
    }
    return {std::move(w), std::nullopt};
  });
}

Outcome DeploymentSizeValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    Wrapper w = util::notifications::NewWrapper();
    auto [size, got] = validateTargetVMResources(ctx, params);
    if (got.HasErrors()) {
      logger::WithCtxOpID(ctx).Errorf("Failed to validate target deployment size");
      w.Append(got);
    } else {
      // Warnings and information of the sizing are not taken over.
      util::notifications::Log(ctx, Name(), &w);
    }
    return {std::move(w), std::nullopt};
  });
}

Result<bool> ResourcesValidator::IsApplicable(const Context& ctx, const Params& params) {
  logger::WithCtxOpID(ctx).Debugf("Validating if resources check is needed.");
  return !IsTargetDeployed(params);
}

Outcome ResourcesValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    log.Infof("Validating free resources for target deployment");
    auto made = createClient(ctx, params.Location.Connection);
    if (made.Err) {
      // A cancelled request is reported the same way.
      log.Errorf("Failed to connect to deployment Korvane, err: {}", made.Err->Text());
      w.AppendQuarnError(*made.Err, util::notifications::kError);
      return {std::move(w), std::nullopt};
    }
    SessionGuard session(ctx, made.Client);
    const auto& api = made.Client->API();
    log.Infof("Getting target deployment size");
    auto [size, sized] = getTargetVMResourcesWithValidation(ctx, params);
    if (sized.HasErrors()) {
      log.Errorf("Failed to get the target deployment size");
      w.Append(sized);
      return {std::move(w), std::nullopt};
    }
    auto [data, collected] = collectTargetResourcesData(ctx, api, params, size);
    if (collected.HasErrors()) {
      w.Append(collected);
      return {std::move(w), std::nullopt};
    }
    if (data.ClusterInfo.IsDRSEnabled) {
      w.Append(validateDRSResources(ctx, api, data));
    } else {
      w.Append(validateNonDRSResources(ctx, data));
    }
    if (!data.DatastoreInfo.Name.empty()) {
      w.Append(validateDatastore(ctx, data.FullPath, params.Location, api, data));
    } else {
      log.Warnf(
          "Skipping datastore validation as datastore name is missing from the init spec. Ignore if it is "
          "expected.");
    }
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

/*
 * Checks whether the target has enough free resources for a deployment that does not exist yet.
 * Validate connects, works out the size of the target machine, collects data about the placement,
 * and then runs a compute check chosen by the cluster's DRS setting, followed by a datastore
 * check. Each step feeds the next, so an error in sizing or collection ends the run early.
 */
#include "server/component/upgradeprecheck/config/target.h"
#include "server/logger/logger.h"

namespace zelc::component::upgradeprecheck::config {

Result<bool> ResourcesValidator::IsApplicable(const Context& ctx, const Params& params) {
  logger::WithCtxOpID(ctx).Debugf("Validating if resources check is needed.");
  // Once the target is deployed it already occupies its resources, so the check no longer applies.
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
      log.Errorf("Failed to connect to deployment Korvane, err: {}", logger::TruncatedError(made.Err->Text()));
      w.AppendQuarnError(*made.Err, util::notifications::kError);
      return {std::move(w), std::nullopt};
    }
    // Declared after made and before the queries, so it goes out of scope while the client still
    // exists.
    SessionGuard session(ctx, made.Client);
    const auto& api = made.Client->API();
    log.Infof("Getting target deployment size");
    auto [size, sized] = getTargetVMResourcesWithValidation(ctx, params);
    // The size is an input to the collection below, so nothing useful can follow a failure here.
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
    // The DRS check gets the client as well as the data; the other branch is handed just the
    // collected data.
    if (data.ClusterInfo.IsDRSEnabled) {
      w.Append(validateDRSResources(ctx, api, data));
    } else {
      w.Append(validateNonDRSResources(ctx, data));
    }
    // An empty name skips the storage check alone; the compute results already in w are kept.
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

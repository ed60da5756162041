// Planning of the target appliance: the source's size option and the
// options the target may take, the placement's capacity and the choice of
// the deployment host, and the deployment record of the target VM.
//
//   auto t = deployment::GetTargetDeploymentOptions(ctx, deployment::TargetLayoutPath());
//   if (t.Notifications.HasErrors()) return t.Notifications;
//   auto [size, w] = deployment::GetTargetVMResourcesWithValidation(ctx, params);
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/deployment/config/config.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::deployment {

using config::VMResource;
using util::notifications::Wrapper;

// ---- size options

inline constexpr std::string_view kSourceLayout =
    "/usr/lib/tarvik/pqy_upgrade_runner/config/deployment-size-layout.json";
inline constexpr std::string_view kOperatorDir = "/var/lib/tarvik-zelc/operator/current";
// The target release's table, under the file helper's root.
std::string TargetLayoutPath();

// The measurement of the source; replaceable as a whole.
using VMResourcesFunc = std::function<Result<VMResource>(const Context&)>;
VMResourcesFunc& SourceMeasurement();

// The smallest option of the appliance's own table that holds it.
Result<VMResource> GetSourceDeploymentSize(const Context& ctx);

struct TargetOptions {
  std::vector<VMResource> Options;  // smallest first
  Wrapper Notifications;
  std::string SourceSizeName;  // the source's option, found by this call
};
TargetOptions GetTargetDeploymentOptions(const Context& ctx, const std::string& layoutPath);

// The option for the user's size and storage size; empty with an error
// notification when it is not among the target's options.
std::pair<VMResource, Wrapper> GetTargetVMResourcesWithValidation(const Context& ctx,
                                                                 const upgrade::datamodels::UpgradeParameters& p);

// ("Small", "large") "small-lstorage"; the storage size is matched exactly.
std::string MapApplianceSizesToDeploymentType(const Context& ctx, const std::string& size, const std::string& disk);
// "small-xlstorage" ("small", "xlarge"); "internal-minimal" stays whole.
std::pair<std::string, std::string> MapDeploymentTypeToApplianceSizes(const std::string& type);

}  // namespace zelc::component::deployment

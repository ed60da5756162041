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
#include "kaltolib/object/common.h"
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

// ---- placement and resource validation

using ClientPtr = kalto::zyvo25::ClientPtr;

// The placement record over the server; empty when the notifications hold
// an error.
std::pair<config::TargetResourcesData, Wrapper> CollectTargetResourcesData(
    const Context& ctx, const ClientPtr& c, const upgrade::datamodels::ValidationParams& params,
    const VMResource& target);
Wrapper ValidateDRSResources(const Context& ctx, const ClientPtr& c, const config::TargetResourcesData& data);
Wrapper ValidateNonDRSResources(const Context& ctx, const config::TargetResourcesData& data);
Wrapper ValidateDatastoreResources(const Context& ctx, const std::string& name,
                                   const upgrade::datamodels::Location& loc, const ClientPtr& c,
                                   const config::TargetResourcesData& data);

struct TargetPlacement {
  std::optional<kalto::object::ResourcePool> Pool;
  std::optional<kalto::object::HostSystem> Host;
  std::optional<kalto::object::Datastore> Datastore;
  std::optional<kalto::object::Network> Network;
  std::optional<kalto::object::Folder> Folder;
  std::optional<Wrapper> Notifications;  // absent on success
};
// The deployment host (the scheduler's recommendation, or the first host
// with room) and the five objects of the deployment.
TargetPlacement GetTargetDeploymentHost(const Context& ctx, const ClientPtr& c, config::TargetResourcesData& data);

// The answer of the cluster's placement request; absent exactly when the
// notifications hold an error.
std::pair<std::optional<kalto::types::PlacementResult>, Wrapper> performDRSValidation(
    const Context& ctx, const ClientPtr& c, const config::TargetResourcesData& data);
Result<kalto::types::PlacementSpec> createPlacementSpec(const Context& ctx, const config::TargetResourcesData& data);
void logPlacementResult(const Context& ctx, const kalto::types::PlacementResult* r);

// The operations reached through replaceable values.
using PlaceVmFunc = std::function<Result<kalto::types::PlacementResult>(
    const Context&, const kalto::object::ClusterComputeResource&, kalto::types::PlacementSpec)>;
PlaceVmFunc& PlaceVmOperation();
using CollectFunc = std::function<std::pair<config::TargetResourcesData, Wrapper>(
    const Context&, const ClientPtr&, const upgrade::datamodels::ValidationParams&, const VMResource&)>;
CollectFunc& CollectOperation();
using HostChoiceFunc = std::function<TargetPlacement(const Context&, const ClientPtr&, config::TargetResourcesData&)>;
HostChoiceFunc& HostChoiceOperation();

}  // namespace zelc::component::deployment

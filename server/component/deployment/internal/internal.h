// The deployment planning's inner operations: size options of layout files
// and the options that hold a reference size, the measurement of the
// appliance the service runs on, the free capacity of hosts and pools with
// its checks, and the resolution of a placement into inventory objects.
//
//   auto opts = internal::GetLayoutData(ctx, path);           // "-light" options dropped
//   auto fit = internal::DetermineDeploymentOptions(ctx, *opts, source);  // smallest first
//   auto me = internal::GetVMResources(ctx);                  // lsblk, df, /proc/meminfo
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/find/find.h"
#include "server/component/deployment/config/config.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/appliance/version.h"
#include "server/util/mob/mob.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::deployment::internal {

using config::VMResource;
using util::notifications::Wrapper;
using ClientPtr = kalto::zyvo25::ClientPtr;
using Finder = kalto::find::Finder;

// ---- layout files and size options

inline constexpr std::string_view kPayloadLayout =
    "/scripts/patches/payload/components-script/hardware_component/config/layout.json";

// The disk name of a mounted partition: "/" "disk-root", "[SWAP]"
// "disk-swap", "/storage/x" "disk-x", outside "/storage/" empty.
std::string UnifyDiskNames(std::string_view mountPoint);

// The usable options of a layout file, disks converted, in no set order.
Result<std::vector<VMResource>> GetLayoutData(const Context& ctx, const std::string& path);

// The options (sorted in place, smallest first) that hold the reference.
std::vector<VMResource> DetermineDeploymentOptions(const Context& ctx, std::vector<VMResource>& options,
                                                   const VMResource& reference);
// The disk rule of DetermineDeploymentOptions.
std::vector<VMResource> filterDiskOptions(const Context& ctx, const std::vector<VMResource>& options,
                                          const VMResource& reference);

// The staged payload's options.
Result<std::vector<VMResource>> GetTargetSizes(const Context& ctx, const upgrade::datamodels::UpgradeParameters& p);

// ---- measurement of this appliance

// CPUs, memory and disks (used and allotted) of the running appliance.
Result<VMResource> GetVMResources(const Context& ctx);
Status populateDiskSpace(const Context& ctx, VMResource& r);
Result<std::vector<config::BlockDevicePartition>> getBlockDevices(const Context& ctx);
bool isFsusedSupported(const Context& ctx);
// Mount point to KiB used.
Result<std::map<std::string, int64_t>> getUsedSpaceWithDf(const Context& ctx);
// df's output into the map; exposed for tests.
Result<std::map<std::string, int64_t>> parseDf(const Context& ctx, std::string out);
Result<int64_t> getMemory(const Context& ctx);
// The logical processors the process could run on when it started.
int64_t ProcessCPUCount();

// ---- capacity of hosts, clusters and pools

// The minimum and recommended free shares, from the upgrade settings.
std::pair<double, double> getResourcesThresholdsPercent();

Wrapper ValidateCPUResources(const Context& ctx, const std::string& name, double required, double free,
                             double reservation, double vcpus, double cpuMHz, double minimum, double recommended);
Wrapper ValidateMemoryResources(const Context& ctx, const std::string& name, double required, double free,
                                double reservation, double minimum, double recommended);

// The placement's kind and name, and the free capacity of its hosts or pool.
Wrapper GetHostsCPUMemoryUsage(const Context& ctx, Finder& f, const ClientPtr& c,
                               const upgrade::datamodels::Location& loc, config::TargetResourcesData& data);
void getHostResourcesUsage(config::TargetResourcesData& data);
Wrapper getResourcePoolHostUsage(const Context& ctx, const ClientPtr& c, config::TargetResourcesData& data);
// Free MHz of the pool, climbing while pools expand without a limit; -1
// with an error notification on failure.
std::pair<int64_t, Wrapper> calculateFreeCPUForResourcePool(const Context& ctx, const config::Reference& pool,
                                                           const ClientPtr& c,
                                                           const kalto::types::HostListSummary& host, int64_t sofar);
std::pair<Wrapper, double> calculateFreeMemoryForResourcePool(const Context& ctx, const config::Reference& pool,
                                                             const ClientPtr& c, double sofar,
                                                             const kalto::types::HostListSummary& host);
Wrapper IsDRSClusterFullyAutomated(const Context& ctx, const config::TargetResourcesData& data);

// The pool lookups by path; replaceable as a whole.
using PoolAndOwnerFunc = std::function<util::mob::PoolAndOwner(const Context&, Finder&, const std::string&)>;
using PoolFunc = std::function<Result<kalto::object::ResourcePool>(const Context&, Finder&, const std::string&)>;
PoolAndOwnerFunc& ResourcePoolAndOwnerLookup();
PoolFunc& ResourcePoolLookup();

// ---- placement resolution

Wrapper GetHostsAndResourcePool(const Context& ctx, const upgrade::datamodels::Location& loc, Finder& f,
                                const ClientPtr& c, config::TargetResourcesData& data);
Wrapper PopulateResourceDetails(const Context& ctx, Finder& f, const ClientPtr& c, config::TargetResourcesData& data,
                                const upgrade::datamodels::ValidationParams& params, const VMResource& target);
Wrapper getDatastore(const Context& ctx, Finder& f, const ClientPtr& c, config::TargetResourcesData& data,
                     const upgrade::datamodels::ValidationParams& params);
Wrapper getNetwork(const Context& ctx, const upgrade::datamodels::Location& loc, Finder& f,
                   config::TargetResourcesData& data);
Wrapper getVMFolder(const Context& ctx, const upgrade::datamodels::Location& loc, Finder& f,
                    config::TargetResourcesData& data);
Wrapper populateHostDetails(const Context& ctx, const ClientPtr& c, config::TargetResourcesData& data);
Wrapper getSuitableTargetDeploymentHosts(const Context& ctx, config::TargetResourcesData& data);
Wrapper populateClusterInfo(const Context& ctx, const ClientPtr& c, config::TargetResourcesData& data);

struct DeploymentObjects {
  kalto::object::ResourcePool Pool;
  kalto::object::HostSystem Host;
  kalto::object::Datastore Datastore;
  kalto::object::Network Network;
  kalto::object::Folder Folder;
};
// Objects of the record's references; no call to the server.
DeploymentObjects GetTargetDeploymentData(const ClientPtr& c, const config::TargetResourcesData& data);

// The minimum host version of the operator's file; replaceable.
inline constexpr std::string_view kMinHostVersionFile = "min_supported_host_deployment.yaml";
using MinVersionFunc = std::function<Result<util::appliance::SemVer>(const Context&, const std::string&)>;
MinVersionFunc& MinimumSupportedContainerVersion();
// The version stated under "MIN_HOST_VERSION" in the file of the current
// operator directory.
Result<util::appliance::SemVer> getMinimumSupportedContainerVersion(const Context& ctx, const std::string& file);

}  // namespace zelc::component::deployment::internal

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
#include "server/component/deployment/config/config.h"
#include "server/upgrade/datamodels/upgrade_context.h"

namespace zelc::component::deployment::internal {

using config::VMResource;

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

}  // namespace zelc::component::deployment::internal

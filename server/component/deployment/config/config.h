// Records of the deployment planning: the size of an appliance (CPUs,
// memory, fourteen named disks) as a layout file lists it or as the running
// appliance measures, and the placement record that the capacity checks of
// a target fill and judge.
//
//   config::VMResource r;                       // from a layout file entry
//   r.Root = " 50 GB ";
//   auto st = r.PopulateDiskSize(ctx);          // r.Disks["disk-root"].LayoutSize == 50
//
// Units: disks in GB of 2^30 bytes, option memory in MB, capacity memory in
// GB, CPU capacity in MHz, CPU demand in virtual CPUs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/mo/mo.h"
#include "kaltolib/zyvo25/types/types.h"

namespace zelc::component::deployment::config {

using DiskName = std::string;
using Reference = kalto::types::ManagedObjectReference;

inline constexpr std::string_view kDiskRoot = "disk-root";
inline constexpr std::string_view kDiskSwap = "disk-swap";
inline constexpr std::string_view kDiskCore = "disk-core";
inline constexpr std::string_view kDiskLog = "disk-log";
inline constexpr std::string_view kDiskDB = "disk-db";
inline constexpr std::string_view kDiskDBLog = "disk-dblog";
inline constexpr std::string_view kDiskSeat = "disk-seat";
inline constexpr std::string_view kDiskNetDump = "disk-netdump";
inline constexpr std::string_view kDiskAutoDeploy = "disk-autodeploy";
inline constexpr std::string_view kDiskImageBuilder = "disk-imagebuilder";
inline constexpr std::string_view kDiskUpdateManager = "disk-updatemgr";
inline constexpr std::string_view kDiskArchive = "disk-archive";
inline constexpr std::string_view kDiskLifecycle = "disk-lifecycle";
inline constexpr std::string_view kDiskLvmSnapshot = "disk-lvm_snapshot";

struct DiskUtilization {
  double UsedSize = 0;      // GB used; 0 for a layout file's size
  int64_t LayoutSize = 0;   // GB allotted
  friend bool operator==(const DiskUtilization&, const DiskUtilization&) = default;
};

struct Disk {
  std::string Root, Swap, Core, Log, DB, DBLog, Seat, NetDump, AutoDeploy, ImageBuilder, UpdateManager, Archive,
      Lifecycle, LvmSnapshot;
  int64_t TotalDiskSpace = 0;  // GB
  std::map<DiskName, DiskUtilization> Disks;

  // The disk strings into Disks, their sum added to TotalDiskSpace; on a
  // string that is no whole number the disks before it stay.
  Status PopulateDiskSize(const Context& ctx);
  // The disk fields with their names, in the table's order.
  std::vector<std::pair<std::string_view, const std::string*>> Fields() const;
};

struct VMResource : Disk {
  int64_t CPU = 0;        // "cpu": virtual CPUs
  int64_t Memory = 0;     // "memory": MB
  int64_t HostCount = 0;  // "host-count"
  int64_t VMCount = 0;    // "vm-count"
  std::string TypeName;   // the option's name in its layout file
  std::string RequiredDiskSpace;  // "required-disk-space": "<GB>GB", as written
};

// A layout file entry; a disk value other than a string, or a number field
// that is no whole number, is an error.
Result<VMResource> VMResourceFromJSON(std::string_view json);
// A layout file: every entry with TypeName set to its key (disk strings not
// yet converted), in the file's key order; sizes and counts bounded.
Result<std::vector<VMResource>> LayoutFromJSON(std::string_view json);

// A 64-bit integer that JSON gives as a number or a quoted decimal number.
struct FlexInt64 {
  int64_t Value = 0;
  // A number, a quoted decimal, or null (value unchanged).
  Status FromJSON(std::string_view raw);
};

struct BlockDevicePartition {
  std::string MountPoint;  // "mountpoint"; empty when not mounted
  FlexInt64 TotalSpace;    // "size": bytes
  FlexInt64 UsedSpace;     // "fsused": bytes
};

struct BlockDevices {
  std::vector<BlockDevicePartition> BlockDevice;  // "blockdevices"
};

// The listing of lsblk's JSON output; counts and nesting bounded.
Result<BlockDevices> BlockDevicesFromJSON(std::string_view json);

struct CPUUsage {
  double RequiredResources = 0;  // virtual CPUs
  double FreeResources = 0;      // MHz
  double Reservation = 0;        // MHz
  double VCPUs = 0;              // logical processors of the host
  double CPUMHz = 0;             // one core, MHz
};

struct MemoryUsage {
  double RequiredResources = 0;  // GB
  double FreeResources = 0;      // GB
  double Reservation = 0;        // GB
};

struct ResourceUsage {
  std::string ResourceName;
  CPUUsage CPU;
  MemoryUsage Memory;
  double MinResources = 0;
  double RecommendedResources = 0;
};

struct HostResource {
  kalto::mo::HostSystem HostSystem;
  config::ResourceUsage ResourceUsage;
};

struct HostInfo {
  std::vector<Reference> InventoryHosts;
  std::vector<HostResource> HostsMO;
  Reference TargetCandidate;
};

struct ResourcePoolInfo {
  Reference DefaultResourcePoolReference;
  Reference ResourcePoolReference;  // the pool named by path; empty otherwise
};

struct NetworkInfo {
  std::string Name;
  config::Reference Reference;
};

using TargetDatastoreTypeEnum = std::string;
inline constexpr std::string_view kDatastoreNormal = "normal";
inline constexpr std::string_view kDatastoreCluster = "cluster";
inline constexpr std::string_view kDatastoreQuall = "quall";

struct DatastoreInfo {
  std::string ManagedObjectID;  // only for type "quall"
  std::string Name;
  config::Reference Reference;
  int64_t FreeSpace = 0;  // bytes
  TargetDatastoreTypeEnum Type;
};

struct ClusterInfo {
  config::Reference Cluster;
  bool IsDRSEnabled = false;
  std::string DRSBehavior;
};

struct TargetResourceInfo {
  VMResource RequiredResource;
  int64_t CPUReservation = 0;    // MHz
  double MemoryReservation = 0;  // GB
  bool HAOptimized = false;
  bool IsThinDiskMode = false;
  double RequiredDatastoreSpace = 0;  // GB
};

struct TargetResourcesData {
  std::string FullPath;
  std::string TelemetryLocation;
  TargetResourceInfo TargetResource;
  HostInfo Hosts;
  ResourcePoolInfo ResourcePool;
  config::DatastoreInfo DatastoreInfo;
  config::ClusterInfo ClusterInfo;
  config::NetworkInfo NetworkInfo;
  Reference VMFolder;
};

// Whether a reference is the empty one (no type, no value).
inline bool IsEmpty(const Reference& r) { return r.Type.empty() && r.Value.empty(); }

}  // namespace zelc::component::deployment::config

/*
 * Works out how much CPU and memory a chosen placement has left and whether an appliance would
 * fit. GetHostsCPUMemoryUsage picks one branch from the location, labels the placement in the
 * shared data and, where figures are wanted, fills the hosts' ResourceUsage from host statistics
 * or from a walk up the resource pools. The two Validate functions take such figures as plain
 * numbers and hold them against two thresholds. Free CPU is in MHz; memory results are in GB,
 * although pools are counted in MB. Failures travel as notifications, so a wrapper has to be
 * checked before the numbers beside it are used.
 */
#include "server/component/deployment/internal/internal.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/message/message.h"

namespace zelc::component::deployment::internal {
namespace {

using util::message::Definition;
namespace types = kalto::types;

// Shared by the capacity messages; ResArgs supplies the word for the resource that ran short.
constexpr std::string_view kNotEnough = "korvane.deployment.migration_upgrade.resources_not_enough_resolution";
constexpr Definition kVCPUError{"korvane.deployment.migration_upgrade.resources_not_enough_vcpu_available_error",
                                kNotEnough};
constexpr Definition kCPUError{"korvane.deployment.migration_upgrade.resources_not_enough_cpu_available_error",
                               kNotEnough};
constexpr Definition kCPUWarning{"korvane.deployment.migration_upgrade.resources_not_enough_cpu_available_warning",
                                 kNotEnough};
constexpr Definition kMemoryError{"korvane.deployment.migration_upgrade.resources_not_enough_memory_available_error",
                                  kNotEnough};
constexpr Definition kMemoryWarning{
    "korvane.deployment.migration_upgrade.resources_not_enough_memory_available_warning", kNotEnough};
constexpr Definition kFullyAutomated{
    "korvane.deployment.migration_upgrade.host_part_of_fully_automated_drs_cluster_error",
    "korvane.deployment.migration_upgrade.host_part_of_fully_automated_drs_cluster_resolution"};
constexpr Definition kPoolConfiguration{
    "korvane.deployment.migration_upgrade.incorrect_resource_pool_configuration.error",
    "korvane.deployment.migration_upgrade.incorrect_resource_pool_configuration.resolution"};
constexpr Definition kExtraction{"korvane.deployment.migration_upgrade.failed_to_extract_information.error",
                                 "korvane.deployment.migration_upgrade.failed_to_extract_information.resolution"};
constexpr Definition kNotExpandable{
    "korvane.deployment.migration_upgrade.resource_pool.not_expandable_and_no_reservation_set_error",
    "korvane.deployment.migration_upgrade.resource_pool.not_expandable_and_no_reservation_set_resolution"};

constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;
// Pools nest a few levels; a longer chain is a broken or hostile answer.
constexpr int kMaxPoolDepth = 64;

std::string F2(double v) { return fmt::format("{:.2f}", v); }
std::string GB(double v) { return fmt::format("{:.2f} GB", v); }

// The host's hardware figures, zero when the server gave none.
struct Hardware {
  double cores = 0, mhz = 0, threads = 0, memory = 0;
};
// Without hardware data the zeros turn a host's free amount into minus its usage, and
// ValidateCPUResources refuses zero processors or MHz outright.
Hardware HardwareOf(const types::HostListSummary& s) {
  if (!s.Hardware) return {};
  return {double(s.Hardware->NumCpuCores), double(s.Hardware->CpuMhz), double(s.Hardware->NumCpuThreads),
          double(s.Hardware->MemorySize)};
}

// The defaults stand when the server sends no summary. Not expandable with no reservation is just
// what FreeInPool reports as an error, so a pool without data is not taken for an unlimited one.
struct PoolFigures {
  int64_t reservation = 0;
  bool expandable = false;
  int64_t limit = -1;
  int64_t usage = 0;
  bool parentIsPool = false;
  config::Reference parent;
};

// One level of a pool: its allocation (CPU or memory), usage and parent.
Result<PoolFigures> ReadPool(const Context& ctx, const ClientPtr& c, const config::Reference& ref, bool cpu) {
  auto mo = util::mob::GetResourcePoolMO(ctx, c, ref, {"summary", "parent"});
  if (!mo) return Fail(mo.error());
  PoolFigures p;
  if (mo->Summary) {
    // Allocation and usage are both selected by the same flag, so CPU and memory figures never mix
    // within one reading.
    const auto& a = cpu ? mo->Summary->Config.CpuAllocation : mo->Summary->Config.MemoryAllocation;
    p.reservation = a.Reservation.value_or(0);
    p.expandable = a.ExpandableReservation.value_or(false);
    p.limit = a.Limit.value_or(-1);
    if (mo->Summary->QuickStats)
      p.usage = (cpu ? mo->Summary->QuickStats->OverallCpuUsage : mo->Summary->QuickStats->HostMemoryUsage).value_or(0);
  }
  if (mo->Parent) {
    p.parent = *mo->Parent;
    // A parent of any other type means this is the topmost pool, where FreeInPool switches to the
    // host's figure.
    p.parentIsPool = mo->Parent->Type == "ResourcePool";
  }
  return p;
}

// The free amount of a pool in the pool's own unit (MHz or MB), with the
// host's free amount at the root; nullopt with the notification on failure.
std::optional<double> FreeInPool(const Context& ctx, config::Reference pool, const ClientPtr& c, double sofar,
                                 double hostFree, bool cpu, Wrapper& w) {
  // Climbs from the given pool and collects unused reservation in sofar. For example, an
  // expandable pool without a limit, with 2000 MHz reserved and 500 used, adds 1500; if its parent
  // is the topmost pool and the host has 10000 free, the result is 11500.
  for (int depth = 0; depth < kMaxPoolDepth; ++depth) {
    auto p = ReadPool(ctx, c, pool, cpu);
    if (!p) {
      w.WithError(kExtraction.MsgArgs(pool.Value).Notification());
      return std::nullopt;
    }
    // Such a pool can neither use its own reservation nor borrow from its parent. The test comes
    // before the one for the topmost pool, so it applies there too.
    if (!p->expandable && p->reservation == 0) {
      w.WithError(kNotExpandable.MsgArgs(cpu ? "CPU" : "Memory").Notification());
      return std::nullopt;
    }
    // At the top the pool's own reservation, limit and usage are not counted; the host's free
    // amount stands in for them.
    if (!p->parentIsPool) return hostFree + sofar;
    // A fixed pool cannot borrow, so the climb ends here: 4000 reserved, 1000 used and 500
    // collected give 3500.
    if (!p->expandable) return double(p->reservation) + sofar - double(p->usage);
    // A limit caps an expandable pool whatever its ancestors have free, so they are not read.
    // Usage above the limit can make the result negative.
    if (p->limit >= 1) return double(p->limit) + sofar - double(p->usage);
    // Only unused reservation counts; a pool that uses more than it reserved adds nothing and
    // takes nothing away.
    if (p->usage < p->reservation) sofar += double(p->reservation - p->usage);
    pool = p->parent;
  }
  // Reached only when the depth bound runs out; the pool named is the next one that would have
  // been read.
  w.WithError(kExtraction.MsgArgs(pool.Value).Notification());
  return std::nullopt;
}

}  // namespace

// Returns a reference to a function kept for the life of the process, so the lookup can be swapped
// by assignment. A replacement affects every later caller until the old function is put back.
PoolAndOwnerFunc& ResourcePoolAndOwnerLookup() {
  static PoolAndOwnerFunc f = util::mob::GetResourcePoolAndPoolOwner;
  return f;
}
PoolFunc& ResourcePoolLookup() {
  static PoolFunc f = util::mob::GetResourcePool;
  return f;
}

// Turns percentages into fractions, so a configured 60 becomes 0.6. A configured 0 is kept as 0,
// because the defaults apply only when the value is absent. The first fraction is the bar for an
// error, the second for a warning.
std::pair<double, double> getResourcesThresholdsPercent() {
  auto cfg = serviceconfig::Get();
  double m = cfg.Upgrade.MinimumFreeResources ? *cfg.Upgrade.MinimumFreeResources / 100.0 : 0.5;
  double n = cfg.Upgrade.RecommendedFreeResources ? *cfg.Upgrade.RecommendedFreeResources / 100.0 : 0.75;
  return {m, n};
}

// V is the vCPUs wanted, F the free MHz, r the reserved MHz, P the logical processors and M the
// MHz per core. With V 4, M 2500, r 2000 and fractions 0.5 and 0.75, the demand Q is 10000 and the
// bars lie at 6000 and 8000: 5000 free is an error, 7000 a warning, and exactly 8000 passes.
Wrapper ValidateCPUResources(const Context& ctx, const std::string& name, double V, double F, double r, double P,
                             double M, double m, double n) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  // A host that reports no processors or no clock rate cannot be judged:
  // every demand would look met.
  if (P <= 0 || M <= 0) {
    log.Errorf("The CPU figures of {} are not available: logical processors {:.0f}, core MHz {:.2f}",
               logger::Truncated(name), P, M);
    w.WithError(kExtraction.MsgArgs(name).Notification());
    return w;
  }
  // Free MHz cannot make up for missing processors, so this ends the check. Wanting 8 on a host
  // with 4 reports 4 missing.
  if (V > P) {
    log.Errorf("vCPUs are not enough to deploy target VM. Available CPUs: {:.0f}. Required vCPUs for target "
               "deployment: {:.0f}",
               P, V);
    w.WithError(kVCPUError.MsgArgs(name, fmt::format("{:.0f}", V - P)).ResArgs("vCPUs").Notification());
    return w;
  }
  double Q = V * M;
  if (F < r + m * (Q - r)) {
    log.Errorf("Resource validation failed: not enough CPU resources. Available CPU MHz: {:.2f}; CPU Mhz required "
               "by appliance: {:.2f}",
               F, Q);
    // Reports the distance to the full demand, not to the bar that was missed: 5000 free out of
    // 10000 shows 5000.00.
    w.WithError(kCPUError.MsgArgs(name, F2(Q - F)).ResArgs("CPU").Notification());
  } else if (F < r + n * (Q - r)) {
    log.Warnf("Available CPU MHz: {:.2f}; CPU MHz required by appliance: {:.2f}. More than 50% of CPU MHz are "
              "available for the target deployment but less than the required by the target Korvane appliance",
              F, Q);
    w.WithWarning(kCPUWarning.MsgArgs(F2(F), name, F2(Q)).ResArgs("CPU").Notification());
  }
  return w;
}

// Uses the same two bars as the CPU check, with every amount in GB. For Q 16, r 0 and fractions
// 0.5 and 0.75, less than 8 free is an error, from 8 up to but not including 12 a warning, and 12
// passes.
Wrapper ValidateMemoryResources(const Context& ctx, const std::string& name, double Q, double F, double r, double m,
                                double n) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  if (F < r + m * (Q - r)) {
    log.Errorf("Resource validation failed: not enough Memory resources. Available Memory: {:.2f} GB; Memory "
               "required by appliance: {:.2f} GB",
               F, Q);
    w.WithError(kMemoryError.MsgArgs(name, GB(Q - F)).ResArgs("memory").Notification());
  } else if (F < r + n * (Q - r)) {
    log.Warnf("Available memory: {:.2f} GB; Memory required by appliance: {:.2f} GB. More than 50% of memory "
              "resources are available for the target deployment but less than required by target Korvanne "
              "appliance.",
              F, Q);
    w.WithWarning(kMemoryWarning.MsgArgs(GB(F), name, GB(Q)).ResArgs("memory").Notification());
  }
  return w;
}

// Fills every host in the list from its own statistics. FullPath goes into each resource name, so
// it has to be set before this runs.
void getHostResourcesUsage(config::TargetResourcesData& data) {
  auto [m, n] = getResourcesThresholdsPercent();
  const auto& size = data.TargetResource.RequiredResource;
  for (auto& h : data.Hosts.HostsMO) {
    const auto& s = h.HostSystem.Summary;
    Hardware hw = HardwareOf(s);
    auto& u = h.ResourceUsage;
    u.ResourceName = fmt::format("{} (host {})", data.FullPath, h.HostSystem.Name);
    u.CPU.RequiredResources = double(size.CPU);
    // Capacity counts physical cores, while threads serve only for the vCPU count: 16 cores at
    // 2500 MHz with 10000 in use leave 30000.
    u.CPU.FreeResources = hw.cores * hw.mhz - double(s.QuickStats.OverallCpuUsage);
    u.CPU.Reservation = double(data.TargetResource.CPUReservation);
    u.CPU.VCPUs = hw.threads;
    u.CPU.CPUMHz = hw.mhz;
    // The size gives memory in MB, so 16384 becomes 16 GB.
    u.Memory.RequiredResources = double(size.Memory) / 1024;
    // Hardware memory is in bytes and usage in MB, so both are brought to bytes before the
    // division: 64 GB with 16384 MB used leaves 48.
    u.Memory.FreeResources = (hw.memory - double(s.QuickStats.OverallMemoryUsage) * kMiB) / kGiB;
    // Taken over unconverted, so it has to be in GB like the figures beside it.
    u.Memory.Reservation = data.TargetResource.MemoryReservation;
    u.MinResources = m;
    u.RecommendedResources = n;
  }
}

// Failure gives -1 together with an error in the wrapper. Overused pools can produce negative
// amounts as well, so the wrapper decides and not the sign. The result is cut to whole MHz.
std::pair<int64_t, Wrapper> calculateFreeCPUForResourcePool(const Context& ctx, const config::Reference& pool,
                                                           const ClientPtr& c, const types::HostListSummary& host,
                                                           int64_t sofar) {
  auto w = util::notifications::NewWrapper();
  Hardware hw = HardwareOf(host);
  double hostFree = hw.cores * hw.mhz - double(host.QuickStats.OverallCpuUsage);
  auto free = FreeInPool(ctx, pool, c, double(sofar), hostFree, true, w);
  return {free ? int64_t(*free) : -1, std::move(w)};
}

// The amount in sofar arrives in GB and is turned into MB for the climb; the result is turned back
// on return.
std::pair<Wrapper, double> calculateFreeMemoryForResourcePool(const Context& ctx, const config::Reference& pool,
                                                             const ClientPtr& c, double sofar,
                                                             const types::HostListSummary& host) {
  auto w = util::notifications::NewWrapper();
  Hardware hw = HardwareOf(host);
  // Worked in MB along the pools; the host's free bytes in MB at the root.
  double hostFreeMB = (hw.memory - double(host.QuickStats.OverallMemoryUsage) * kMiB) / kMiB;
  auto free = FreeInPool(ctx, pool, c, sofar * 1024, hostFreeMB, false, w);
  return {std::move(w), free ? *free / 1024 : -1};
}

// Fills only the first host in the list, even if there are more. The pool reference and FullPath
// must be set beforehand, and with no hosts it returns without notifications.
Wrapper getResourcePoolHostUsage(const Context& ctx, const ClientPtr& c, config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  if (data.Hosts.HostsMO.empty()) return w;
  auto& first = data.Hosts.HostsMO.front();
  const auto& pool = data.ResourcePool.ResourcePoolReference;
  auto [cpu, wc] = calculateFreeCPUForResourcePool(ctx, pool, c, first.HostSystem.Summary, 0);
  // Either failure returns before the usage record is touched, so it never holds CPU figures
  // without memory figures.
  if (wc.HasErrors()) {
    log.Error("Failed to retrieve summary and parent information from resource pool object to calculate available "
              "CPU resources");
    w.Append(wc);
    return w;
  }
  auto [wm, mem] = calculateFreeMemoryForResourcePool(ctx, pool, c, 0, first.HostSystem.Summary);
  if (wm.HasErrors()) {
    log.Error("Failed to retrieve summary and parent information from resource pool object to calculate available "
              "memory resources");
    w.Append(wm);
    return w;
  }
  auto [m, n] = getResourcesThresholdsPercent();
  Hardware hw = HardwareOf(first.HostSystem.Summary);
  auto& u = first.ResourceUsage;
  u.ResourceName = data.FullPath;
  u.CPU = {double(data.TargetResource.RequiredResource.CPU), double(cpu), double(data.TargetResource.CPUReservation),
           hw.threads, hw.mhz};
  u.Memory = {double(data.TargetResource.RequiredResource.Memory) / 1024, mem, data.TargetResource.MemoryReservation};
  u.MinResources = m;
  u.RecommendedResources = n;
  return w;
}

// Raises an error naming the first host, and only for this exact behaviour string; an empty host
// list passes because there is no host to name.
Wrapper IsDRSClusterFullyAutomated(const Context& ctx, const config::TargetResourcesData& data) {
  auto w = util::notifications::NewWrapper();
  if (data.ClusterInfo.DRSBehavior == "fullyAutomated" && !data.Hosts.HostsMO.empty()) {
    const std::string& name = data.Hosts.HostsMO.front().HostSystem.Name;
    w.WithError(kFullyAutomated.MsgArgs(name).Notification());
    logger::WithCtxOpID(ctx).Errorf(
        "Host ({}) is not suitable for target KR deployment as it is part of Fully Automated DRS cluster", name);
  }
  return w;
}

// The first path that is set decides, in the order pool, cluster, host, and a KR location takes
// precedence over a NODR one. Under DRS the pool and cluster branches return with only the labels
// set, leaving ResourceUsage as it was.
Wrapper GetHostsCPUMemoryUsage(const Context& ctx, Finder& f, const ClientPtr& c,
                               const upgrade::datamodels::Location& loc, config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  // Sets the telemetry kind and the readable path together: "Cluster" and "/dc1/host/cluster1"
  // give "Cluster /dc1/host/cluster1", and an empty path leaves the kind alone.
  auto named = [&](std::string_view kind, const std::string& path) {
    data.TelemetryLocation = std::string(kind);
    data.FullPath = path.empty() ? std::string(kind) : fmt::format("{} {}", kind, path);
  };
  if (loc.KRDeployment) {
    const auto& kr = *loc.KRDeployment;
    if (!kr.ResourcePoolPath.empty()) {
      auto po = ResourcePoolAndOwnerLookup()(ctx, f, kr.ResourcePoolPath);
      // Stored before the owner is checked, so the reference is kept even when the owner is
      // missing and the function returns early.
      if (po.Pool) data.ResourcePool.ResourcePoolReference = po.Pool->Reference();
      if (!po.Pool || !po.Owner) {
        if (po.Notifications.HasErrors()) w.Append(po.Notifications);
        return w;
      }
      // A pool owned by a cluster is accepted only with DRS enabled. With any other owner the free
      // amounts come from the climb through the pools.
      if (po.Owner->Reference().Type == "ClusterComputeResource") {
        if (data.ClusterInfo.IsDRSEnabled) {
          named("DRS_resource_pool", kr.ResourcePoolPath);
          return w;
        }
        log.Errorf("Failed to perform validation for available resources as the given resource pool path {} is not "
                   "part of DRS enabled cluster",
                   kr.ResourcePoolPath);
        w.WithError(kPoolConfiguration.MsgArgs(kr.ResourcePoolPath).ResArgs(kr.ResourcePoolPath).Notification());
        return w;
      }
      named("Host_resource_pool", kr.ResourcePoolPath);
      w.Append(getResourcePoolHostUsage(ctx, c, data));
      return w;
    }
    if (!kr.ClusterPath.empty()) {
      if (data.ClusterInfo.IsDRSEnabled) {
        named("DRS_cluster", kr.ClusterPath);
        return w;
      }
      named("Cluster", kr.ClusterPath);
      getHostResourcesUsage(data);
      return w;
    }
    if (!kr.HostPath.empty()) {
      named("Host", kr.HostPath);
      // The usage is filled in even when this adds an error, so the caller gets both the refusal
      // and the figures.
      if (data.ClusterInfo.IsDRSEnabled) w.Append(IsDRSClusterFullyAutomated(ctx, data));
      getHostResourcesUsage(data);
    }
    return w;
  }
  if (loc.NODRDeployment) {
    const auto& nodr = *loc.NODRDeployment;
    if (nodr.ResourcePoolPath.empty()) {
      named("Standalone_Nodri", "");
      getHostResourcesUsage(data);
      return w;
    }
    auto pool = ResourcePoolLookup()(ctx, f, nodr.ResourcePoolPath);
    if (!pool) {
      // The labels are set before the error is returned, so a failed lookup still has a placement
      // kind for telemetry.
      named("Standalone_Nodri", "");
      w.WithError(util::mob::kResourcePoolNotFound.MsgArgs(nodr.ResourcePoolPath).Notification());
      return w;
    }
    data.ResourcePool.ResourcePoolReference = pool->Reference();
    named("Standalone_Nodri", nodr.ResourcePoolPath);
    // A named pool changes the reference and the label here, but the figures are still the hosts'
    // own and not the pool's.
    getHostResourcesUsage(data);
  }
  return w;
}

}  // namespace zelc::component::deployment::internal

#include <yaml-cpp/yaml.h>

#include "server/component/deployment/internal/internal.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::component::deployment::internal {
namespace {

using util::message::Definition;
namespace dm = upgrade::datamodels;

constexpr std::string_view kWrongPlacement =
    "korvane.deployment.migration_upgrade.deployer.wrong_placement_information.resolution";
constexpr Definition kThinDisk{"korvane.deployment.migration_upgrade.thin_disk_mode.unpopulated.error",
                               "korvane.deployment.migration_upgrade.thin_disk_mode.unpopulated.resolution"};
constexpr Definition kNoDatastore{"korvane.deployment.migration_upgrade.deployer.cannot_find_datastore_error",
                                  kWrongPlacement};
constexpr Definition kHostExtraction{"korvane.deployment.migration_upgrade.failed_to_extract_information.error",
                                 "korvane.deployment.migration_upgrade.failed_to_extract_information.resolution"};
constexpr Definition kNoNetwork{"korvane.deployment.migration_upgrade.deployer.cannot_find_network_error",
                                kWrongPlacement};
constexpr Definition kNoFolder{"korvane.deployment.migration_upgrade.deployer.cannot_find_vmfolder_error",
                               kWrongPlacement};
constexpr Definition kHostsUnavailable{
    "korvane.deployment.migration_upgrade.hosts_in_maintenance_lockdown_mode.error",
    "korvane.deployment.migration_upgrade.hosts_in_maintenance_lockdown_mode.resolution"};
constexpr Definition kNoSuitableHost{
    "korvane.deployment.migration_upgrade.failed_to_find_suitable_hosts_for_deployment.error",
    "korvane.deployment.migration_upgrade.failed_to_find_suitable_hosts_for_deployment.resolution"};
constexpr Definition kClusterInfo{"korvane.deployment.migration_upgrade.failed_to_retrieve_cluster_info",
                                  kWrongPlacement};

constexpr std::string_view kOperatorDir = "/var/lib/tarvik-zelc/operator/current";
// A version file holds one key; anything this large is not one.
constexpr size_t kMaxVersionFile = 64 << 10;

// "[HostSystem:host-1 HostSystem:host-2]"
std::string ListText(const std::vector<config::Reference>& refs) {
  std::string out = "[";
  for (size_t i = 0; i < refs.size(); ++i) out += (i ? " " : "") + refs[i].String();
  return out + "]";
}

bool Contains(const std::optional<std::vector<config::Reference>>& refs, const config::Reference& r) {
  if (!refs) return false;
  for (const auto& x : *refs)
    if (x == r) return true;
  return false;
}

}  // namespace

Result<util::appliance::SemVer> getMinimumSupportedContainerVersion(const Context& ctx, const std::string& file) {
  auto log = logger::WithCtxOpID(ctx);
  std::string path = util::file::Name(kOperatorDir, file);
  auto text = util::file::ReadBytes(path);
  std::string value;
  Status st = {};
  if (!text) {
    st = Fail(text.error());
  } else if (text->size() > kMaxVersionFile) {
    st = Fail(fmt::format("{}: file too large", path));
  } else {
    try {
      YAML::Node n = YAML::Load(*text);
      if (n.IsMap() && n["MIN_HOST_VERSION"] && n["MIN_HOST_VERSION"].IsScalar())
        value = n["MIN_HOST_VERSION"].as<std::string>();
    } catch (const std::exception& e) {
      st = Fail(std::string("yaml: ") + e.what());
    }
  }
  if (!st) {
    log.Errorf("Failed getting the minimal supported host version from file {}: {}",
               logger::Truncated(file), logger::TruncatedError(st.error().Text()));
    return Fail(st.error());
  }
  auto v = util::appliance::ParseVersion(value);
  if (!v) {
    log.Errorf("Invalid minimal version format for host: {}", logger::Truncated(value));
    return Fail(v.error());
  }
  return v;
}

MinVersionFunc& MinimumSupportedContainerVersion() {
  static MinVersionFunc f = getMinimumSupportedContainerVersion;
  return f;
}

Wrapper GetHostsAndResourcePool(const Context& ctx, const dm::Location& loc, Finder& f, const ClientPtr& c,
                                config::TargetResourcesData& data) {
  auto w = util::notifications::NewWrapper();
  auto hp = util::mob::GetHostsAndResourcePoolFromInventory(ctx, f, c, loc);
  if (hp.Notifications.HasErrors()) {
    logger::WithCtxOpID(ctx).Error("Failed to get hosts and resource pool from Korvane inventory");
    w.Append(hp.Notifications);
    return w;
  }
  data.Hosts.InventoryHosts.clear();
  for (const auto& h : hp.Hosts) data.Hosts.InventoryHosts.push_back(h.Reference());
  if (hp.Pool) data.ResourcePool.DefaultResourcePoolReference = hp.Pool->Reference();
  return w;
}

Wrapper PopulateResourceDetails(const Context& ctx, Finder& f, const ClientPtr& c, config::TargetResourcesData& data,
                                const dm::ValidationParams& params, const VMResource& target) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  const auto& dep = params.Deployment;
  if (!dep.ThinDiskMode) {
    log.Error("ThinDiskMode field is empty and it should be populated.");
    w.WithError(kThinDisk.Notification());
    return w;
  }
  const std::function<Wrapper()> steps[] = {
      [&] { return getDatastore(ctx, f, c, data, params); },
      [&] { return getNetwork(ctx, params.Location, f, data); },
      [&] { return getVMFolder(ctx, params.Location, f, data); },
      [&] { return populateHostDetails(ctx, c, data); },
      [&] { return populateClusterInfo(ctx, c, data); },
  };
  for (const auto& step : steps) {
    w.Append(step());
    if (w.HasErrors()) return w;
  }
  auto& t = data.TargetResource;
  t.RequiredResource = target;
  t.MemoryReservation = dep.MemoryAllocation ? double(dep.MemoryAllocation->Reservation) / 1024 : 0;
  t.CPUReservation = dep.CPUAllocation ? dep.CPUAllocation->Reservation : 0;
  t.HAOptimized = dep.DesiredStateInstallParam.HaSlotDeployment;
  t.RequiredDatastoreSpace = double(target.TotalDiskSpace);
  t.IsThinDiskMode = *dep.ThinDiskMode;
  return w;
}

Wrapper getDatastore(const Context& ctx, Finder& f, const ClientPtr& c, config::TargetResourcesData& data,
                     const dm::ValidationParams& params) {
  auto w = util::notifications::NewWrapper();
  auto& ds = data.DatastoreInfo;
  ds.Type = std::string(config::kDatastoreNormal);
  std::string name;
  if (const auto& kr = params.Location.KRDeployment) {
    if (!kr->DatastoreClusterName.empty()) {
      name = kr->DatastoreClusterName;
      ds.Type = std::string(config::kDatastoreCluster);
    } else {
      name = kr->DatastoreName;
    }
  } else if (const auto& nodr = params.Location.NODRDeployment) {
    name = nodr->DatastoreName;
  }
  if (name.empty()) return w;
  auto found = util::mob::GetDatastore(ctx, f, name);
  if (!found) {
    logger::WithCtxOpID(ctx).Errorf("Failed to find datastore {}; err: {}",
                                    logger::Truncated(name), logger::TruncatedError(found.error().Text()));
    w.WithError(kNoDatastore.MsgArgs(name).Notification());
    return w;
  }
  auto mo = util::mob::GetDatastoreMO(ctx, c, found->Reference(), {"summary"});
  if (!mo) {
    w.WithError(kHostExtraction.MsgArgs(name).Notification());
    return w;
  }
  if (mo->Summary.Type == config::kDatastoreQuall) {
    ds.ManagedObjectID = found->Reference().Value;
    ds.Type = std::string(config::kDatastoreQuall);
  }
  ds.Name = name;
  ds.Reference = found->Reference();
  ds.FreeSpace = mo->Summary.FreeSpace;
  return w;
}

Wrapper getNetwork(const Context& ctx, const dm::Location& loc, Finder& f, config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  std::string name = loc.KRDeployment ? loc.KRDeployment->NetworkName
                                      : (loc.NODRDeployment ? loc.NODRDeployment->NetworkName : "");
  if (name.empty()) {
    log.Warn("Network is not set in init spec, ignore if that is expected");
    return w;
  }
  auto n = util::mob::GetNetwork(ctx, f, name);
  if (!n || !*n) {
    log.Errorf("Failed to find network {}; err: {}",
               logger::Truncated(name), logger::TruncatedError(n ? "no network" : n.error().Text()));
    w.WithError(kNoNetwork.MsgArgs(name).Notification());
    return w;
  }
  data.NetworkInfo = {name, (*n)->Reference()};
  return w;
}

Wrapper getVMFolder(const Context& ctx, const dm::Location& loc, Finder& f, config::TargetResourcesData& data) {
  auto w = util::notifications::NewWrapper();
  if (!loc.KRDeployment) return w;
  const std::string& path = loc.KRDeployment->VMFolderPath;
  auto folder = util::mob::GetVMFolder(ctx, f, path);
  if (!folder) {
    logger::WithCtxOpID(ctx).Errorf("Failed to find VM folder({}): {}",
                                    logger::Truncated(path), logger::TruncatedError(folder.error().Text()));
    w.WithError(kNoFolder.MsgArgs(path).Notification());
    return w;
  }
  data.VMFolder = folder->Reference();
  return w;
}

Wrapper populateHostDetails(const Context& ctx, const ClientPtr& c, config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  std::vector<kalto::object::HostSystem> hosts;
  for (const auto& r : data.Hosts.InventoryHosts) hosts.emplace_back(c, r);
  auto mos = util::mob::GetHostMoObjects(ctx, c, hosts,
                                         {"datastore", "network", "runtime", "config", "name", "summary", "parent"});
  if (!mos) {
    w.WithError(kHostExtraction.MsgArgs(ListText(data.Hosts.InventoryHosts)).Notification());
    return w;
  }
  for (auto& h : *mos) data.Hosts.HostsMO.push_back(config::HostResource{std::move(h), {}});
  if (!data.NetworkInfo.Name.empty() && !data.DatastoreInfo.Name.empty()) {
    w.Append(getSuitableTargetDeploymentHosts(ctx, data));
  } else {
    log.Warn("Skip getting the target deployment host as either the network or the datastore are not set in the "
             "init spec. Ignore if it is expected");
  }
  if (w.HasErrors())
    log.Errorf("Failed to find suitable hosts for target Korvane deployment connected both to datastore {} and "
               "network {}",
               data.DatastoreInfo.Name, data.NetworkInfo.Name);
  return w;
}

Wrapper getSuitableTargetDeploymentHosts(const Context& ctx, config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  // Without the minimum only the version test is left out: the other
  // tests do not depend on it.
  auto minimum = MinimumSupportedContainerVersion()(ctx, std::string(kMinHostVersionFile));
  if (!minimum) log.Warnf("Failed to get minimum supported host version: {}",
                          logger::TruncatedError(minimum.error().Text()));
  std::vector<config::HostResource> candidates;
  size_t unavailable = 0;
  for (const auto& h : data.Hosts.HostsMO) {
    const auto& mo = h.HostSystem;
    const std::string& name = mo.Name;
    if (mo.Runtime.ConnectionState != kalto::types::HostSystemConnectionStateConnected ||
        mo.Runtime.PowerState != kalto::types::HostSystemPowerStatePoweredOn) {
      log.Warnf("Host ({}) is not suitable for target KR deployment as it is disconnected or powered off",
                logger::Truncated(name));
      continue;
    }
    if (!mo.Config) {
      log.Warnf("Host ({}) is not suitable for target KR deployment as it has no config available",
                logger::Truncated(name));
      continue;
    }
    std::string lockdown = mo.Config->LockdownMode;
    bool locked = lockdown != "lockdownDisabled";
    if (locked || mo.Runtime.InMaintenanceMode) {
      if (locked)
        log.Warnf("Host ({}) is not suitable for target KR deployment as it is not in lockdown disabled mode",
                  logger::Truncated(name));
      if (mo.Runtime.InMaintenanceMode)
        log.Warnf("Host ({}) is not suitable for target KR deployment as it is in maintenance mode",
                  logger::Truncated(name));
      ++unavailable;
      continue;
    }
    if (minimum) {
      std::string text = mo.Config->Product ? mo.Config->Product->Version : "";
      auto v = util::appliance::ParseVersion(text);
      if (!v) {
        log.Warnf("Failed to get host version: {}", logger::TruncatedError(v.error().Text()));
        continue;
      }
      if (util::appliance::CompareVersions(*v, *minimum) < 0) {
        std::string min;
        for (size_t i = 0; i < minimum->numbers.size(); ++i) min += (i ? "." : "") + std::to_string(minimum->numbers[i]);
        log.Infof("Host ({}) is not suitable for target KR deployment as its version {} is lower than the minimum "
                  "supported version {}",
                  name, text, min);
        continue;
      }
    }
    bool onNetwork = Contains(mo.Network, data.NetworkInfo.Reference);
    bool onDatastore = Contains(mo.Datastore, data.DatastoreInfo.Reference);
    if (!onNetwork)
      log.Warnf("Host ({}) is not suitable for target KR deployment as it is not connected to the given network ({})",
                name, data.NetworkInfo.Name);
    if (!onDatastore)
      log.Warnf(
          "Host ({}) is not suitable for target KR deployment as it is not connected to the given datastore ({})",
          name, data.DatastoreInfo.Name);
    if (onNetwork && onDatastore) {
      log.Infof("Host ({}) is a potential target deployment candidate", logger::Truncated(name));
      candidates.push_back(h);
    }
  }
  if (unavailable == data.Hosts.HostsMO.size()) {
    log.Error("All hosts for deployment of the new Korvane Server Appliance are either in a maintenance mode or "
              "lockdown normal/strict mode");
    w.WithError(kHostsUnavailable.Notification());
  }
  if (!candidates.empty()) {
    data.Hosts.HostsMO = std::move(candidates);
  } else {
    log.Errorf("Failed to find a host that is suitable for target deployment with specified datastore reference {} "
               "and network reference {}",
               data.DatastoreInfo.Name, data.NetworkInfo.Name);
    w.WithError(kNoSuitableHost.MsgArgs(data.DatastoreInfo.Name, data.NetworkInfo.Name).Notification());
  }
  return w;
}

Wrapper populateClusterInfo(const Context& ctx, const ClientPtr& c, config::TargetResourcesData& data) {
  auto w = util::notifications::NewWrapper();
  if (data.Hosts.HostsMO.empty()) return w;
  const auto& parent = data.Hosts.HostsMO.front().HostSystem.Parent;
  if (!parent || parent->Type != "ClusterComputeResource") return w;
  kalto::object::ClusterComputeResource cl(c, *parent);
  auto cfg = cl.Configuration(ctx);
  if (!cfg) {
    logger::WithCtxOpID(ctx).Errorf("Failed to get cluster config information, err: {}",
                                    logger::TruncatedError(cfg.error().Text()));
    // Known only by its reference, the cluster has no inventory path.
    w.WithError(kClusterInfo.MsgArgs(cl.InventoryPath().empty() ? std::string() : cl.Name()).Notification());
    return w;
  }
  data.ClusterInfo.Cluster = *parent;
  data.ClusterInfo.IsDRSEnabled = cfg->DrsConfig && cfg->DrsConfig->Enabled.value_or(false);
  data.ClusterInfo.DRSBehavior = cfg->DrsConfig ? cfg->DrsConfig->DefaultVmBehavior : "";
  return w;
}

DeploymentObjects GetTargetDeploymentData(const ClientPtr& c, const config::TargetResourcesData& data) {
  const auto& pool = config::IsEmpty(data.ResourcePool.ResourcePoolReference)
                         ? data.ResourcePool.DefaultResourcePoolReference
                         : data.ResourcePool.ResourcePoolReference;
  return DeploymentObjects{kalto::object::ResourcePool(c, pool), kalto::object::HostSystem(c, data.Hosts.TargetCandidate),
                           kalto::object::Datastore(c, data.DatastoreInfo.Reference),
                           kalto::object::Network(c, data.NetworkInfo.Reference),
                           kalto::object::Folder(c, data.VMFolder)};
}

}  // namespace zelc::component::deployment::internal

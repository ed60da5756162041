#include "server/upgrade/draft/browse.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kaltolib/find/find.h"
#include "kaltolib/property/property.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/upgrade/draft/conversion.h"
#include "server/upgrade/draft/validation.h"

namespace zelc::upgrade::draft {

// Named: the unity build joins this file with the engine's.
namespace browse_impl {

using logger::Logger;
using Ref = kalto::types::ManagedObjectReference;
namespace mo = kalto::mo;

Error ErrFor(const util::message::Definition& def, ExecutionContext& ec) {
  return def.WithExecutionContext(std::shared_ptr<ExecutionContext>(std::shared_ptr<void>(), &ec)).Err();
}

// One browsing call: its request context, bounded, and its logger.
class Call {
 public:
  Call(const BrowseDeps& d, ExecutionContext& ec) : ec(ec) {
    auto [rctx, l] = logger::MakeRequestContext(Context::Background(), ec);
    auto [bounded, cancel] = WithTimeout(rctx, d.deadline);
    ctx = std::move(bounded);
    cancel_ = std::move(cancel);
    log = std::move(l);
  }
  ~Call() { cancel_(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The error of a failed step: the inventory-fetch error once the
  // call's time is up, else the step's own.
  Error Err(const util::message::Definition& def) {
    if (auto e = ctx.Err(); e && e->Is(ErrDeadlineExceeded)) {
      log.Errorf("The target did not answer in time ({})", logger::TruncatedError(e->Text()));
      return ErrFor(kInventoryFetch, ec);
    }
    return ErrFor(def, ec);
  }

  ExecutionContext& ec;
  Context ctx;
  Logger log;

 private:
  CancelFunc cancel_;
};

Ref MakeRef(std::string type, std::string value) {
  Ref r;
  r.Type = std::move(type);
  r.Value = std::move(value);
  return r;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}
std::string Last(const std::string& s) { return Split(s, '/').back(); }

template <class T>
Status Read(Call& c, const Session& s, const Ref& ref, const std::vector<std::string>& props, T* out) {
  return s.Client()->RetrieveOne(c.ctx, ref, props, out);
}

Result<std::string> PathOf(Call& c, const Session& s, const Ref& ref) {
  return kalto::find::InventoryPath(c.ctx, s.API(), ref);
}

bool Usable(const kalto::types::HostRuntimeInfo& rt) {
  return rt.ConnectionState == "connected" && rt.PowerState == "poweredOn" && !rt.InMaintenanceMode;
}

const dep::common::KrPlacementConfig* ServerPlacement(const UpgradeDraftInfo& d) {
  const auto& loc = d.ApplianceDeploymentConfig.Location;
  return loc && loc->Korvane ? &loc->Korvane->PlacementConfig : nullptr;
}

// The target client: a session for the draft's target container, none
// (with the error) when there is none.
std::optional<Session> Target(const BrowseDeps& d, Call& c, std::optional<Error>& err) {
  auto draft = d.fetchDraft(c.ec);
  if (!draft) {
    c.log.Errorf("Failed to build target container connection spec: {}", logger::TruncatedError(draft.error().Text()));
    err = ErrFor(kFetchFailed, c.ec);
    return std::nullopt;
  }
  c.log.Info("Connecting to target container");
  Session s = d.access.Open(c.ctx, TargetContainerConnection(c.ctx, *draft));
  if (!s) {
    c.log.Errorf("Failed to connect to target container with error:{}", logger::TruncatedError(s.Err().Text()));
    err = c.Err(kGeneral);
    return std::nullopt;
  }
  return std::optional<Session>(std::move(s));
}

// ---- folders

std::vector<UpgradeDraftFolderInfo> getUpgradeFolders(Call& c, const Session& s, const std::vector<Ref>& children) {
  std::vector<UpgradeDraftFolderInfo> out;
  for (const auto& child : children) {
    std::string type;
    if (child.Type == "Datacenter") {
      type = "DATACENTER";
    } else if (child.Type == "Folder") {
      type = "FOLDER";
    } else {
      c.log.Debug("Unsupported Type. Need not be added in Folder list");
      continue;
    }
    auto path = PathOf(c, s, child);
    if (!path) {
      c.log.Errorf("Error in finding folderPath {}", logger::TruncatedError(path.error().Text()));
      continue;
    }
    mo::ManagedEntity e;
    if (auto st = Read(c, s, child, {"name"}, &e); !st) {
      if (type == "DATACENTER") {
        c.log.Errorf("Error in retrieving Datacenter name {}", logger::TruncatedError(st.error().Text()));
      } else {
        c.log.Errorf("Error in retrieving Folder name {}", logger::TruncatedError(st.error().Text()));
      }
      continue;
    }
    out.push_back({.Id = child.Value, .Name = e.Name, .Path = *path, .Type_ = UpgradeDraftFolderTypeEnum{type}});
  }
  return out;
}

// ---- compute resources

void Append(Call& c, const Session& s, const Ref& ref, const std::string& name, std::string_view type,
            std::vector<UpgradeDraftResourceInfo>& out, std::string_view pathFailure) {
  auto path = PathOf(c, s, ref);
  if (!path) {
    c.log.Error(fmt::format(fmt::runtime(pathFailure), path.error().Text()));
    return;
  }
  out.push_back({.Id = ref.Value, .Name = name, .Path = *path, .Type_ = UpgradeDraftResourceTypeEnum{std::string(type)}});
}

std::vector<UpgradeDraftResourceInfo> getComputeResourceFromFolder(Call& c, const Session& s,
                                                                   const std::vector<Ref>& children) {
  std::vector<UpgradeDraftResourceInfo> out;
  for (const auto& child : children) {
    if (child.Type == "ComputeResource") {
      mo::ComputeResource r;
      if (auto st = Read(c, s, child, {"summary", "name"}, &r); !st) {
        c.log.Errorf("skipping compute resource addition. Failed with error {} ",
                     logger::TruncatedError(st.error().Text()));
        continue;
      }
      Append(c, s, child, r.Name, "COMPUTE_RESOURCE", out, "Error getting childFolder path {}");
    } else if (child.Type == "ClusterComputeResource") {
      mo::ClusterComputeResource r;
      if (auto st = Read(c, s, child, {"name"}, &r); !st) {
        c.log.Errorf("skipping cluster addition. Failed with error {} ", logger::TruncatedError(st.error().Text()));
        continue;
      }
      Append(c, s, child, r.Name, "CLUSTER_COMPUTE_RESOURCE", out, "Error getting childFolder path {}");
    } else if (child.Type == "HostSystem") {
      mo::HostSystem h;
      if (auto st = Read(c, s, child, {"name", "runtime"}, &h); !st) {
        c.log.Errorf("skipping host addition. Failed with error {} ", logger::TruncatedError(st.error().Text()));
        continue;
      }
      if (!Usable(h.Runtime)) {
        c.log.Infof("Skipping {} host as it is in disconnected state", logger::Truncated(h.Name));
        continue;
      }
      Append(c, s, child, h.Name, "HOST_SYSTEM", out, "Error getting childFolder path {}");
    } else if (child.Type == "Folder") {
      mo::Folder f;
      if (auto st = Read(c, s, child, {"name"}, &f); !st) {
        c.log.Errorf("skipping folder addition. Failed with error {} ", logger::TruncatedError(st.error().Text()));
        continue;
      }
      Append(c, s, child, f.Name, "FOLDER", out, "Error getting childFolder path {}");
    } else {
      c.log.Debug("unsupported childType for compute resource response");
    }
  }
  return out;
}

// The usable hosts, then the root pool's direct child pools.
std::vector<UpgradeDraftResourceInfo> HostsAndPools(Call& c, const Session& s, const std::vector<Ref>& hosts,
                                                    const std::optional<Ref>& rootPool, bool cluster) {
  std::vector<UpgradeDraftResourceInfo> out;
  for (const auto& ref : hosts) {
    mo::HostSystem h;
    if (auto st = Read(c, s, ref, {"name", "runtime"}, &h); !st) {
      if (cluster) {
        c.log.Errorf("Failed finding host of resource {}", logger::TruncatedError(st.error().Text()));
      } else {
        c.log.Error("Failed to fetch host");
      }
      continue;
    }
    if (!Usable(h.Runtime)) {
      c.log.Infof("Skipping {} host as it is in disconnected state", logger::Truncated(h.Name));
      continue;
    }
    Append(c, s, ref, h.Name, "HOST_SYSTEM", out, "Failed finding path of resource {}");
  }
  if (!rootPool) return out;
  mo::ResourcePool root;
  if (auto st = Read(c, s, *rootPool, {"resourcePool"}, &root); !st) {
    c.log.Error(cluster ? "Resource Pool Not found in Cluster." : "ResourcePool not found in compute resource");
    return out;
  }
  for (const auto& ref : root.ResourcePool) {
    mo::ResourcePool p;
    if (auto st = Read(c, s, ref, {"name"}, &p); !st) {
      c.log.Errorf("Could not fetch resourcepool {}", logger::TruncatedError(st.error().Text()));
      continue;
    }
    Append(c, s, ref, p.Name, "RESOURCE_POOL", out, "Error getting resourcePool path {}");
  }
  return out;
}

Result<std::vector<UpgradeDraftResourceInfo>> getResourceListFromParent(Call& c, const Session& s,
                                                                        const UpgradeDraftResourceMoRef& parent) {
  const std::string& t = parent.Type_.Text();
  if (t == "FOLDER") {
    mo::Folder f;
    if (auto st = Read(c, s, MakeRef("Folder", parent.Id), {"childEntity", "name"}, &f); !st) {
      c.log.Errorf("Error in fetching folder {}", logger::TruncatedError(st.error().Text()));
      return Fail(st.error());
    }
    return getComputeResourceFromFolder(c, s, f.ChildEntity);
  }
  if (t == "COMPUTE_RESOURCE") {
    mo::ComputeResource r;
    if (auto st = Read(c, s, MakeRef("ComputeResource", parent.Id), {"host", "resourcePool"}, &r); !st) {
      c.log.Errorf("Error in fetching compute resource {}", logger::TruncatedError(st.error().Text()));
      return Fail(st.error());
    }
    return HostsAndPools(c, s, r.Host, r.ResourcePool, false);
  }
  if (t == "CLUSTER_COMPUTE_RESOURCE") {
    mo::ClusterComputeResource r;
    if (auto st = Read(c, s, MakeRef("ClusterComputeResource", parent.Id), {"name", "host", "resourcePool"}, &r); !st) {
      c.log.Errorf("Error in fetching cluster {}", logger::TruncatedError(st.error().Text()));
      return Fail(st.error());
    }
    return HostsAndPools(c, s, r.Host, r.ResourcePool, true);
  }
  c.log.Error("ParentID provided is not of supported Type or doesn't have any child");
  return std::vector<UpgradeDraftResourceInfo>{};
}

// ---- networks and datastores

// The names of the networks, in order; an unreadable one is left out.
std::vector<std::string> Names(Call& c, const Session& s, const std::vector<Ref>& refs, std::string_view failure) {
  std::vector<std::string> out;
  for (const auto& ref : refs) {
    mo::Network n;
    if (auto st = Read(c, s, ref, {"name"}, &n); !st) {
      if (!failure.empty()) c.log.Error(fmt::format(fmt::runtime(failure), st.error().Text()));
      continue;
    }
    out.push_back(n.Name);
  }
  return out;
}

// The datacenters directly under the root folder.
Result<std::vector<Ref>> RootDatacenters(Call& c, const Session& s, std::string_view failure) {
  mo::Folder root;
  if (auto st = Read(c, s, s.API()->ServiceContent.RootFolder, {"childEntity", "name", "childType"}, &root); !st) {
    c.log.Error(fmt::format(fmt::runtime(failure), st.error().Text()));
    return Fail(st.error());
  }
  std::vector<Ref> out;
  for (const auto& child : root.ChildEntity)
    if (child.Type == "Datacenter") out.push_back(child);
  return out;
}

// The list of the pool's owner when it is a compute resource or a
// cluster; none for another owner. A failed read of the list is logged
// with the owner kind's own text.
Result<std::vector<Ref>> OwnerList(Call& c, const Session& s, const std::string& pool, const std::string& prop,
                                   std::string_view ownerFailure, std::string_view clusterListFailure,
                                   std::string_view computeListFailure) {
  mo::ResourcePool p;
  if (auto st = Read(c, s, MakeRef("ResourcePool", pool), {"owner"}, &p); !st) {
    c.log.Error(fmt::format(fmt::runtime(ownerFailure), st.error().Text()));
    return Fail(st.error());
  }
  if (p.Owner.Type != "ClusterComputeResource" && p.Owner.Type != "ComputeResource") return std::vector<Ref>{};
  mo::ComputeResource owner;
  if (auto st = Read(c, s, p.Owner, {prop}, &owner); !st) {
    const bool cluster = p.Owner.Type == "ClusterComputeResource";
    c.log.Error(fmt::format(fmt::runtime(cluster ? clusterListFailure : computeListFailure), st.error().Text()));
    return Fail(st.error());
  }
  return prop == "network" ? owner.Network : owner.Datastore;
}

const std::vector<std::string_view> kDatastoreTypes = {"NFS", "NFS41", "CIFS", "DZNQ", "ZOLT", "QUALL", "PIRN", "PMEM"};

void appendDataStore(Call& c, const kalto::types::DatastoreSummary& sum, const std::string& name, bool thin,
                     std::vector<UpgradeDraftDatastoreInfo>& out) {
  if (!sum.Accessible) {
    c.log.Infof("Skipping {} datastore as it is in disconnected state", logger::Truncated(name));
    return;
  }
  const std::string type = Upper(sum.Type);
  if (std::ranges::find(kDatastoreTypes, type) == kDatastoreTypes.end()) {
    c.log.Info("Invalid Datastore Type. Skipping append of obj");
    return;
  }
  std::int64_t used = 0;
  if (__builtin_sub_overflow(sum.Capacity, sum.FreeSpace, &used)) used = 0;
  out.push_back({.Name = name,
                 .Type_ = UpgradeDraftDatastoreTypeEnum{type},
                 .Accessible = true,
                 .FreeSpace = getDataSize(sum.FreeSpace),
                 .Capacity = getDataSize(sum.Capacity),
                 .Provisioned = getDataSize(used),
                 .MultipleHostAccess = sum.MultipleHostAccess.value_or(false),
                 .ThinProvisioningSupported = thin});
}

void AppendDatastores(Call& c, const Session& s, const std::vector<Ref>& refs, std::string_view failure,
                      std::vector<UpgradeDraftDatastoreInfo>& out) {
  auto pc = kalto::property::DefaultCollector(s.API());
  for (const auto& ref : refs) {
    std::vector<kalto::types::ObjectContent> raw;
    auto st = pc->Retrieve(c.ctx, std::vector<Ref>{ref}, {"summary", "capability.perFileThinProvisioningSupported", "name"},
                           &raw);
    if (!st || raw.empty()) {
      c.log.Error(fmt::format(fmt::runtime(failure), st ? std::string("no content") : st.error().Text()));
      continue;
    }
    const kalto::types::DatastoreSummary* sum = nullptr;
    std::string name;
    bool thin = false;
    for (const auto& p : raw.front().PropSet) {
      if (p.Name == "summary") sum = p.Val.As<kalto::types::DatastoreSummary>();
      if (const auto* n = p.Val.As<std::string>(); n && p.Name == "name") name = *n;
      if (const auto* b = p.Val.As<bool>(); b && p.Name == "capability.perFileThinProvisioningSupported") thin = *b;
    }
    if (sum == nullptr) {
      c.log.Error(fmt::format(fmt::runtime(failure), "no summary"));
      continue;
    }
    appendDataStore(c, *sum, name, thin, out);
  }
}

// ---- deployment sizes

Result<UpgradeDraftDeploymentSizeDetails> getCurrentDeployment(const BrowseDeps& d, Call& c) {
  auto src = d.access.sourceSize(c.ctx);
  if (!src) {
    c.log.Errorf("Not able to determine source container deployment size. Failed with err: {}",
                 logger::TruncatedError(src.error().Text()));
    return Fail(ErrFor(kSizeFetch, c.ec));
  }
  auto draft = d.fetchDraft(c.ec);
  if (!draft) {
    c.log.Errorf("Error building target container connection spec: {}", logger::TruncatedError(draft.error().Text()));
    return Fail(ErrFor(kFetchFailed, c.ec));
  }
  Session s = d.access.Open(c.ctx, TargetContainerConnection(c.ctx, *draft));
  if (!s) {
    c.log.Errorf("Error connecting to container {}", logger::TruncatedError(s.Err().Text()));
    return Fail(c.Err(kGeneral));
  }
  auto finder = kalto::find::NewFinder(s.API(), true);
  auto dcs = finder.DatacenterList(c.ctx, "*");
  if (!dcs) {
    c.log.Errorf("Error fetching DC: {}", logger::TruncatedError(dcs.error().Text()));
    return Fail(c.Err(kGeneral));
  }
  UpgradeDraftDeploymentSizeDetails out{.Cpu = src->CPU, .Memory = src->Memory, .Storage = src->TotalDiskSpace};
  for (auto& dc : *dcs) {
    const std::string dcName = dc.InventoryPath();
    finder.SetDatacenter(dc);
    auto hosts = finder.HostSystemList(c.ctx, "*");
    if (hosts) {
      out.HostCount += static_cast<std::int64_t>(hosts->size());
    } else {
      c.log.Warnf("Failed getting the list of hosts from the datacenter {} with error: {}", dcName,
                  hosts.error().Text());
    }
    auto vms = finder.VirtualMachineList(c.ctx, "*");
    if (vms) {
      out.VmCount += static_cast<std::int64_t>(vms->size());
    } else {
      c.log.Warnf("Failed getting the list of VMs from datacenter: {} with error: {}",
                  logger::Truncated(dcName), logger::TruncatedError(vms.error().Text()));
    }
  }
  c.log.Infof("Source container storage info : cpu {} memory {} storage {} hosts {} vms {}", out.Cpu, out.Memory,
              out.Storage, out.HostCount, out.VmCount);
  return out;
}

// ---- the source's own configuration

Result<std::pair<std::string, std::string>> getInventoryIDAndType(Call& c, const Session& s,
                                                                  const std::vector<std::string>& parts) {
  kalto::object::SearchIndex si(s.API());
  std::string prefix, ids, types;
  for (size_t i = 1; i < parts.size(); ++i) {
    prefix += "/" + parts[i];
    auto found = si.FindByInventoryPath(c.ctx, prefix);
    if (!found) {
      c.log.Errorf("Error in getting Folder path moref {}", logger::TruncatedError(found.error().Text()));
      return Fail(found.error());
    }
    if (!*found) {
      c.log.Errorf("No object at the inventory path {}", logger::Truncated(prefix));
      return Fail("no object at the inventory path " + prefix);
    }
    ids += "/" + (*found)->Reference().Value;
    types += "/" + (*found)->Reference().Type;
  }
  return std::pair{ids, types};
}

Result<UpgradeDraftInventoryResourceInfo> Section(Call& c, const Session& s, const std::string& path) {
  auto parts = Split(path, '/');
  auto walk = getInventoryIDAndType(c, s, parts);
  if (!walk) return Fail(walk.error());
  UpgradeDraftInventoryResourceInfo out;
  out.Path = path;
  out.Id = parts.back();
  out.PathMoid = walk->first;
  out.PathType = walk->second;
  return out;
}

Result<UpgradeDraftInventoryResourceInfo> getSourceKRFolder(Call& c, krlib::VMClient& vc, const Session& s,
                                                            const kalto::object::VirtualMachine& vm) {
  auto path = vc.GetVMFolderPath(c.ctx, vm.Reference());
  if (!path) return Fail(path.error());
  return Section(c, s, *path);
}

Result<UpgradeDraftInventoryResourceInfo> getSourceResources(Call& c, krlib::VMClient& vc, const Session& s,
                                                             const kalto::object::VirtualMachine& vm) {
  auto p = vc.GetPlacementPath(c.ctx, vm);
  if (!p) return Fail(p.error());
  std::string path;
  if (!p->ResourcePoolPath.empty()) {
    c.log.Infof("ResourcePool Path {} ", logger::Truncated(p->ResourcePoolPath));
    path = p->ResourcePoolPath;
  } else if (!p->ClusterPath.empty()) {
    c.log.Infof("ClusterPath Path {} ", logger::Truncated(p->ClusterPath));
    path = p->ClusterPath;
  } else if (!p->HostPath.empty()) {
    c.log.Infof("HostPath Path {} ", logger::Truncated(p->HostPath));
    path = p->HostPath;
  } else {
    return Fail("the VM's placement has no path");
  }
  return Section(c, s, path);
}

dep::common::ApplianceDeployment SameAppliance(const UpgradeDraftSourceDeploymentConfig& cfg) {
  dep::common::ApplianceDeployment a;
  a.NetworkSettings.emplace().Mode = cfg.Network.Type_;
  a.Size = cfg.ApplianceSize;
  a.DiskSize = cfg.StorageSize;
  a.ThinDiskMode = true;
  return a;
}

UpgradeDraftUpdateSpec convertSameConfigToSpecParam(Call& c, bool kr, const UpgradeDraftSourceDeploymentConfig& cfg,
                                                    const UpgradeDraftInfo& draft) {
  UpgradeDraftUpdateSpec p;
  p.Version = draft.Version;
  p.TargetVersion = draft.TargetVersion;
  p.DeploymentLocationConfig = UpgradeDraftDeploymentConfigEnum{"SAME"};
  p.VmFolderPathMoid = cfg.Folder.PathMoid;
  p.VmFolderPathMoidType = cfg.Folder.PathType;
  p.ResourcePathMoid = cfg.Resource.PathMoid;
  p.ResourcePathMoidType = cfg.Resource.PathType;
  auto& adc = p.ApplianceDeploymentConfig.emplace();
  const auto& sc = draft.ApplianceDeploymentConfig.SourceContainer;
  auto& loc = adc.Location.emplace();
  if (kr) {
    const std::string kind = Last(cfg.Resource.PathType.value_or(""));
    c.log.Infof("Same config resource type is {} ", logger::Truncated(kind));
    dep::common::KrPlacementConfig kp;
    if (kind == "ResourcePool") {
      kp.ResourcePoolPath = cfg.Resource.Path;
    } else if (kind == "HostSystem") {
      kp.HostPath = cfg.Resource.Path;
    } else {
      kp.ClusterPath = cfg.Resource.Path;
    }
    kp.VmFolderPath = cfg.Folder.Path;
    kp.DatastoreName = cfg.DataStore.Id;
    kp.NetworkName = cfg.Network.Id;
    auto& k = loc.Korvane.emplace();
    k.Connection = sc;
    k.PlacementConfig = std::move(kp);
  } else {
    auto& n = loc.Nodr.emplace();
    if (sc) n.Connection = *sc;
    n.PlacementConfig.DatastoreName = cfg.DataStore.Id.value_or("");
    n.PlacementConfig.NetworkName = cfg.Network.Id;
    n.PlacementConfig.ResourcePoolPath = cfg.Resource.Path;
  }
  adc.Appliance = SameAppliance(cfg);
  if (sc) {
    c.log.Info("Assigning SourceContainer to spec param");
    adc.SourceContainer = sc;
  }
  return p;
}

Status validateSameConfig(const BrowseDeps& d, Call& c, bool kr, UpgradeDraftSourceDeploymentConfig& cfg,
                          const UpgradeDraftInfo& draft) {
  c.log.Info("Validating Same config");
  if (!d.driver) return Fail("the draft validation driver is not available");
  auto patch = convertSameConfigToSpecParam(c, kr, cfg, draft);
  DriverOutcome out = d.driver->ValidateDraftPayload(c.ec, patch, draft);
  if (out.error) {
    c.log.Error("validation failed for same config");
    return Fail(*out.error);
  }
  const auto& r = out.result;
  if (r.Resource) {
    c.log.Info("Same config resource validation failed");
    cfg.Resource.Notifications = r.Resource->Notifications;
  }
  if (r.Appliance) {
    c.log.Info("Same config appliance validation failed");
    appendNotifications(c.ctx, r.Appliance->Notifications, cfg.Notifications);
  }
  if (r.Network) {
    c.log.Info("Same config network validation failed");
    cfg.Network.Notifications = r.Network->Notifications;
  }
  if (r.DataStore) {
    c.log.Info("Same config datastore validation failed");
    cfg.DataStore.Notifications = r.DataStore->Notifications;
  }
  if (r.DeploymentSize) {
    c.log.Info("Same config DeploymentSize validation failed");
    appendNotifications(c.ctx, r.DeploymentSize->Notifications, cfg.Notifications);
  }
  c.log.Info("Same config validation finished");
  return Ok();
}

void AddError(Notifications& to, const Notification& n) {
  if (!to.Errors) to.Errors.emplace();
  to.Errors->push_back(n);
}

}  // namespace browse_impl

using namespace std::string_view_literals;

Result<UpgradeDraftFolder> FetchFolder(const BrowseDeps& d, const std::optional<UpgradeDraftFolderMoRef>& parent,
                                       ExecutionContext& ec) {
  using namespace browse_impl;
  Call c(d, ec);
  c.log.Info("Fetching the Folder from target container");
  std::optional<Error> err;
  auto s = Target(d, c, err);
  if (!s) return Fail(*err);
  std::vector<Ref> children;
  if (parent) {
    const std::string& t = parent->Type_.Text();
    if (t == "DATACENTER") {
      mo::Datacenter dc;
      if (auto st = Read(c, *s, MakeRef("Datacenter", parent->Id), {"vmFolder", "name"}, &dc); !st) {
        c.log.Errorf("Failed fetching parent Datacenter with error {}", logger::TruncatedError(st.error().Text()));
        return Fail(c.Err(kGeneral));
      }
      mo::Folder f;
      if (auto st = Read(c, *s, dc.VmFolder, {"childEntity", "name", "childType"}, &f); !st) {
        c.log.Errorf("Failed fetching parent Datacenter's vms with error {}",
                     logger::TruncatedError(st.error().Text()));
        return Fail(c.Err(kGeneral));
      }
      children = std::move(f.ChildEntity);
    } else if (t == "FOLDER") {
      mo::Folder f;
      if (auto st = Read(c, *s, MakeRef("Folder", parent->Id), {"childEntity", "name", "childType"}, &f); !st) {
        c.log.Errorf("Error in fetching folder {}", logger::TruncatedError(st.error().Text()));
        return Fail(c.Err(kGeneral));
      }
      children = std::move(f.ChildEntity);
    }
  } else {
    mo::Folder root;
    if (auto st = Read(c, *s, s->API()->ServiceContent.RootFolder, {"childEntity", "name", "childType"}, &root); !st) {
      c.log.Errorf("Error in finding RootFolder children {}", logger::TruncatedError(st.error().Text()));
      return Fail(c.Err(kGeneral));
    }
    children = std::move(root.ChildEntity);
  }
  UpgradeDraftFolder out;
  out.Folders = getUpgradeFolders(c, *s, children);
  auto draft = d.fetchDraft(ec);
  if (!draft) {
    c.log.Errorf("Fetching Draft failed : {}", logger::TruncatedError(draft.error().Text()));
    return Fail(draft.error());
  }
  if (draft->VmFolderPathMoid) {
    const auto* kp = ServerPlacement(*draft);
    out.PreviousSelection = UpgradeDraftFolderSelection{
        .VmFolderPath = kp ? kp->VmFolderPath.value_or("") : "",
        .VmFolderPathMoid = *draft->VmFolderPathMoid,
        .VmFolderPathMoidType = draft->VmFolderPathMoidType.value_or("")};
  }
  return out;
}

Result<UpgradeDraftResource> FetchResources(const BrowseDeps& d, const std::optional<UpgradeDraftResourceMoRef>& parent,
                                            ExecutionContext& ec) {
  using namespace browse_impl;
  Call c(d, ec);
  c.log.Info("Fetching the Compute Resource from target container");
  auto draft = d.fetchDraft(ec);
  if (!draft) {
    c.log.Errorf("Fetching Draft failed : {}", logger::TruncatedError(draft.error().Text()));
    return Fail(draft.error());
  }
  std::optional<Error> err;
  auto s = Target(d, c, err);
  if (!s) return Fail(*err);
  // The datacenter of the chosen folder; without a folder there is none.
  if (!draft->VmFolderPathMoid || draft->VmFolderPathMoid->empty()) {
    c.log.Error("No folder is chosen in the draft: the compute resources have no datacenter");
    return Fail(ErrFor(kIncorrectFolder, ec));
  }
  const std::string typeEl = Last(draft->VmFolderPathMoidType.value_or(""));
  const std::string value = Last(*draft->VmFolderPathMoid);
  // The wizard writes "FOLDER", the source configuration the type name.
  const std::string refType = Upper(typeEl) == "FOLDER" ? "Folder" : "Datacenter";
  c.log.Infof("Folder reference created by {} and {}", logger::Truncated(typeEl), logger::Truncated(value));
  auto dc = d.datacenters->Get(c.ctx, s->API(), MakeRef(refType, value));
  if (!dc) {
    c.log.Errorf("Unable to find the datacenter with error {}", logger::TruncatedError(dc.error().Text()));
    return Fail(c.Err(kInventoryFetch));
  }
  mo::Datacenter dcRec;
  if (auto st = Read(c, *s, dc->Reference(), {"name"}, &dcRec); !st) {
    c.log.Errorf("Error fetching root of DC {}", logger::TruncatedError(st.error().Text()));
    return Fail(c.Err(kIncorrectFolder));
  }
  UpgradeDraftResource out;
  auto& sel = out.PreviousSelection.emplace();
  sel.ResourcePath = std::string(kDatacenterMarker) + dcRec.Name + std::string(kDatacenterMarker);
  if (draft->ResourcePathMoid) {
    if (const auto* kp = ServerPlacement(*draft)) {
      if (kp->HostPath) {
        sel.ResourcePath += *kp->HostPath;
      } else if (kp->ResourcePoolPath) {
        sel.ResourcePath += *kp->ResourcePoolPath;
      } else if (kp->ClusterPath) {
        sel.ResourcePath += *kp->ClusterPath;
      }
    }
    sel.ResourcePathMoid = *draft->ResourcePathMoid;
    sel.ResourcePathMoidType = draft->ResourcePathMoidType.value_or("");
  }
  if (parent) {
    auto list = getResourceListFromParent(c, *s, *parent);
    if (!list) return Fail(c.Err(kInventoryFetch));
    out.Resources = std::move(*list);
    return out;
  }
  mo::Datacenter withHosts;
  if (auto st = Read(c, *s, dc->Reference(), {"hostFolder"}, &withHosts); !st) {
    c.log.Errorf("Error fetching host of DC {}", logger::TruncatedError(st.error().Text()));
    return Fail(c.Err(kInventoryFetch));
  }
  mo::Folder hostFolder;
  if (auto st = Read(c, *s, withHosts.HostFolder, {"childEntity"}, &hostFolder); !st) {
    c.log.Errorf("Error in getting child Entity {}", logger::TruncatedError(st.error().Text()));
    return Fail(c.Err(kInventoryFetch));
  }
  out.Resources = getComputeResourceFromFolder(c, *s, hostFolder.ChildEntity);
  return out;
}

Result<UpgradeDraftNetworkInfo> FetchNetworks(const BrowseDeps& d, ExecutionContext& ec) {
  using namespace browse_impl;
  Call c(d, ec);
  c.log.Info("Fetching the Network from target container");
  auto draft = d.fetchDraft(ec);
  if (!draft) {
    c.log.Errorf("Fetching Draft failed : {}", logger::TruncatedError(draft.error().Text()));
    return Fail(draft.error());
  }
  UpgradeDraftNetworkInfo out;
  const auto& ns = draft->ApplianceDeploymentConfig.Appliance.NetworkSettings;
  if (ns && ns->Hostname) out.PreviousSelection = *ns;
  std::optional<Error> err;
  auto s = Target(d, c, err);
  if (!s) return Fail(*err);
  auto fail = [&](std::string_view text, const Error& e) {
    c.log.Error(fmt::format(fmt::runtime(text), e.Text()));
    return c.Err(kNetworkFetch);
  };
  if (draft->VmFolderPathMoid && !draft->VmFolderPathMoid->empty()) {
    const auto* kp = ServerPlacement(*draft);
    // No compute resource chosen yet: nothing to list.
    if (!kp || !draft->ResourcePathMoid) return out;
    const std::string id = Last(*draft->ResourcePathMoid);
    if (kp->HostPath) {
      mo::HostSystem h;
      if (auto st = Read(c, *s, MakeRef("HostSystem", id), {"network"}, &h); !st) {
        return Fail(fail("Error in getting network from hostpath {}", st.error()));
      }
      out.Networks = Names(c, *s, h.Network, "Error in getting network from hostpath network children {}");
    } else if (kp->ResourcePoolPath) {
      auto list = OwnerList(c, *s, id, "network", "Failed to fetch Resource owner with error {}",
                            "Failed to fetch Network with error {}",
                            "Failed to fetch ComputeResource Network with error {}");
      if (!list) return Fail(c.Err(kNetworkFetch));
      out.Networks = Names(c, *s, *list, "Skipping network addition. Failed to fetch with error {}");
    } else if (kp->ClusterPath) {
      mo::ClusterComputeResource cl;
      if (auto st = Read(c, *s, MakeRef("ClusterComputeResource", id), {"network"}, &cl); !st) {
        return Fail(fail("Failed to fetch Cluster Network with error {}", st.error()));
      }
      out.Networks = Names(c, *s, cl.Network, "");
    }
    return out;
  }
  auto dcs = RootDatacenters(c, *s, "Error fetching property {}");
  if (!dcs) return Fail(c.Err(kNetworkFetch));
  for (const auto& ref : *dcs) {
    mo::Datacenter dc;
    if (auto st = Read(c, *s, ref, {"network"}, &dc); !st) return Fail(fail("Error fetching property {}", st.error()));
    auto names = Names(c, *s, dc.Network, "Skipping network append. Fetch failed with err {}");
    out.Networks.insert(out.Networks.end(), names.begin(), names.end());
  }
  return out;
}

Result<UpgradeDraftDatastore> FetchDatastores(const BrowseDeps& d, ExecutionContext& ec) {
  using namespace browse_impl;
  Call c(d, ec);
  c.log.Info("Fetching the Datastore from target container");
  auto draft = d.fetchDraft(ec);
  if (!draft) {
    c.log.Errorf("Fetching Draft failed : {}", logger::TruncatedError(draft.error().Text()));
    return Fail(draft.error());
  }
  std::optional<Error> err;
  auto s = Target(d, c, err);
  if (!s) return Fail(*err);
  const bool thin = draft->ApplianceDeploymentConfig.Appliance.ThinDiskMode.value_or(false);
  UpgradeDraftDatastore out;
  auto fail = [&](std::string_view text, const Error& e) {
    c.log.Error(fmt::format(fmt::runtime(text), e.Text()));
    return c.Err(kInventoryFetch);
  };
  auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (draft->VmFolderPathMoid && !draft->VmFolderPathMoid->empty()) {
    const auto* kp = ServerPlacement(*draft);
    if (!kp) return out;
    if (set(kp->DatastoreName)) out.PreviousSelection = UpgradeDraftSelectedDatastore{.Name = *kp->DatastoreName, .ThinDiskMode = thin};
    if (!draft->ResourcePathMoid) return out;
    const std::string id = Last(*draft->ResourcePathMoid);
    std::vector<Ref> refs;
    if (set(kp->HostPath)) {
      mo::HostSystem h;
      if (auto st = Read(c, *s, MakeRef("HostSystem", id), {"datastore"}, &h); !st) {
        return Fail(fail("Error collecting property {}", st.error()));
      }
      AppendDatastores(c, *s, h.Datastore, "Error in getting datastore info skipping with err {} ", out.Datastore);
    } else if (set(kp->ResourcePoolPath)) {
      auto list = OwnerList(c, *s, id, "datastore", "Error collecting property {}", "Error collecting property {}",
                            "Error collecting property {}");
      if (!list) return Fail(c.Err(kInventoryFetch));
      AppendDatastores(c, *s, *list, "Error collecting property {}", out.Datastore);
    } else if (set(kp->ClusterPath)) {
      mo::ClusterComputeResource cl;
      if (auto st = Read(c, *s, MakeRef("ClusterComputeResource", id), {"datastore"}, &cl); !st) {
        return Fail(fail("Failed to fetch inventory through property collector with error {}", st.error()));
      }
      AppendDatastores(c, *s, cl.Datastore, "Error collecting property {}", out.Datastore);
    }
    return out;
  }
  auto dcs = RootDatacenters(c, *s, "Failed fetching NODR root folder with error {}");
  if (!dcs) return Fail(c.Err(kInventoryFetch));
  for (const auto& ref : *dcs) {
    mo::Datacenter dc;
    if (auto st = Read(c, *s, ref, {"datastore"}, &dc); !st) {
      return Fail(fail("Failed fetching the datastores of the NODR datacenter with error {}", st.error()));
    }
    AppendDatastores(c, *s, dc.Datastore, "Error collecting property {}", out.Datastore);
  }
  const auto& loc = draft->ApplianceDeploymentConfig.Location;
  if (loc && loc->Nodr && !loc->Nodr->PlacementConfig.DatastoreName.empty()) {
    out.PreviousSelection = UpgradeDraftSelectedDatastore{.Name = loc->Nodr->PlacementConfig.DatastoreName, .ThinDiskMode = thin};
  }
  return out;
}

Result<UpgradeDraftDeploymentSizeSummary> FetchSizes(const BrowseDeps& d, ExecutionContext& ec) {
  using namespace browse_impl;
  Call c(d, ec);
  c.log.Info("Fetching the deployment Size");
  c.log.Infof("The layout json file path is {}", logger::Truncated(d.layoutFile));
  auto text = d.readFile(d.layoutFile);
  Result<std::vector<component::deployment::config::VMResource>> layout =
      text ? component::deployment::config::LayoutFromJSON(*text)
           : Result<std::vector<component::deployment::config::VMResource>>(Fail(text.error()));
  if (!layout) {
    c.log.Errorf("Couldn't read layout file. File read failed with error {}",
                 logger::TruncatedError(layout.error().Text()));
    c.log.Errorf("Failed to fetch the deployment size {}", logger::TruncatedError(layout.error().Text()));
    return Fail(ErrFor(kSizeFetch, ec));
  }
  UpgradeDraftDeploymentSizeSummary out;
  auto source = getCurrentDeployment(d, c);
  if (source) {
    out.SourceSize = *source;
  } else {
    c.log.Warnf("Failed to fetch the Source Container deployment size {}",
                logger::TruncatedError(source.error().Text()));
  }
  out.AvailableSizes = parseDeploymentSizeSummary(c.ctx, *layout);
  auto draft = d.fetchDraft(ec);
  if (!draft) {
    c.log.Errorf("Failed to fetch the Draft Info {}", logger::TruncatedError(draft.error().Text()));
    return Fail(draft.error());
  }
  const auto& a = draft->ApplianceDeploymentConfig.Appliance;
  if (a.Size) {
    // A size stored without a storage size is the regular one.
    out.PreviousSelection = UpgradeDraftSelectedDeploymentSize{
        .ApplianceSize = *a.Size, .StorageSize = a.DiskSize.value_or(dep::common::StorageSizeEnum{"REGULAR"})};
  }
  return out;
}

Result<UpgradeDraftSourceDeploymentConfig> FetchSourceConfig(const BrowseDeps& d, ExecutionContext& ec) {
  using namespace browse_impl;
  Call c(d, ec);
  c.log.Info("Fetching draft for previous selection");
  Notification failure;
  failure.Id = std::string(kSameConfigError);
  failure.Message = localization::NewMessageWithCtx(ec, kSameConfigError, {});
  failure.Resolution = localization::NewMessageWithCtx(ec, kSameConfigErrorResolution, {});
  auto draft = d.fetchDraft(ec);
  if (!draft) {
    c.log.Errorf("Fetching Draft failed : {}", logger::TruncatedError(draft.error().Text()));
    return Fail(draft.error());
  }
  UpgradeDraftSourceDeploymentConfig out;
  if (draft->DeploymentLocationConfig) {
    out.PreviousSelection = UpgradeDraftSelectedDeploymentConfig{.Config = *draft->DeploymentLocationConfig};
  }
  Session s = d.access.Open(c.ctx, ConvertConnection(c.ctx, draft->ApplianceDeploymentConfig.SourceContainer));
  if (!s) {
    c.log.Errorf("Failed to connect to source container with error:{}", logger::TruncatedError(s.Err().Text()));
    return Fail(ErrFor(kConnectionError, ec));
  }
  auto vm = d.access.findVM(c.ctx, s.API());
  if (!vm || !*vm) {
    if (!vm) {
      c.log.Errorf("Failed to fetch vm with error {}", logger::TruncatedError(vm.error().Text()));
    } else {
      c.log.Error("Could not find Korvane VM in inventory");
    }
    AddError(out.Notifications, failure);
    return out;
  }
  auto vc = d.access.vmClient(s.API());
  const bool kr = s.API()->ServiceContent.About.Name == kKorvaneProduct;
  if (kr) {
    c.log.Info("Target Container is a KR");
    auto folder = getSourceKRFolder(c, *vc, s, **vm);
    if (!folder) {
      c.log.Errorf("Error in fetching the folder of the source: {}", logger::TruncatedError(folder.error().Text()));
      AddError(out.Folder.Notifications, failure);
      return out;
    }
    out.Folder = std::move(*folder);
    auto resource = getSourceResources(c, *vc, s, **vm);
    if (!resource) {
      c.log.Errorf("Error in fetching the resource of the source: {}", logger::TruncatedError(resource.error().Text()));
      AddError(out.Resource.Notifications, failure);
      return out;
    }
    out.Resource = std::move(*resource);
  }
  auto ds = vc->GetDatastoreInfo(c.ctx, **vm);
  if (!ds) {
    c.log.Errorf("Error in fetching the datastore of the source: {}", logger::TruncatedError(ds.error().Text()));
    AddError(out.DataStore.Notifications, failure);
    return out;
  }
  if (!ds->DatastoreName.empty()) out.DataStore.Id = ds->DatastoreName;
  auto net = d.access.getNetwork(c.ctx, **vm, s.API());
  if (!net) {
    c.log.Errorf("Error in fetching network of source container: {}", logger::TruncatedError(net.error().Text()));
    AddError(out.Network.Notifications, failure);
    return out;
  }
  out.Network.Id = net->Name;
  auto name = d.access.vmName(c.ctx, s.Client(), **vm);
  if (!name) {
    c.log.Errorf("Error retrieving vm appliance name {} ", logger::TruncatedError(name.error().Text()));
    AddError(out.Notifications, failure);
    return out;
  }
  out.Appliance = *name;
  auto size = GetSourceApplianceDeploymentSize(c.ctx, d.access);
  if (!size) {
    c.log.Errorf("Error occurred while fetching the size value to be set. {}",
                 logger::TruncatedError(size.error().Text()));
    AddError(out.Notifications, failure);
    return out;
  }
  out.ApplianceSize = dep::common::ApplianceSizeEnum{size->first};
  out.StorageSize = dep::common::StorageSizeEnum{size->second};
  if (auto st = validateSameConfig(d, c, kr, out, *draft); !st) {
    c.log.Errorf("Failed to run validation for same config with error {}", logger::TruncatedError(st.error().Text()));
    return Fail(ErrFor(kSameConfigValidation, ec));
  }
  if (!net->Mode.empty()) {
    c.log.Infof("Source network mode is {}", logger::Truncated(net->Mode));
    out.Network.Type_ = dep::common::NetworkNetworkModeEnum{net->Mode};
  } else {
    c.log.Info("Defaulting source network mode to DHCP");
    out.Network.Type_ = dep::common::NetworkNetworkModeEnum{"DHCP"};
  }
  c.log.Info("Finished fetching same config with validations");
  return out;
}

std::string getDataSize(std::int64_t n) {
  constexpr double kKB = 1024.0;
  struct Unit {
    double size;
    const char* name;
  } units[] = {{kKB * kKB * kKB * kKB, " TB"}, {kKB * kKB * kKB, " GB"}, {kKB * kKB, " MB"}, {kKB, " KB"}};
  for (const auto& u : units) {
    if (static_cast<double>(n) > u.size) {
      const double q = std::round(static_cast<double>(n) / u.size * 100.0) / 100.0;
      // Fixed notation: the shortest text that reads back as the value,
      // never in exponent form.
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, q, std::chars_format::fixed);
      return std::string(buf, ec == std::errc() ? end : buf) + u.name;
    }
  }
  return std::to_string(n);
}

AvailableSizes parseDeploymentSizeSummary(const Context& ctx,
                                          const std::vector<component::deployment::config::VMResource>& layout) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Parsing Deployment Size summary");
  static const std::vector<std::string_view> kSizes = {"TINY", "SMALL", "MEDIUM", "LARGE", "XLARGE"};
  AvailableSizes out;
  for (const auto& e : layout) {
    auto parts = browse_impl::Split(e.TypeName, '-');
    log.Infof("keys is {}", fmt::join(parts, " "));
    const std::string size = Upper(parts[0]);
    if (std::ranges::find(kSizes, size) == kSizes.end()) {
      log.Errorf("error in getting appliance size enum {}", "Unsupported type");
      continue;
    }
    const std::string variant = parts.size() > 1 ? Upper(parts[1]) : "REGULAR";
    std::string storage;
    if (variant == "REGULAR") storage = "REGULAR";
    if (variant == "LSTORAGE") storage = "LARGE";
    if (variant == "XLSTORAGE") storage = "XLARGE";
    if (storage.empty()) {
      log.Errorf("Error in getting Storage Size enum {}", "Unsupported type");
      continue;
    }
    std::string disk = e.RequiredDiskSpace;
    for (size_t at; (at = disk.find("GB")) != std::string::npos;) disk.erase(at, 2);
    std::int64_t gb = 0;
    auto [p, ec] = std::from_chars(disk.data(), disk.data() + disk.size(), gb);
    if (disk.empty() || ec != std::errc() || p != disk.data() + disk.size()) {
      log.Errorf("Error in converting storage to long {}", logger::Truncated(e.RequiredDiskSpace));
      continue;
    }
    auto& inner = out[dep::common::ApplianceSizeEnum{size}];
    const dep::common::StorageSizeEnum key{storage};
    if (inner.contains(key)) {
      log.Warnf("The layout's entry {} repeats the size {} {}: the first one stays",
                logger::Truncated(e.TypeName), size, logger::Truncated(storage));
      continue;
    }
    inner[key] = UpgradeDraftDeploymentSizeDetails{
        .Cpu = e.CPU, .Memory = e.Memory, .Storage = gb, .HostCount = e.HostCount, .VmCount = e.VMCount};
  }
  return out;
}

}  // namespace zelc::upgrade::draft

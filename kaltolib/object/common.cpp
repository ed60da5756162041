#include "kaltolib/object/common.h"

#include <fmt/format.h>

#include <map>

#include "kaltolib/list/list.h"
#include "kaltolib/property/property.h"
#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::object {

using Ref = types::ManagedObjectReference;

std::string Common::Name() const {
  if (path_.empty()) return "";
  size_t end = path_.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::string_view p(path_.data(), end + 1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

zelc::Status Common::Properties(const zelc::Context& ctx, const Ref& ref, const std::vector<std::string>& paths,
                                const xml::Type* dstType, void* dst) const {
  return property::DefaultCollector(c_)->Retrieve(ctx, std::vector<Ref>{ref}, paths, dstType, dst);
}

zelc::Result<std::shared_ptr<Common>> ResourcePool::Owner(const zelc::Context& ctx) const {
  mo::ResourcePool rp;
  if (auto st = Properties(ctx, Reference(), {"owner"}, &rp); !st) return zelc::Fail(st.error());
  return NewReference(Client(), rp.Owner);
}

zelc::Result<object::ResourcePool> HostSystem::ResourcePool(const zelc::Context& ctx) const {
  mo::HostSystem h;
  if (auto st = Properties(ctx, Reference(), {"parent"}, &h); !st) return zelc::Fail(st.error());
  if (!h.Parent) return zelc::Fail("host has no parent");
  if (h.Parent->Type != "ComputeResource" && h.Parent->Type != "ClusterComputeResource") {
    return zelc::Fail(fmt::format("unknown host parent type: {}", h.Parent->Type));
  }
  return ComputeResource(Client(), *h.Parent).ResourcePool(ctx);
}

zelc::Result<std::vector<HostSystem>> Datastore::AttachedHosts(const zelc::Context& ctx) const {
  mo::Datastore ds;
  if (auto st = Properties(ctx, Reference(), {"host"}, &ds); !st) return zelc::Fail(st.error());
  std::map<std::string, types::HostMountInfo> mounts;  // by reference value; a later duplicate wins
  std::vector<Ref> refs;
  for (auto& m : ds.Host) {
    if (!mounts.contains(m.Key.Value)) refs.push_back(m.Key);
    mounts[m.Key.Value] = m.MountInfo;
  }
  std::vector<mo::HostSystem> hosts;
  auto st = property::DefaultCollector(Client())->Retrieve(
      ctx, refs, {"runtime.connectionState", "runtime.powerState"}, &hosts);
  if (!st) return zelc::Fail(st.error());
  std::vector<HostSystem> out;
  for (const auto& h : hosts) {
    auto it = mounts.find(h.Self.Value);
    if (it == mounts.end()) continue;
    const types::HostMountInfo& mi = it->second;
    if (h.Runtime.ConnectionState == "connected" && h.Runtime.PowerState == "poweredOn" && mi.Mounted.value_or(false) &&
        mi.Accessible.value_or(false) && mi.AccessMode == "readWrite") {
      out.emplace_back(Client(), h.Self);
    }
  }
  return out;
}

zelc::Result<std::vector<HostSystem>> ComputeResource::Hosts(const zelc::Context& ctx) const {
  mo::ComputeResource cr;
  if (auto st = Properties(ctx, Reference(), {"host"}, &cr); !st) return zelc::Fail(st.error());
  std::vector<HostSystem> out;
  if (cr.Host.empty()) return out;
  std::vector<mo::HostSystem> hosts;
  if (auto st = property::DefaultCollector(Client())->Retrieve(ctx, cr.Host, {"name"}, &hosts); !st) {
    return zelc::Fail(st.error());
  }
  for (const auto& h : hosts) {
    HostSystem w(Client(), h.Self);
    w.SetInventoryPath(InventoryPath().empty() ? h.Name : list::CleanPath(InventoryPath() + "/" + h.Name));
    out.push_back(std::move(w));
  }
  return out;
}

zelc::Result<std::vector<Datastore>> ComputeResource::Datastores(const zelc::Context& ctx) const {
  mo::ComputeResource cr;
  if (auto st = Properties(ctx, Reference(), {"datastore"}, &cr); !st) return zelc::Fail(st.error());
  std::vector<Datastore> out;
  for (const auto& r : cr.Datastore) out.emplace_back(Client(), r);
  return out;
}

zelc::Result<object::ResourcePool> ComputeResource::ResourcePool(const zelc::Context& ctx) const {
  mo::ComputeResource cr;
  if (auto st = Properties(ctx, Reference(), {"resourcePool"}, &cr); !st) return zelc::Fail(st.error());
  if (!cr.ResourcePool) return zelc::Fail(fmt::format("{} has no resource pool", String()));
  return object::ResourcePool(Client(), *cr.ResourcePool);
}

zelc::Result<DatacenterFolders> Datacenter::Folders(const zelc::Context& ctx) const {
  mo::Datacenter dc;
  auto st = Properties(ctx, Reference(), {"name", "vmFolder", "hostFolder", "datastoreFolder", "networkFolder"}, &dc);
  if (!st) return zelc::Fail(st.error());
  std::string base = InventoryPath().empty() ? "/" + dc.Name : InventoryPath();
  DatacenterFolders f{Folder(Client(), dc.VmFolder), Folder(Client(), dc.HostFolder),
                      Folder(Client(), dc.DatastoreFolder), Folder(Client(), dc.NetworkFolder)};
  f.VmFolder.SetInventoryPath(list::CleanPath(base + "/vm"));
  f.HostFolder.SetInventoryPath(list::CleanPath(base + "/host"));
  f.DatastoreFolder.SetInventoryPath(list::CleanPath(base + "/datastore"));
  f.NetworkFolder.SetInventoryPath(list::CleanPath(base + "/network"));
  return f;
}

zelc::Result<std::string> VirtualMachine::PowerState(const zelc::Context& ctx) const {
  mo::VirtualMachine vm;
  if (auto st = Properties(ctx, Reference(), {"summary.runtime.powerState"}, &vm); !st) return zelc::Fail(st.error());
  return std::string(vm.Summary.Runtime.PowerState);
}

zelc::Result<object::HostSystem> VirtualMachine::HostSystem(const zelc::Context& ctx) const {
  mo::VirtualMachine vm;
  if (auto st = Properties(ctx, Reference(), {"summary.runtime.host"}, &vm); !st) return zelc::Fail(st.error());
  if (!vm.Summary.Runtime.Host) return zelc::Fail("VM doesn't have a HostSystem");
  return object::HostSystem(Client(), *vm.Summary.Runtime.Host);
}

zelc::Result<object::ResourcePool> VirtualMachine::ResourcePool(const zelc::Context& ctx) const {
  mo::VirtualMachine vm;
  if (auto st = Properties(ctx, Reference(), {"resourcePool"}, &vm); !st) return zelc::Fail(st.error());
  if (!vm.ResourcePool) return zelc::Fail("VM doesn't have a resourcePool");
  return object::ResourcePool(Client(), *vm.ResourcePool);
}

SearchIndex::SearchIndex(const zyvo25::ClientPtr& c)
    : Common(c, c->ServiceContent.SearchIndex ? *c->ServiceContent.SearchIndex : Ref{}) {}

zelc::Result<std::shared_ptr<Common>> SearchIndex::FindByInventoryPath(const zelc::Context& ctx,
                                                                       const std::string& path) const {
  types::FindByInventoryPath req;
  req.This = Reference();
  req.InventoryPath = path;
  auto r = methods::FindByInventoryPath(ctx, *Client(), std::move(req));
  if (!r) return zelc::Fail(r.error());
  if (!r->Returnval) return std::shared_ptr<Common>();
  auto w = NewReference(Client(), *r->Returnval);
  if (!w) return zelc::Fail(w.error());
  (*w)->SetInventoryPath(path);
  return *w;
}

Folder NewRootFolder(const zyvo25::ClientPtr& c) {
  Folder f(c, c->ServiceContent.RootFolder);
  f.SetInventoryPath("/");
  return f;
}

zelc::Result<std::shared_ptr<Common>> NewReference(const zyvo25::ClientPtr& c, const Ref& ref) {
  const std::string& t = ref.Type;
  std::shared_ptr<Common> w;
  if (t == "Folder") w = std::make_shared<Folder>(c, ref);
  else if (t == "StoragePod") w = std::make_shared<StoragePod>(c, ref);
  else if (t == "Datacenter") w = std::make_shared<Datacenter>(c, ref);
  else if (t == "ComputeResource") w = std::make_shared<ComputeResource>(c, ref);
  else if (t == "ClusterComputeResource") w = std::make_shared<ClusterComputeResource>(c, ref);
  else if (t == "HostSystem") w = std::make_shared<HostSystem>(c, ref);
  else if (t == "Network") w = std::make_shared<Network>(c, ref);
  else if (t == "OpaqueNetwork") w = std::make_shared<OpaqueNetwork>(c, ref);
  else if (t == "DistributedVirtualPortgroup") w = std::make_shared<DistributedVirtualPortgroup>(c, ref);
  else if (t == "DistributedVirtualSwitch") w = std::make_shared<DistributedVirtualSwitch>(c, ref);
  else if (t == "TarvikDistributedVirtualSwitch") w = std::make_shared<TarvikDistributedVirtualSwitch>(c, ref);
  else if (t == "ResourcePool") w = std::make_shared<ResourcePool>(c, ref);
  else if (t == "VirtualApp") w = std::make_shared<VirtualApp>(c, ref);
  else if (t == "Datastore") w = std::make_shared<Datastore>(c, ref);
  else if (t == "VirtualMachine") w = std::make_shared<VirtualMachine>(c, ref);
  else return zelc::Fail("Unknown managed entity: " + t);
  return w;
}

std::optional<Ref> ReferenceFromString(std::string_view s) {
  Ref r;
  if (r.FromString(s) && mo::TypeByName(r.Type) != nullptr) {
    r.ServerGUID.clear();
    return r;
  }
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  struct Id {
    std::string_view prefix, type, refine, refined;
  };
  static constexpr Id kIds[] = {
      {"datacenter", "Datacenter", "", ""},
      {"datastore", "Datastore", "", ""},
      {"domain", "ComputeResource", "c", "ClusterComputeResource"},
      {"dvportgroup", "DistributedVirtualPortgroup", "", ""},
      {"dvs", "DistributedVirtualSwitch", "", ""},
      {"group", "Folder", "p", "StoragePod"},
      {"host", "HostSystem", "", ""},
      {"network", "Network", "", ""},
      {"resgroup", "ResourcePool", "v", "VirtualApp"},
      {"vm", "VirtualMachine", "", ""},
  };
  std::string_view prefix = s.substr(0, dash), rest = s.substr(dash + 1);
  for (const Id& id : kIds) {
    if (id.prefix != prefix) continue;
    bool refined = !id.refine.empty() && rest.starts_with(id.refine);
    return Ref{std::string(refined ? id.refined : id.type), std::string(s), ""};
  }
  return std::nullopt;
}

}  // namespace kalto::object

namespace kalto::internal {

std::string InventoryPath(const std::vector<mo::ManagedEntity>& chain) {
  std::string p = "/";
  for (const auto& e : chain) {
    if (e.Parent) p = list::CleanPath(p + "/" + e.Name);
  }
  return p;
}

}  // namespace kalto::internal

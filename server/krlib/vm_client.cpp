#include "server/krlib/vm_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

#include "kaltolib/property/property.h"
#include "server/logger/logger.h"

namespace zelc::krlib {

namespace k = ::kalto;
using k::object::DevicePtr;
using k::object::VirtualDeviceList;
using k::object::VirtualMachine;
using Ref = k::types::ManagedObjectReference;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The last element of a path: "." for an empty one, "/" for one of slashes.
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// Everything before the last element: "/" at the top, "." without a "/".
std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  std::string_view d = p.substr(0, i);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  return d.empty() ? "/" : std::string(d);
}

std::string Label(const DevicePtr& d) {
  const k::types::VirtualDevice* v = d.Get();
  if (v == nullptr) return "";
  const k::types::Description* desc = v->DeviceInfo.Get();
  return desc == nullptr ? "" : desc->Label;
}

const k::types::VirtualEthernetCard* Card(const DevicePtr& d) {
  const k::xml::Type* t = k::xml::TypeOf<k::types::VirtualEthernetCard>();
  if (d.Empty() || !k::xml::Extends(d.ConcreteType(), t)) return nullptr;
  return static_cast<const k::types::VirtualEthernetCard*>(
      k::xml::Upcast(d.ConcreteType(), const_cast<void*>(d.Ptr()), t));
}

std::string TypeName(const k::xml::Any& a) {
  return a.Empty() ? "<nil>" : "*" + std::string(a.ConcreteType()->printed);
}

VirtualDeviceList SortEthernetCards(const Context& ctx, VirtualDeviceList cards) {
  logger::WithCtxOpID(ctx).Info("Sorting the cards on the source VMs");
  std::stable_sort(cards.begin(), cards.end(), [](const DevicePtr& a, const DevicePtr& b) {
    std::string la = Label(a), lb = Label(b);
    if (la.size() != lb.size()) return la.size() < lb.size();
    return la < lb;
  });
  return cards;
}

// A card and the network record behind it.
struct CardNetwork {
  DevicePtr card;
  k::xml::Any network;
};

class kaltoVMClient final : public VMClient {
 public:
  explicit kaltoVMClient(k::zyvo25::ClientPtr c) : client_(std::move(c)) {}

  Result<VirtualDeviceList> EthernetCard(const Context& ctx, const VirtualMachine& vm) override {
    auto devs = vm.Device(ctx);
    if (!devs) {
      logger::WithCtxOpID(ctx).Errorf("Couldn't extract VM [{}] devices.", vm.String());
      return Fail(devs.error());
    }
    return SortEthernetCards(ctx, devs->SelectByType<k::types::VirtualEthernetCard>());
  }

  Result<PlacementPath> GetPlacementPath(const Context& ctx, const VirtualMachine& vm) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Finding source Korvane VM's placement path config");
    PlacementPath p;
    if (auto rp = ResourcePoolPath(ctx, vm)) {
      log.Debugf("Absolute resource pool path for source Korvane VM is: {}", *rp);
      p.ResourcePoolPath = *rp;
    } else if (auto cl = ClusterPath(ctx, vm)) {
      log.Debugf("Absolute cluster path for source Korvane VM is: {}", *cl);
      p.ClusterPath = *cl;
    } else if (auto h = HostPath(ctx, vm)) {
      log.Debugf("Absolute host path for source Korvane VM is: {}", *h);
      p.HostPath = *h;
    } else {
      log.Error("Unable to find source Korvane VM's placement path config");
      return Fail("could not find source Korvane VM's placement path config");
    }
    return p;
  }

  Result<DatastoreInfo> GetDatastoreInfo(const Context& ctx, const VirtualMachine& vm) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Finding datastore details");
    k::mo::VirtualMachine rec;
    if (auto st = vm.Properties(ctx, vm.Reference(), {"datastore", "storage"}, &rec); !st) {
      log.Errorf("Failed to find datastore, err : {}", st.error().Text());
      return Fail(st.error());
    }
    if (rec.Datastore.empty()) {
      log.Error("Korvane vm doesn't have any datastore");
      return Fail("can not find the datastore details");
    }
    Ref ds = rec.Datastore[0];
    if (rec.Datastore.size() > 1) {
      std::vector<std::string> names;
      for (const auto& r : rec.Datastore) names.push_back(r.String());
      log.Infof("Found multiple datastores [{}] attached to the Korvane", fmt::join(names, " "));
      auto best = BestDatastore(rec);
      if (!best) {
        log.Errorf("Failed to find the best datastore: {}", best.error().Text());
        return Fail(best.error());
      }
      ds = *best;
      log.Infof("Best datastore determined to be: {}", ds.String());
    }
    auto path = k::find::InventoryPath(ctx, client_, ds);
    if (!path) {
      log.Errorf("Failed to fetch datastore's inventory path, err : {}", path.error().Text());
      return Fail(path.error());
    }
    DatastoreInfo info;
    info.DatastoreName = Base(*path);
    log.Infof("Found source Korvane VM's datastore info: {}", info.DatastoreName);
    return info;
  }

  Result<std::string> GetVMFolderPath(const Context& ctx, const Ref& vm) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Debug("Finding VM folder path");
    auto path = k::find::InventoryPath(ctx, client_, vm);
    if (!path) {
      log.Errorf("Failed to fetch the VM folder path, err: {}", path.error().Text());
      return Fail(path.error());
    }
    std::string dir = Dir(*path);
    log.Infof("Found VM folder path: {}", dir);
    return dir;
  }

  Result<Networks> GetNetworks(const Context& ctx, const k::object::Datacenter* dc, const std::string& path) override {
    auto log = logger::WithCtxOpID(ctx);
    k::find::Finder f = dc != nullptr ? k::find::NewFinder(client_, false) : k::find::NewFinder(client_, true);
    if (dc != nullptr) f.SetDatacenter(*dc);
    auto nets = f.NetworkList(ctx, path);
    if (!nets) {
      log.Errorf("Failed to get all networks, err: {}", nets.error().Text());
      return Fail(nets.error());
    }
    LogNetworks(ctx, *nets);
    std::vector<Ref> std_, pgs, opaque;
    for (const auto& n : *nets) {
      const std::string& t = n->Reference().Type;
      if (t == "Network") std_.push_back(n->Reference());
      else if (t == "DistributedVirtualPortgroup") pgs.push_back(n->Reference());
      else if (t == "OpaqueNetwork") opaque.push_back(n->Reference());
    }
    Networks out;
    auto pc = k::property::DefaultCollector(client_);
    if (!std_.empty()) {
      if (auto st = pc->Retrieve(ctx, std_, {"name"}, &out.Standard); !st) {
        log.Errorf("Failed to get networks, err: {}", st.error().Text());
        return Fail(st.error());
      }
    }
    if (!pgs.empty()) {
      if (auto st = pc->Retrieve(ctx, pgs, {"key", "name", "config"}, &out.Portgroups); !st) {
        log.Errorf("Failed to get DVPGs, err: {}", st.error().Text());
        return Fail(st.error());
      }
    }
    if (!opaque.empty()) {
      if (auto st = pc->Retrieve(ctx, opaque, {"name", "summary"}, &out.Opaque); !st) {
        log.Errorf("Failed to get opaque networks, err: {}", st.error().Text());
        return Fail(st.error());
      }
    }
    return out;
  }

  Result<std::vector<k::xml::Any>> GetNetworksForVM(const Context& ctx, const VirtualMachine& vm,
                                                    const std::vector<NetInterface>& ifaces) override {
    auto m = AssignedNetworks(ctx, vm);
    if (!m) {
      logger::WithCtxOpID(ctx).Errorf("Failed to get the assigned networks for the current KR, err:{}",
                                      m.error().Text());
      return Fail(m.error());
    }
    std::vector<k::xml::Any> out(ifaces.size());
    for (size_t i = 0; i < ifaces.size(); ++i) {
      if (const CardNetwork* cn = Match(*m, ifaces[i])) out[i] = cn->network;
    }
    return out;
  }

  Result<std::vector<NetworkInfo>> GetNetworksWithModeForVM(const Context& ctx, const VirtualMachine& vm,
                                                            const std::vector<NetInterface>& ifaces) override {
    auto m = AssignedNetworks(ctx, vm);
    if (!m) {
      logger::WithCtxOpID(ctx).Errorf("Failed to get the assigned networks for the current KR, err:{}",
                                      m.error().Text());
      return Fail(m.error());
    }
    std::vector<NetworkInfo> out(ifaces.size());
    for (size_t i = 0; i < ifaces.size(); ++i) {
      if (const CardNetwork* cn = Match(*m, ifaces[i])) {
        out[i].NetworkRef = cn->network;
        if (!ifaces[i].Address.empty()) out[i].NetworkMode = ifaces[i].Address[0].Type;
      }
    }
    return out;
  }

  Result<bool> IsDualStackKRNetwork(const Context& ctx, const VirtualMachine& vm, const NetInterface& iface) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Checking eth0 for dual stack");
    auto m = AssignedNetworks(ctx, vm);
    if (!m) {
      log.Errorf("Failed to get the assigned networks for the current KR, err:{}", m.error().Text());
      return Fail(m.error());
    }
    for (const CardNetwork& cn : *m) {
      if (!Matches(cn, iface)) continue;
      if (CheckForDualStack(ctx, iface)) {
        log.Info("eth0 is dual stack");
        return true;
      }
    }
    return false;
  }

 private:
  Result<std::string> ResourcePoolPath(const Context& ctx, const VirtualMachine& vm) {
    auto log = logger::WithCtxOpID(ctx);
    log.Debug("Looking for source Korvane VM resource pool path");
    auto pool = vm.ResourcePool(ctx);
    if (!pool) {
      log.Errorf("Failed to find source Korvane VM resource pool, err : {}", pool.error().Text());
      return Fail(pool.error());
    }
    auto path = k::find::InventoryPath(ctx, client_, pool->Reference());
    if (!path) {
      log.Errorf("Failed to get resource pool path, err : {}", path.error().Text());
      return Fail(path.error());
    }
    // The root pool is the one its owner names, whatever the names on its
    // path: a cluster called "Resources-a" has a root pool at
    // ".../Resources-a/Resources".
    auto owner = pool->Owner(ctx);
    if (!owner) {
      log.Errorf("Failed to get resource pool path, err : {}", owner.error().Text());
      return Fail(owner.error());
    }
    auto root = k::object::ComputeResource(client_, (*owner)->Reference()).ResourcePool(ctx);
    if (!root) {
      log.Errorf("Failed to get resource pool path, err : {}", root.error().Text());
      return Fail(root.error());
    }
    if (root->Reference().Type == pool->Reference().Type && root->Reference().Value == pool->Reference().Value) {
      return Fail("this is the default resource pool");
    }
    log.Infof("Found source Korvane VM resource pool path: {}", *path);
    return *path;
  }

  Result<std::string> ClusterPath(const Context& ctx, const VirtualMachine& vm) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Looking for source Korvane VM's cluster path'");
    auto host = vm.HostSystem(ctx);
    if (!host) {
      log.Errorf("Failed to find source Korvane VM host system, err : {}", host.error().Text());
      return Fail(host.error());
    }
    k::mo::HostSystem h;
    if (auto st = host->Properties(ctx, host->Reference(), {"parent"}, &h); !st) {
      log.Errorf("Failed to get host parent object, err: {}", st.error().Text());
      return Fail(st.error());
    }
    if (!h.Parent || h.Parent->Type != "ClusterComputeResource") {
      log.Error("This host is not part of any cluster");
      return Fail("there is no parent cluster for source Korvane VM host");
    }
    auto path = k::find::InventoryPath(ctx, client_, *h.Parent);
    if (!path) {
      log.Errorf("Failed to get parent path, err : {}", path.error().Text());
      return Fail(path.error());
    }
    log.Infof("Found source Korvane VM's cluster path: {}", *path);
    return *path;
  }

  Result<std::string> HostPath(const Context& ctx, const VirtualMachine& vm) {
    auto log = logger::WithCtxOpID(ctx);
    log.Debug("Looking for source Korvane VM's host path'");
    auto host = vm.HostSystem(ctx);
    if (!host) {
      log.Errorf("Failed to find source Korvane VM host system, err : {}", host.error().Text());
      return Fail(host.error());
    }
    auto path = k::find::InventoryPath(ctx, client_, host->Reference());
    if (!path) {
      log.Errorf("Failed to get host system path, err : {}", path.error().Text());
      return Fail(path.error());
    }
    log.Infof("Found source Korvane VM host system path: {}", *path);
    return *path;
  }

  static Result<Ref> BestDatastore(const k::mo::VirtualMachine& rec) {
    if (!rec.Storage) return Fail(".storage property is nil");
    const auto& usage = rec.Storage->PerDatastoreUsage;
    if (usage.empty()) return Fail("storage.perDatastoreUsage is empty");
    // Checked sums: the counts come from the server.
    int64_t best = -1;
    Ref out;
    for (const auto& u : usage) {
      int64_t sum = 0;
      if (__builtin_add_overflow(u.Committed, u.Uncommitted, &sum)) {
        sum = u.Committed > 0 ? INT64_MAX : INT64_MIN;
      }
      if (sum > best) {
        best = sum;
        out = u.Datastore;
      }
    }
    return out;
  }

  void LogNetworks(const Context& ctx, const std::vector<std::shared_ptr<k::object::Common>>& nets) {
    auto log = logger::WithCtxOpID(ctx);
    for (const auto& n : nets) {
      const std::string& t = n->Reference().Type;
      std::string name, opaqueID;
      if (t == "Network" || t == "DistributedVirtualPortgroup" || t == "OpaqueNetwork") name = n->Name();
      if (t == "OpaqueNetwork") {
        auto s = k::object::OpaqueNetwork(client_, n->Reference()).Summary(ctx);
        if (s) {
          opaqueID = s->OpaqueNetworkId;
        } else {
          log.Warnf("Failed to get summary for network [{}], err: {}", name, s.error().Text());
        }
      }
      log.Infof("lookupNetworkName: net: id:[{}], name:[{}], opaque id: [{}]", n->Reference().Value, name, opaqueID);
    }
  }

  // The cards of the VM in device order, each with the network behind it.
  Result<std::vector<CardNetwork>> AssignedNetworks(const Context& ctx, const VirtualMachine& vm) {
    auto log = logger::WithCtxOpID(ctx);
    log.Debugf("Finding assigned networks for {}", vm.Name());
    auto nets = GetNetworks(ctx, nullptr, "/...");
    if (!nets) {
      log.Errorf("Failed to get all networks, err: {}", nets.error().Text());
      return Fail(nets.error());
    }
    std::map<std::string, const k::mo::Network*> byRef;
    std::map<std::string, const k::mo::DistributedVirtualPortgroup*> byKey;
    std::map<std::string, const k::mo::OpaqueNetwork*> byID;
    for (const auto& n : nets->Standard) byRef[n.Self.Value] = &n;
    for (const auto& n : nets->Portgroups) byKey[n.Key] = &n;
    for (const auto& n : nets->Opaque) {
      const auto* s = n.Summary.As<k::types::OpaqueNetworkSummary>();
      if (s == nullptr) {
        log.Errorf("Failed to get summary for opaque network {}, expected *types.OpaqueNetworkSummary but got {}",
                   n.Self.String(), TypeName(n.Summary));
        return Fail("failed to get opaque network summary");
      }
      byID[s->OpaqueNetworkId] = &n;
    }
    auto devs = vm.Device(ctx);
    if (!devs) {
      log.Errorf("Failed to get vm's devices, err: {}", devs.error().Text());
      return Fail(devs.error());
    }
    VirtualDeviceList cards = devs->SelectByType<k::types::VirtualEthernetCard>();
    std::vector<CardNetwork> out;
    for (const DevicePtr& d : cards) {
      const k::types::VirtualEthernetCard* c = Card(d);
      const k::xml::Any& b = c->Backing;
      std::string key;
      if (const auto* nb = b.As<k::types::VirtualEthernetCardNetworkBackingInfo>()) {
        if (nb->Network) key = nb->Network->Value;
      } else if (const auto* pb = b.As<k::types::VirtualEthernetCardDistributedVirtualPortBackingInfo>()) {
        key = pb->Port.PortgroupKey;
      } else if (const auto* ob = b.As<k::types::VirtualEthernetCardOpaqueNetworkBackingInfo>()) {
        key = ob->OpaqueNetworkId;
      }
      log.Infof("lookupNetworkName: NIC: name:[{}], mac:[{}], net:[{}]", Label(d), c->MacAddress, key);
    }
    for (const DevicePtr& d : cards) {
      const k::types::VirtualEthernetCard* c = Card(d);
      const k::xml::Any& b = c->Backing;
      if (const auto* nb = b.As<k::types::VirtualEthernetCardNetworkBackingInfo>()) {
        auto it = byRef.find(nb->Network ? nb->Network->Value : "");
        k::mo::Network n = it != byRef.end() ? *it->second : k::mo::Network{};
        log.Infof("Network: [{}] assigned to the NIC with mac:[{}]", n.Name, c->MacAddress);
        out.push_back({d, k::xml::Any::Of(std::move(n))});
      } else if (const auto* pb = b.As<k::types::VirtualEthernetCardDistributedVirtualPortBackingInfo>()) {
        auto it = byKey.find(pb->Port.PortgroupKey);
        k::mo::DistributedVirtualPortgroup n = it != byKey.end() ? *it->second : k::mo::DistributedVirtualPortgroup{};
        log.Infof("DVPG: [{}] assigned to the NIC with mac:[{}]", n.Name, c->MacAddress);
        out.push_back({d, k::xml::Any::Of(std::move(n))});
      } else if (const auto* ob = b.As<k::types::VirtualEthernetCardOpaqueNetworkBackingInfo>()) {
        auto it = byID.find(ob->OpaqueNetworkId);
        k::mo::OpaqueNetwork n = it != byID.end() ? *it->second : k::mo::OpaqueNetwork{};
        log.Infof("Opaque network: [{}] assigned to the NIC with mac: [{}]", n.Name, c->MacAddress);
        out.push_back({d, k::xml::Any::Of(std::move(n))});
      } else {
        log.Warnf("Unknown ethernet card backing found for a NIC with mac:[{}], type: {}", c->MacAddress,
                  TypeName(b));
      }
    }
    return out;
  }

  // MAC addresses compare without regard to case; an empty one matches
  // nothing.
  static bool Matches(const CardNetwork& cn, const NetInterface& iface) {
    std::string mac = Lower(Card(cn.card)->MacAddress);
    if (mac.empty()) return false;
    return mac == Lower(iface.BIA) || mac == Lower(iface.MAC);
  }

  // The first card in device order, so that the answer does not change
  // from one call to the next.
  static const CardNetwork* Match(const std::vector<CardNetwork>& m, const NetInterface& iface) {
    for (const CardNetwork& cn : m) {
      if (Matches(cn, iface)) return &cn;
    }
    return nullptr;
  }

  static bool CheckForDualStack(const Context& ctx, const NetInterface& iface) {
    auto log = logger::WithCtxOpID(ctx);
    std::optional<std::string> family;
    for (const auto& a : iface.Address) {
      log.Infof("Current N/W family: {}", a.Family);
      if (!family) {
        if (!a.Family.empty()) family = a.Family;
        continue;
      }
      if (a.Family != *family) {
        log.Info("Found multiple N/w families in eth0. This is dual stack");
        return true;
      }
    }
    log.Info("eth0 is not dual stack");
    return false;
  }

  k::zyvo25::ClientPtr client_;
};

}  // namespace

std::unique_ptr<VMClient> NewVMClient(k::zyvo25::ClientPtr c) { return std::make_unique<kaltoVMClient>(std::move(c)); }

std::string LiteralName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::optional<VirtualMachine>> vmFinder::FindByName(const Context& ctx, const std::string& name,
                                                           k::find::Finder& finder) {
  logger::WithCtxOpID(ctx).Infof("Finding VM with name:{} ", name);
  auto vm = finder.VirtualMachine(ctx, LiteralName(name));
  if (vm) return std::optional<VirtualMachine>(std::move(*vm));
  if (vm.error().Is(k::find::kNotFound)) return std::optional<VirtualMachine>();
  return Fail(vm.error());
}

}  // namespace zelc::krlib

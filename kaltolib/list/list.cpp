#include "kaltolib/list/list.h"

#include <fmt/format.h>

#include "kaltolib/fault/fault.h"

namespace kalto::list {

namespace {

struct Kind {
  std::string_view type;
  std::vector<std::string_view> extra;
};
struct Plan {
  std::string_view traversal;
  std::vector<std::string_view> paths;
  std::vector<Kind> kinds;
};

const Plan* PlanFor(std::string_view t) {
  static const Plan folder{"Folder",
                           {"childEntity"},
                           {{"Folder", {"childType"}},
                            {"Datacenter", {}},
                            {"VirtualApp", {}},
                            {"VirtualMachine", {}},
                            {"Network", {}},
                            {"ComputeResource", {"resourcePool"}},
                            {"ClusterComputeResource", {"resourcePool"}},
                            {"Datastore", {}},
                            {"DistributedVirtualSwitch", {}}}};
  static const Plan dc{"Datacenter", {"vmFolder", "hostFolder", "datastoreFolder", "networkFolder"}, {{"Folder", {"childType"}}}};
  static const Plan cr{"ComputeResource", {"host", "network", "resourcePool"}, {{"HostSystem", {}}, {"Network", {}}, {"ResourcePool", {}}}};
  static const Plan rp{"ResourcePool", {"resourcePool"}, {{"ResourcePool", {}}}};
  static const Plan host{"HostSystem", {"datastore", "network", "vm"}, {{"Datastore", {}}, {"Network", {}}, {"VirtualMachine", {}}}};
  static const Plan dvs{"DistributedVirtualSwitch", {"portgroup"}, {{"DistributedVirtualPortgroup", {}}}};
  static const Plan vapp{"VirtualApp", {"resourcePool", "vm"}, {{"ResourcePool", {}}, {"VirtualMachine", {}}}};
  if (t == "Folder" || t == "StoragePod") return &folder;
  if (t == "Datacenter") return &dc;
  if (t == "ComputeResource" || t == "ClusterComputeResource") return &cr;
  if (t == "ResourcePool") return &rp;
  if (t == "HostSystem") return &host;
  if (t == "DistributedVirtualSwitch" || t == "TarvikDistributedVirtualSwitch") return &dvs;
  if (t == "VirtualApp") return &vapp;
  return nullptr;
}

// The name of a listed record: the network's own name for networks.
const std::string* NameOf(const xml::Any& rec) {
  if (const auto* n = rec.As<mo::Network>()) return &n->Name;
  if (const auto* n = rec.As<mo::OpaqueNetwork>()) return &n->Name;
  if (const auto* n = rec.As<mo::DistributedVirtualPortgroup>()) return &n->Name;
  const mo::ManagedEntity* e = mo::GetManagedEntity(rec);
  return e != nullptr ? &e->Name : nullptr;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += "/";
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::vector<std::string> ToParts(std::string_view path) {
  std::string p = CleanPath(path);
  if (p == "/") return {};
  if (p[0] != '/' && p[0] != '.') p = "./" + p;
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    size_t j = p.find('/', i);
    parts.push_back(p.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (!parts.empty() && parts[0].empty()) parts.erase(parts.begin());
  return parts;
}

zelc::Result<Element> ToElement(const xml::Any& rec, std::string_view prefix) {
  static const std::vector<std::string_view> kTypes = {
      "Folder", "StoragePod", "Datacenter", "VirtualMachine", "VirtualApp", "ComputeResource",
      "ClusterComputeResource", "HostSystem", "ResourcePool", "Network", "OpaqueNetwork",
      "DistributedVirtualSwitch", "DistributedVirtualPortgroup", "TarvikDistributedVirtualSwitch", "Datastore"};
  const xml::Type* t = rec.ConcreteType();
  if (t == nullptr || std::find(kTypes.begin(), kTypes.end(), t->name) == kTypes.end()) {
    return zelc::Fail(fmt::format("cannot list an object of type {}", t == nullptr ? "none" : t->printed));
  }
  const std::string* name = NameOf(rec);
  Element e;
  e.Path = CleanPath(std::string(prefix) + "/" + (name != nullptr ? *name : std::string()));
  e.Object = rec;
  return e;
}

zelc::Result<std::vector<Element>> Lister::List(const zelc::Context& ctx) const {
  const Plan* plan = PlanFor(Reference.Type);
  if (plan == nullptr) return zelc::Fail(fmt::format("cannot traverse type {}", Reference.Type));
  types::ObjectSpec os;
  os.Obj = Reference;
  os.Skip = true;
  for (std::string_view p : plan->paths) {
    types::TraversalSpec ts;
    ts.Type = std::string(plan->traversal);
    ts.Path = std::string(p);
    ts.Skip = false;
    os.SelectSet.push_back(ts);
  }
  types::PropertyFilterSpec spec;
  spec.ObjectSet.push_back(os);
  for (const Kind& k : plan->kinds) {
    types::PropertySpec ps;
    ps.Type = std::string(k.type);
    if (All) {
      ps.All = true;
    } else {
      ps.PathSet.push_back("name");
      for (std::string_view x : k.extra) ps.PathSet.emplace_back(x);
    }
    spec.PropSet.push_back(std::move(ps));
  }
  types::RetrieveProperties req;
  req.SpecSet.push_back(std::move(spec));
  auto contents = Collector->RetrieveProperties(ctx, std::move(req));
  if (!contents) return zelc::Fail(contents.error());
  std::vector<Element> out;
  for (types::ObjectContent& c : *contents) {
    auto rec = mo::ObjectContentToType(std::move(c));
    if (!rec) {
      // Vanished between its listing and the reading of its properties.
      if (fault::Is<types::ManagedObjectNotFound>(rec.error())) continue;
      return zelc::Fail(rec.error());
    }
    auto e = ToElement(*rec, Prefix);
    if (!e) return zelc::Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace kalto::list

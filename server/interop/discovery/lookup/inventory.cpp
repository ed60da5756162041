#include "server/interop/discovery/lookup/inventory.h"

#include <charconv>
#include <map>

#include "kaltolib/view/view.h"
#include "server/logger/logger.h"
#include "server/util/appliance/pnid.h"
#include "server/util/kalto/kalto.h"

namespace zelc::interop::discovery::lookup {

namespace {

namespace k = ::kalto;
using datamodel::ProductInfo;

const std::vector<std::string> kHostProperties = {"name", "summary", "configManager", "parent"};

std::string RefKey(const k::types::ManagedObjectReference& r) { return r.Type + "\n" + r.Value + "\n" + r.ServerGUID; }

bool SameRef(const k::types::ManagedObjectReference& a, const k::types::ManagedObjectReference& b) {
  return a.Type == b.Type && a.Value == b.Value && a.ServerGUID == b.ServerGUID;
}

// An option value's content in its plain text form.
std::optional<std::string> ValueText(const k::xml::Any& v) {
  if (const auto* s = v.As<std::string>()) return *s;
  if (const auto* i = v.As<int32_t>()) return std::to_string(*i);
  if (const auto* l = v.As<int64_t>()) return std::to_string(*l);
  if (const auto* h = v.As<int16_t>()) return std::to_string(*h);
  if (const auto* b = v.As<int8_t>()) return std::to_string(*b);
  if (const auto* u = v.As<uint32_t>()) return std::to_string(*u);
  if (const auto* u = v.As<uint64_t>()) return std::to_string(*u);
  return std::nullopt;
}

std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

class inventoryLookup final : public InventoryLookup {
 public:
  inventoryLookup(util::kaltoclient::Connection conn, ProductWhitelistPtr wl)
      : conn_(std::move(conn)), productWhitelist_(std::move(wl)) {}

  datamodel::KorvanePtr GetKorvane(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    const std::string display = PublicName(kKorvaneProduct);
    auto c = util::kaltoclient::Get(ctx, conn_);
    if (!c) {
      log.Errorf("Failed to get a Korvane client: {}", logger::TruncatedError(c.error().Text()));
      return nullptr;
    }
    struct Release {
      const Context& ctx;
      util::kaltoclient::ClientPtr c;
      ~Release() { util::kaltoclient::Release(ctx, c); }
    } release{ctx, *c};
    const auto& about = (*c)->API()->ServiceContent.About;
    auto kr = std::make_shared<datamodel::Korvane>();
    kr->Identifier = about.InstanceUuid;
    kr->Name = util::appliance::PNID();
    kr->Version = about.Version + "." + about.PatchLevel;
    kr->Address = kr->Name;
    kr->Product = ProductInfo{std::string(kKorvaneProduct), display, std::string(datamodel::kInfrastructure)};
    kr->InfraLoadBalancer = std::make_shared<datamodel::ZEQ>();
    kr->InfraLoadBalancer->Identifier = std::string(kZEQProduct);
    kr->InfraLoadBalancer->Product = ProductInfo{std::string(kZEQProduct), "Tarvik Velmora Infrastructure Load Balancer",
                                                 std::string(datamodel::kInfrastructure)};
    kr->Network = std::make_shared<datamodel::DVS>();
    kr->Network->Identifier = std::string(kDVSProduct);
    kr->Network->Product =
        ProductInfo{std::string(kDVSProduct), "Tarvik Velmora Standard Networking", std::string(datamodel::kInfrastructure)};
    log.Infof("Discovered Korvane: {} ver:{}", logger::Truncated(kr->Name), logger::Truncated(kr->Version));
    return kr;
  }

  HostsAndClusters GetHostsAndClusters(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Discovering Hosts & Clusters from KR Inventory...");
    const std::string hostDisplay = PublicName(kNodriProduct);
    auto failed = [] {
      util::notifications::Wrapper w = util::notifications::NewWrapper();
      w.WithWarning(kInventoryWarning.create().Notification());
      return HostsAndClusters{{}, {}, std::move(w)};
    };
    auto c = util::kaltoclient::Get(ctx, conn_);
    if (!c) {
      log.Errorf("Failed to get a Korvane client: {}", logger::TruncatedError(c.error().Text()));
      return failed();
    }
    struct Release {
      const Context& ctx;
      util::kaltoclient::ClientPtr c;
      ~Release() { util::kaltoclient::Release(ctx, c); }
    } release{ctx, *c};
    const auto& api = (*c)->API();

    log.Info("Start - Discovering All Hosts Using ContainerView");
    auto hosts = util::kalto::GetAllHosts(ctx, api, kHostProperties);
    log.Info("End - Discovering All Hosts Using ContainerView");
    if (!hosts) {
      log.Errorf("Failed to get Nodris: {}", logger::TruncatedError(hosts.error().Text()));
      return failed();
    }
    log.Info("Start - Discovering All Clusters Using ContainerView");
    auto clusters = getAllClusters(ctx, api, {"name"});
    log.Info("End - Discovering All Clusters Using ContainerView");
    if (!clusters) {
      log.Errorf("Failed to get Clusters: {}", logger::TruncatedError(clusters.error().Text()));
      return failed();
    }

    std::vector<datamodel::NodriPtr> standalone;
    std::map<std::string, datamodel::ClusterPtr> byRef;
    for (const auto& h : *hosts) {
      const auto& rt = h.Summary.Runtime;
      if (!rt || rt->ConnectionState != datamodel::kConnected) continue;
      std::string version = getNODRIVersion(ctx, api, h);
      log.Debugf("Discovered host version: {}", logger::Truncated(version));
      auto n = std::make_shared<datamodel::Nodri>();
      n->Identifier = h.Summary.Host ? h.Summary.Host->Value : "";
      n->Name = h.Name;
      n->Version = std::move(version);
      n->Address = h.Name;
      n->Product = ProductInfo{std::string(kNodriProduct), hostDisplay, std::string(datamodel::kInfrastructure)};
      n->ConnectionState = std::string(datamodel::kConnected);
      n->ConfigurationState = std::string(datamodel::kConfigured);
      const k::mo::ClusterComputeResource* parent = nullptr;
      if (h.Parent && h.Parent->Type == "ClusterComputeResource") {
        for (const auto& cl : *clusters) {
          if (SameRef(cl.Self, *h.Parent)) {
            parent = &cl;
            break;
          }
        }
      }
      if (!parent) {
        standalone.push_back(std::move(n));
        continue;
      }
      log.Debugf("Host {} is part of cluster: {}",
                 logger::Truncated(n->Identifier), logger::Truncated(parent->Self.String()));
      auto& rec = byRef[RefKey(parent->Self)];
      if (!rec) {
        rec = std::make_shared<datamodel::Cluster>();
        rec->Identifier = parent->Self.Value;
        rec->Name = parent->Name;
        rec->Product = ProductInfo{std::string(kClusterProduct), "Tarvik Velmora Cluster",
                                   std::string(datamodel::kInfrastructure)};
      }
      rec->Hosts.push_back(std::move(n));
    }
    std::vector<datamodel::ClusterPtr> list;
    for (const auto& cl : *clusters) {
      auto it = byRef.find(RefKey(cl.Self));
      if (it == byRef.end() || !it->second) continue;
      list.push_back(it->second);
      it->second = nullptr;  // a reference the view gave twice is one cluster
    }
    log.Infof("Discovered {} clusters.", list.size());
    log.Infof("Discovered {} standalone hosts.", standalone.size());
    return {std::move(standalone), std::move(list), std::nullopt};
  }

 private:
  std::string PublicName(std::string_view internal) const {
    const Product* p = productWhitelist_->GetProductByInternalName(internal);
    return p ? p->PublicName : "";
  }

  util::kaltoclient::Connection conn_;
  ProductWhitelistPtr productWhitelist_;
};

}  // namespace

Result<std::vector<k::mo::ClusterComputeResource>> getAllClusters(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                                                  const std::vector<std::string>& props) {
  if (props.empty()) return Fail("properties must be set");
  k::view::Manager m(c);
  auto v = m.CreateContainerView(ctx, c->ServiceContent.RootFolder, {"ClusterComputeResource"}, true);
  if (!v) return Fail(v.error());
  std::vector<k::mo::ClusterComputeResource> out;
  Status st = (*v)->Retrieve(ctx, {"ClusterComputeResource"}, props, &out);
  Status destroyed = (*v)->Destroy(ctx);
  if (!st) return Fail(st.error());
  if (!destroyed) return Fail(destroyed.error());
  return out;
}

Result<int64_t> getHostUpdateVersion(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                     const k::types::ManagedObjectReference* optionManager) {
  auto log = logger::WithCtxOpID(ctx);
  if (!optionManager) {
    log.Error("Didn't get correct value for update option");
    return Fail("didn't get correct value for update option");
  }
  auto vals = util::kalto::QueryOption(ctx, c, *optionManager, std::string(kHostUpdateLevelOption));
  if (!vals) {
    log.Errorf("Error in kaltoQuery for getting update version err: {}", logger::TruncatedError(vals.error().Text()));
    return Fail(vals.error());
  }
  if (vals->empty()) {
    log.Error("Didn't get correct value for update option");
    return Fail("didn't get correct value for update option");
  }
  auto text = ValueText(vals->front().Value);
  int64_t level = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), level).ptr != text->data() + text->size() ||
      text->empty()) {
    log.Error("Error converting the update version");
    return Fail("didn't get correct value for update option");
  }
  log.Debugf("Host's update version is {}", level);
  return level;
}

std::string getNODRIVersion(const Context& ctx, const k::zyvo25::ClientPtr& c, const k::mo::HostSystem& host) {
  const auto& cfg = host.Summary.Config;
  const std::string version = cfg && cfg->Product ? cfg->Product->Version : "";
  const std::string patch = cfg && cfg->Product ? cfg->Product->PatchLevel : "";
  auto parts = SplitDots(version);
  const std::string second = parts.size() > 1 ? parts[1] : "";
  const std::string base = parts[0] + "." + second;
  int major = 0;
  if (std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), major).ptr != parts[0].data() + parts[0].size()) {
    major = 0;
  }
  if (major >= 9) return base + "." + patch;
  auto level = getHostUpdateVersion(ctx, c, host.ConfigManager.AdvancedOption.get());
  if (!level) {
    logger::WithCtxOpID(ctx).Warn("Could not fetch NODRI host update version");
    return "";
  }
  if (*level > 0) return base + " U" + std::to_string(*level);
  return base;
}

Result<InventoryLookupPtr> NewInventoryLookup(const Context& ctx, const util::kaltoclient::Connection& conn) {
  auto [wl, err] = GetProductWhitelist(ctx);
  if (!err) {
    logger::WithCtxOpID(ctx).Errorf("Failed extracting whitelist: {}", logger::TruncatedError(err.error().Text()));
    return Fail(err.error());
  }
  return InventoryLookupPtr(std::make_shared<inventoryLookup>(conn, std::move(wl)));
}

}  // namespace zelc::interop::discovery::lookup

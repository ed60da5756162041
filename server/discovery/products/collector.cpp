/*
 * Builds one list of products from several sources, and short text summaries of them for the
 * statistics. NewCollector loads the product catalogue, creates the supervisor lookup and hands
 * both to a collector, whose Collect reads the sources one after another and stops at the first
 * error. Extensions, lookup-service registrations and hosts become products through the catalogue,
 * which supplies their names; what it does not know is left out. The extension products feed two
 * later steps, the removal of duplicate registrations and the supervisor lookup, so they must be
 * read before these.
 */
#include "server/discovery/products/collector.h"

#include <charconv>

#include "kaltolib/object/common.h"
#include "quarnrt/bindings/uri.h"
#include "server/database/database.h"
#include "server/discovery/products/whitelist.h"
#include "server/discovery/utils/utils.h"
#include "server/interop/discovery/lookup/extensions.h"
#include "server/interop/discovery/lookup/inventory.h"
#include "server/interop/discovery/lookup/pakra.h"
#include "server/krlib/lookup_service.h"
#include "server/logger/logger.h"
#include "server/util/appliance/pnid.h"
#include "server/util/appliance/version.h"
#include "server/util/kalto/kalto.h"
#include "server/util/message/message.h"

namespace zelc::discovery::products {

namespace {

namespace k = ::kalto;
namespace lk = interop::discovery::lookup;
using datamodels::Product;

inline constexpr util::message::Definition kSupervisorError{
    "com.tarvik.korvane.zelc.interop.discovery.supervisor.warning",
    "com.tarvik.korvane.zelc.interop.discovery.generic.resolution"};

// GetInventoryInformation and getHostFullVersion read a host's name, summary, configManager and
// parent. A new field read there needs its property added here.
const std::vector<std::string> kHostProperties = {"name", "summary", "configManager", "parent"};

// Keeps empty pieces and returns at least one element: "9.0.2" gives 9, 0 and 2, and an empty
// string gives one empty piece. getHostFullVersion relies on this when it reads parts[0] before
// checking the size.
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

struct InventoryInformation {
  std::vector<std::shared_ptr<datamodels::ClusterInstance>> Clusters;
  std::vector<std::shared_ptr<datamodels::NodriInstance>> StandaloneHosts;
};

// Holds only what it was built with. What a Collect reads stays in local variables, so one call
// leaves nothing here for the next.
class collector final : public Collector {
 public:
  collector(ProductWhitelistPtr wl, std::shared_ptr<dataproviders::ManualDiscoverProductProviderIf> manual,
            lk::PAKRALookupPtr pakra)
      : productWhitelist_(std::move(wl)), manualProductProvider_(std::move(manual)), supervisorLookup_(std::move(pakra)) {}

  // Appends in a fixed order: appliance, manual products, extensions, remaining registrations,
  // hosts, supervisors. Registrations are read before extensions but placed after them, since
  // duplicates can only be dropped once the extensions are known.
  Result<std::vector<Product>> Collect(const Context& ctx, const k::zyvo25::ClientPtr& client,
                                       const std::optional<ProductFilter>& filter, stats::Interop* st) override {
    auto log = logger::WithCtxOpID(ctx);
    const ProductFilter f = filter.value_or(ProductFilter{});
    std::vector<Product> out;
    std::vector<Product> extensions;
    if (f.Korvane) {
      auto p = GetApplianceProduct(ctx);
      if (!p) {
        log.Error("Unable to get current KR product");
        return Fail(p.error());
      }
      out.push_back(std::move(*p));
    }
    if (f.Products) {
      auto manual = GetManuallyAddedProducts(ctx);
      if (!manual) {
        log.Errorf("Unable to get manually added products: {}", logger::TruncatedError(manual.error().Text()));
        return Fail(manual.error());
      }
      if (st) st->ManualProducts = StatsText(*manual);
      out.insert(out.end(), manual->begin(), manual->end());
      auto services = GetProductsFromServices(ctx, client);
      if (!services) {
        log.Error("Unable to get LookupService products");
        return Fail(services.error());
      }
      // Recorded before duplicates are dropped, so the summary can name a registration that the
      // returned list leaves out.
      if (st) st->RegisteredProducts = StatsText(*services);
      auto ext = GetProductsFromExtension(ctx, client);
      if (!ext) {
        log.Errorf("Unable to get Extension Manager products: {}", logger::TruncatedError(ext.error().Text()));
        return Fail(ext.error());
      }
      if (st) st->Extensions = StatsText(*ext);
      // Kept outside this block because getSupervisorProducts looks for the CADRIX entry in it.
      // With Products switched off it stays empty, and the supervisor lookup runs without that
      // entry's identifier and version.
      extensions = *ext;
      // A lookup-service product that an extension already names is left
      // out; lookup-service products are not compared among themselves.
      out.insert(out.end(), ext->begin(), ext->end());
      for (const auto& s : *services) {
        bool dup = false;
        for (const auto& e : *ext) dup = dup || (e.Name == s.Name && e.Version == s.Version);
        if (!dup) out.push_back(s);
      }
    }
    if (f.NODR) {
      auto hosts = getInventoryProducts(ctx, client);
      if (!hosts) {
        log.Error("Unable to get Nodri products");
        return Fail(hosts.error());
      }
      if (st) st->InventoryProducts = StatsText(*hosts);
      out.insert(out.end(), hosts->begin(), hosts->end());
    }
    // Without local support the supervisors are skipped with no error, even if the filter asks for
    // them.
    if (f.Supervisor && utils::IsZeZInteropSupportedLocally(ctx)) {
      auto svs = getSupervisorProducts(ctx, extensions);
      if (!svs) {
        log.Error("Unable to get supervisor products");
        return Fail(svs.error());
      }
      out.insert(out.end(), svs->begin(), svs->end());
    }
    return out;
  }

 private:
  Result<Product> GetApplianceProduct(const Context& ctx) const {
    auto log = logger::WithCtxOpID(ctx);
    auto v = util::appliance::GetVersion(ctx);
    if (!v) {
      log.Errorf("Appliance version fetch failed: {}", logger::TruncatedError(v.error().Text()));
      return Fail(v.error());
    }
    Product p;
    if (const auto* e = productWhitelist_->ByInternalName(lk::kKorvaneProduct)) {
      p.Name = e->PublicName;
      p.InternalName = e->InternalName;
    }
    p.Version = v->Version;
    p.Auto = true;
    p.Deployments = {util::appliance::PNID()};
    p.Category = std::string(kCategoryKR);
    return p;
  }

  // A missing provider is an error, not an empty list. The one-argument NewCollector leaves it
  // null when there is no SQL database, so the failure shows up here, on a Collect that asks for
  // Products, and not at construction.
  Result<std::vector<Product>> GetManuallyAddedProducts(const Context& ctx) const {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Collecting manually added second party products.");
    if (!manualProductProvider_) return Fail("the manual products table is not available");
    auto all = manualProductProvider_->QueryAll(ctx);
    if (!all) {
      log.Errorf("Got error while extracting all added products: {}", logger::TruncatedError(all.error().Text()));
      return Fail(all.error());
    }
    return all;
  }

  // Turns each extension whose key is in the catalogue into one product. Its address is the first
  // remote one found in its URLs, or the appliance's own PNID when there is none.
  Result<std::vector<Product>> GetProductsFromExtension(const Context& ctx, const k::zyvo25::ClientPtr& client) const {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Collecting second party products using extensions.");
    if (!client || !client->ServiceContent.ExtensionManager) {
      Error e("product/version specific feature not supported by target");
      log.Errorf("Cannot create extension manager interface due to: {}", logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    auto em = k::object::GetExtensionManager(client);
    if (!em) {
      log.Errorf("Cannot create extension manager interface due to: {}", logger::TruncatedError(em.error().Text()));
      return Fail(em.error());
    }
    auto exts = em->List(ctx);
    if (!exts) {
      log.Errorf("Cannot get extensions due to: {}", logger::TruncatedError(exts.error().Text()));
      return Fail(exts.error());
    }
    std::vector<Product> out;
    for (const auto& e : *exts) {
      const ProductReference* ref = productWhitelist_->ByInternalName(e.Key);
      if (!ref) continue;
      std::string address = util::appliance::PNID();
      std::vector<std::string> urls;
      if (e.Key == kQuormManager) {
        for (const auto& c : e.Client) urls.push_back(c.Url);
      } else {
        for (const auto& s : e.Server) urls.push_back(s.Url);
      }
      for (const auto& u : urls) {
        // An empty result means the URL is passed over. With a local URL followed by one on a
        // remote host, the loop stops at the second and keeps its host.
        if (auto h = lk::extractRemoteAddress(ctx, u); !h.empty()) {
          address = h;
          break;
        }
      }
      out.push_back(Product{ref->InternalName + "_" + e.Version, ref->PublicName, ref->InternalName, e.Version, true,
                            {address}, std::string(kCategoryExtensionManager)});
    }
    return out;
  }

  // Takes the address of each registration from its first endpoint. A URL that cannot be parsed
  // fails the whole source, whereas a registration without endpoints is merely skipped.
  Result<std::vector<Product>> GetProductsFromServices(const Context& ctx, const k::zyvo25::ClientPtr& client) const {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Collecting second party products using LookupService.");
    auto ls = krlib::NewLookupServiceZyvo(ctx, client);
    if (!ls) {
      log.Errorf("Could not initialize the Lookup Client: {}", logger::TruncatedError(ls.error().Text()));
      return Fail(ls.error());
    }
    k::types::LookupServiceRegistrationFilter filter;
    filter.NodeId = (*ls)->GetKrNodeID();
    auto regs = (*ls)->List(ctx, filter);
    if (!regs) {
      log.Errorf("Failed while extracting registrations from Lookup Client due to: {}",
                 logger::TruncatedError(regs.error().Text()));
      return Fail(regs.error());
    }
    std::vector<Product> out;
    for (const auto& r : *regs) {
      // The node is compared again although the filter carries it, so the result does not depend
      // on how the service applies the filter.
      if (r.NodeId != (*ls)->GetKrNodeID() || r.ServiceType.Type != kQuormManager) continue;
      // A registration without an endpoint names no deployment.
      if (r.ServiceEndpoints.empty()) continue;
      auto u = quarn::bindings::Uri::Parse(r.ServiceEndpoints.front().Url);
      if (!u) return Fail(u.error());
      const ProductReference* ref = productWhitelist_->ByInternalName(kQuormManager);
      if (!ref) continue;
      std::string host = u->Host();
      // An IPv6 host stands in brackets inside a URL; they are removed so that the deployment is
      // the bare address. The length is tested first because front and back must not be called on
      // an empty string.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      out.push_back(Product{std::string(kQuormManager) + "_" + r.ServiceVersion, ref->PublicName,
                            std::string(kQuormManager), r.ServiceVersion, true, {host},
                            std::string(kCategoryLookupService)});
    }
    return out;
  }

  // A host whose release cannot be read stays in the inventory, marked unconfigured and with no
  // version set, so one such host does not fail the source. A failure to list the hosts does.
  Result<InventoryInformation> GetInventoryInformation(const Context& ctx, const k::zyvo25::ClientPtr& client) const {
    auto log = logger::WithCtxOpID(ctx);
    const ProductReference* ref = productWhitelist_->ByInternalName(lk::kNodriProduct);
    const std::string display = ref ? ref->PublicName : "";
    auto hosts = util::kalto::GetAllHosts(ctx, client, kHostProperties);
    if (!hosts) {
      log.Errorf("Failed to get Nodris: {}", logger::TruncatedError(hosts.error().Text()));
      return Fail(hosts.error());
    }
    InventoryInformation info;
    std::map<std::string, std::shared_ptr<datamodels::ClusterInstance>> byValue;
    for (const auto& h : *hosts) {
      auto n = std::make_shared<datamodels::NodriInstance>();
      n->instance.Identifier = h.Summary.Host ? h.Summary.Host->Value : "";
      n->instance.DisplayName = display;
      n->instance.Address = h.Name;
      n->ConnectionState = h.Summary.Runtime ? std::string(h.Summary.Runtime->ConnectionState) : "";
      auto v = getHostFullVersion(ctx, client, h);
      if (v) {
        n->instance.Version = *v;
        n->configurationState = "configured";
      } else {
        log.Errorf("Failed to get host[{}]'s full version: {}. Marking as Unconfigured.",
                   logger::Truncated(h.Name), logger::TruncatedError(v.error().Text()));
        n->configurationState = "unconfigured";
      }
      if (h.Parent && h.Parent->Type == "ClusterComputeResource") {
        // operator[] adds a null pointer for a parent not seen before, and the null test then
        // creates the cluster. The map and info.Clusters share the object, so hosts added later
        // through the map show up in the list, which keeps the order of first sight.
        auto& c = byValue[h.Parent->Value];
        if (!c) {
          c = std::make_shared<datamodels::ClusterInstance>();
          c->Identifier = h.Parent->Value;
          info.Clusters.push_back(c);
        }
        c->Hosts.push_back(std::move(n));
      } else {
        info.StandaloneHosts.push_back(std::move(n));
      }
    }
    log.Infof("Discovered {} clusters.", info.Clusters.size());
    log.Infof("Discovered {} standalone hosts.", info.StandaloneHosts.size());
    return info;
  }

  // Groups hosts by release text: 9.0.1, 8.0 U3 and 9.0.1 give two products, the first with two
  // deployments. Hosts without a readable version share one product whose version is empty.
  Result<std::vector<Product>> getInventoryProducts(const Context& ctx, const k::zyvo25::ClientPtr& client) const {
    auto info = GetInventoryInformation(ctx, client);
    if (!info) {
      logger::WithCtxOpID(ctx).Errorf("Failed to fetch the KR inventory: {}",
                                      logger::TruncatedError(info.error().Text()));
      return Fail(info.error());
    }
    const ProductReference* ref = productWhitelist_->ByInternalName(lk::kNodriProduct);
    std::vector<Product> out;
    std::map<std::string, size_t> byVersion;
    auto add = [&](const datamodels::NodriInstance& h) {
      // Without a catalogue entry no host becomes a product; each is logged and the call still
      // succeeds with an empty list.
      if (!ref) {
        logger::WithCtxOpID(ctx).Errorf("Failed to populate Nodri version map: {}", "no catalogue entry for the hypervisor");
        return;
      }
      // out.size() is the index the new product will have, so emplace must run before push_back.
      // An index is stored because a pointer into out would not survive the vector's growth.
      auto [it, fresh] = byVersion.emplace(h.instance.Version, out.size());
      if (fresh) {
        out.push_back(Product{"", ref->PublicName, ref->InternalName, h.instance.Version, true, {h.instance.Address},
                              std::string(kCategoryNODR)});
      } else {
        out[it->second].Deployments.push_back(h.instance.Address);
      }
    };
    for (const auto& c : info->Clusters) {
      for (const auto& h : c->Hosts) add(*h);
    }
    for (const auto& h : info->StandaloneHosts) add(*h);
    return out;
  }

  Result<std::vector<Product>> getSupervisorProducts(const Context& ctx, const std::vector<Product>& extensions) const {
    interop::datamodel::SDDC env;
    env.Cadrix = std::make_shared<interop::datamodel::CADRIX>();
    for (const auto& e : extensions) {
      // The first CADRIX extension wins. If there is none, identifier, name and version stay unset
      // and the lookup gets just the internal name set below.
      if (e.InternalName != lk::kCadrixProduct) continue;
      env.Cadrix->Identifier = e.Identifier;
      env.Cadrix->Name = e.Name;
      env.Cadrix->Version = e.Version;
      break;
    }
    env.Cadrix->Product = interop::datamodel::ProductInfo{std::string(lk::kCadrixProduct), "", ""};
    if (!supervisorLookup_) return Fail("the supervisor lookup is not available");
    auto [svs, w] = supervisorLookup_->GetSupervisors(ctx, env);
    if (w.HasErrors()) {
      logger::WithCtxOpID(ctx).Errorf("Lookup for SV product failed: {}", "the supervisors could not be read");
      return Fail(kSupervisorError.create().Err());
    }
    std::vector<Product> out;
    for (const auto& s : svs) {
      Product p;
      p.Identifier = s->Identifier;
      p.Name = s->Product ? s->Product->DisplayName : "";
      p.InternalName = s->Product ? s->Product->InternalName : "";
      p.Version = s->Version;
      p.Auto = true;
      out.push_back(std::move(p));
    }
    return out;
  }

  ProductWhitelistPtr productWhitelist_;
  std::shared_ptr<dataproviders::ManualDiscoverProductProviderIf> manualProductProvider_;
  lk::PAKRALookupPtr supervisorLookup_;
};

}  // namespace

std::string StatsText(const std::vector<Product>& products) {
  std::string s;
  // An empty s reliably marks the first product, since each entry adds at least a colon even when
  // name and version are empty.
  for (const auto& p : products) s += (s.empty() ? "" : ",") + p.Name + ":" + p.Version;
  return s;
}

// Above major version 8 the third part is the patch level: 9.1.0 with patch level 2 gives 9.1.2.
// Up to 8 the update level is read through the host's advanced options: 8.0.2 with level 3 gives
// 8.0 U3, and level 0 gives plain 8.0. The third part of the reported version is not used in
// either case.
Result<std::string> getHostFullVersion(const Context& ctx, const k::zyvo25::ClientPtr& c, const k::mo::HostSystem& host) {
  const auto& cfg = host.Summary.Config;
  const std::string version = cfg && cfg->Product ? cfg->Product->Version : "";
  auto parts = SplitDots(version);
  int major = 0;
  auto [ptr, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), major);
  // Comparing ptr with the end rejects a major such as 9a, which from_chars alone would read as 9.
  // A host without configuration or product has an empty version and fails here too, which is why
  // cfg can be dereferenced below.
  if (ec != std::errc() || ptr != parts[0].data() + parts[0].size() || parts.size() < 2) {
    logger::WithCtxOpID(ctx).Errorf("Error parsing version {}", logger::Truncated(version));
    return Fail("invalid host version \"" + version + "\"");
  }
  const std::string base = parts[0] + "." + parts[1];
  if (major > 8) return base + "." + cfg->Product->PatchLevel;
  if (!host.ConfigManager.AdvancedOption) {
    return Fail("Could not fetch host full version as host configManager AdvancedOption is unavailable");
  }
  auto level = lk::getHostUpdateVersion(ctx, c, host.ConfigManager.AdvancedOption.get());
  if (!level) return Fail(level.error());
  if (*level == 0) return base;
  return base + " U" + std::to_string(*level);
}

Result<CollectorPtr> NewCollector(const Context& ctx, CollectorSources sources) {
  auto log = logger::WithCtxOpID(ctx);
  auto wl = GetProductWhitelistInstance(ctx);
  if (!wl) {
    log.Errorf("Could not initialize the Product Whitelist Instance due to: {}",
               logger::TruncatedError(wl.error().Text()));
    log.Errorf("InventoryLookup initialization failed: {}", logger::TruncatedError(wl.error().Text()));
    return Fail(wl.error());
  }
  auto pakra = lk::NewPAKRALookup(ctx, sources.supervisorConnection);
  if (!pakra) {
    log.Errorf("Supervisor lookup initialization failed: {}", logger::TruncatedError(pakra.error().Text()));
    return Fail(pakra.error());
  }
  return CollectorPtr(std::make_shared<collector>(std::move(*wl), std::move(sources.manualProducts), std::move(*pakra)));
}

// Without a SQL database the manual products stay null, and the other sources can still be
// collected with a filter that turns Products off.
Result<CollectorPtr> NewCollector(const Context& ctx) {
  CollectorSources s;
  if (database::HasSQLDb()) s.manualProducts = std::make_shared<dataproviders::ManualDiscoverProductProvider>(database::GetSQLDb());
  s.supervisorConnection.Auth = "token";
  s.supervisorConnection.Host = "localhost";
  return NewCollector(ctx, std::move(s));
}

}  // namespace zelc::discovery::products

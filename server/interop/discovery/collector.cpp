#include "server/interop/discovery/collector.h"

#include <mutex>

#include "server/interop/discovery/lookup/cadrix.h"
#include "server/interop/discovery/lookup/extensions.h"
#include "server/interop/discovery/lookup/inventory.h"
#include "server/interop/discovery/lookup/pakra.h"
#include "server/logger/logger.h"
#include "server/pkg/tes/tes.h"

namespace zelc::interop::discovery {

namespace {

namespace lk = lookup;
using util::notifications::Wrapper;

std::mutex gTokenMu;
TokenSource& Token() {
  static TokenSource f = [](const Context& ctx, const std::string& audience) {
    return tes::GetJWTToken(ctx, audience);
  };
  return f;
}

Result<std::string> CADRIXToken(const Context& ctx) {
  TokenSource f;
  {
    std::lock_guard l(gTokenMu);
    f = Token();
  }
  return f(ctx, std::string(kCADRIXTokenAudience));
}

Wrapper Single(const util::message::Definition& d) {
  Wrapper w = util::notifications::NewWrapper();
  w.WithWarning(d.create().Notification());
  return w;
}

// A source's notifications as a log line shows them: each one's message ID
// and default text.
std::string Text(const Wrapper& w) {
  std::string out;
  for (const auto* l : {&w.Info, &w.Warnings, &w.Errors}) {
    if (!*l) continue;
    for (const auto& n : **l) {
      if (!out.empty()) out += "; ";
      out += n.Id + ": " + n.Message.DefaultMessage;
    }
  }
  return "[" + out + "]";
}

class collector final : public ComponentCollector, public KorvaneCollector, public SupervisorCollector {
 public:
  collector(Context ctx, lk::InventoryLookupPtr inv, lk::ExtensionsLookupPtr ext, lk::PAKRALookupPtr pakra)
      : ctx_(std::move(ctx)), inventory_(std::move(inv)), extensions_(std::move(ext)), pakra_(std::move(pakra)) {}

  ComponentCollector& And() override { return *this; }
  // The end of a chain: a source that failed in it is asked again by the
  // next chain, on this environment or a new one.
  Collected Collect() override {
    endChain();
    return {sddc_, &issues_};
  }

  ComponentCollector& SDDC() override {
    sddc_ = datamodel::SDDC{};
    serverMissingReported_ = false;
    ulmarFailed_ = false;
    endChain();
    return *this;
  }
  ComponentCollector& WithCADRIX() override {
    if (!sddc_.Cadrix) getCADRIX();
    return *this;
  }
  SupervisorCollector& WithSupervisors() override {
    addSupervisors();
    return *this;
  }
  KorvaneCollector& WithKorvane() override {
    addKorvane();
    return *this;
  }
  KorvaneCollector& WithHostsAndClusters() override {
    addHostsAndClusters();
    return *this;
  }
  KorvaneCollector& WithRegisteredComponents() override {
    addRegisteredComponents();
    return *this;
  }
  SupervisorCollector& WithServices() override {
    auto [services, w] = pakra_->GetSupervisorServices(ctx_, sddc_);
    merge(w ? &*w : nullptr);
    for (const auto& s : sddc_.Supervisors) {
      for (const auto& svc : services) {
        if (svc && svc->Supervisor == s->Identifier) s->Services.push_back(svc);
      }
    }
    return *this;
  }
  SupervisorCollector& WithEdgeProviders() override {
    addULMAR();
    auto [providers, w] = pakra_->GetEdgeProviders(ctx_, sddc_);
    (void)providers;
    if (ulmarFailed_ && w.Warnings) {
      // The load balancer's failure is reported already: the lookup's
      // warnings for its missing record name the same cause.
      std::erase_if(*w.Warnings, [](const auto& n) { return n.Id == lk::kEdgeProviderWarning.MsgID; });
    }
    merge(&w);
    return *this;
  }

 private:
  void endChain() { inventoryFailed_ = extensionsFailed_ = false; }

  void merge(const Wrapper* w) {
    if (!w || w->Empty()) return;
    issues_.AppendFrom(w);
  }

  void addKorvane() {
    if (!sddc_.Korvane_) sddc_.Korvane_ = inventory_->GetKorvane(ctx_);
  }

  // The steps that fill the server's lists cannot run without it: the
  // inventory warning, once per environment.
  bool haveServer() {
    addKorvane();
    if (sddc_.Korvane_) return true;
    if (!serverMissingReported_) {
      logger::WithCtxOpID(ctx_).Error("The Korvane server could not be read: its hosts, clusters and extensions are skipped");
      Wrapper w = Single(lk::kInventoryWarning);
      merge(&w);
      serverMissingReported_ = true;
    }
    return false;
  }

  void addHostsAndClusters() {
    if (!haveServer()) return;
    auto& kr = *sddc_.Korvane_;
    // A listing that failed in this chain is not asked again by its later
    // steps (one warning, one wait for a source that is down).
    if (!kr.Clusters.empty() || inventoryFailed_) return;
    auto log = logger::WithCtxOpID(ctx_);
    auto [hosts, clusters, w] = inventory_->GetHostsAndClusters(ctx_);
    inventoryFailed_ = w.has_value();
    if (w) {
      log.Errorf("Failed collecting Hosts & Clusters from Inventory: {}", logger::Truncated(Text(*w)));
      hosts.clear();
      clusters.clear();
    } else {
      log.Infof("Discovered {} Hosts and {} Clusters", hosts.size(), clusters.size());
    }
    merge(w ? &*w : nullptr);
    kr.StandaloneHosts = std::move(hosts);
    kr.Clusters = clusters;
    sddc_.Clusters = std::move(clusters);
  }

  void addRegisteredComponents() {
    if (!haveServer()) return;
    auto& kr = *sddc_.Korvane_;
    if (!kr.RegisteredComponents.empty() || extensionsFailed_) return;
    auto [components, w] = extensions_->GetRegisteredComponents(ctx_);
    extensionsFailed_ = w.has_value();
    if (w) {
      logger::WithCtxOpID(ctx_).Errorf("Discovering Extensions failed: {}", logger::Truncated(Text(*w)));
      components.clear();
    }
    merge(w ? &*w : nullptr);
    kr.RegisteredComponents = std::move(components);
  }

  void getCADRIX() {
    addKorvane();
    addRegisteredComponents();
    if (!sddc_.Korvane_) return;
    for (const auto& rc : sddc_.Korvane_->RegisteredComponents) {
      if (!rc || rc->Identifier != lk::kCadrixProduct) continue;
      auto c = std::make_shared<datamodel::CADRIX>();
      static_cast<datamodel::ComponentInstance&>(*c) = static_cast<const datamodel::ComponentInstance&>(*rc);
      c->Server = rc->Server;
      c->Korvane_ = sddc_.Korvane_;
      logger::WithCtxOpID(ctx_).Infof("Discovered CADRIX: {} ver:{}",
                                      logger::Truncated(c->Address), logger::Truncated(c->Version));
      sddc_.Cadrix = std::move(c);
      return;
    }
  }

  void addSupervisors() {
    if (!sddc_.Supervisors.empty()) return;
    addKorvane();
    addHostsAndClusters();
    if (!sddc_.Cadrix) getCADRIX();
    auto [supervisors, w] = pakra_->GetSupervisors(ctx_, sddc_);
    merge(&w);
    if (sddc_.Korvane_) sddc_.Korvane_->Supervisors = supervisors;
    sddc_.Supervisors = std::move(supervisors);
  }

  void addULMAR() {
    if (sddc_.Ulmar) return;
    auto [u, w] = getULMAR();
    ulmarFailed_ = w.has_value();
    sddc_.Ulmar = std::move(u);
    merge(w ? &*w : nullptr);
  }

  std::pair<lk::ULMARPtr, std::optional<Wrapper>> getULMAR() {
    if (!sddc_.Cadrix) getCADRIX();
    if (!sddc_.Cadrix) return {nullptr, std::nullopt};
    auto log = logger::WithCtxOpID(ctx_);
    auto lookup = newCADRIXLookup();
    if (!lookup) {
      log.Errorf("Failed to create CADRIX lookup: {}", logger::TruncatedError(lookup.error().Text()));
      return {nullptr, Single(lk::kEdgeProviderWarning)};
    }
    auto u = (*lookup)->GetULMARController(ctx_);
    if (!u) {
      log.Errorf("Failed to discover ULMAR: {}", logger::TruncatedError(u.error().Text()));
      return {nullptr, Single(lk::kEdgeProviderWarning)};
    }
    return {std::move(*u), std::nullopt};
  }

  Result<lk::CADRIXLookupPtr> newCADRIXLookup() {
    // A local or unknown address is no network product to send a token to.
    if (sddc_.Cadrix->Address.empty()) return Fail("the network product's address is not known");
    auto token = CADRIXToken(ctx_);
    if (!token) return Fail(token.error());
    const auto& c = *sddc_.Cadrix;
    logger::WithCtxOpID(ctx_).Infof("Connecting to CADRIX Address: {}", logger::Truncated(c.Address));
    util::kaltoclient::Connection conn;
    conn.Auth = "token";
    conn.Host = c.Address;
    conn.Password = util::crypto::Sensitive(std::move(*token));
    // The token goes only to the certificate the extension registered, or
    // else to one the system's roots trust.
    if (c.Server) conn.Certificate = c.Server->ServerCertificate;
    return lk::NewCADRIXLookup(ctx_, conn);
  }

  Context ctx_;
  lk::InventoryLookupPtr inventory_;
  lk::ExtensionsLookupPtr extensions_;
  lk::PAKRALookupPtr pakra_;
  datamodel::SDDC sddc_;
  Wrapper issues_ = util::notifications::NewWrapper();
  bool serverMissingReported_ = false;
  bool ulmarFailed_ = false;
  // Of the current chain.
  bool inventoryFailed_ = false;
  bool extensionsFailed_ = false;
};

}  // namespace

TokenSource SetCADRIXTokenSource(TokenSource f) {
  std::lock_guard l(gTokenMu);
  TokenSource old = std::move(Token());
  Token() = std::move(f);
  return old;
}

Result<ComponentCollectorPtr> NewCollector(const Context& ctx, const util::kaltoclient::Connection& conn) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Creating Inventory Lookup...");
  auto inv = lk::NewInventoryLookup(ctx, conn);
  if (!inv) {
    log.Errorf("InventoryLookup initialization failed: {}", logger::TruncatedError(inv.error().Text()));
    return Fail(inv.error());
  }
  log.Info("Creating Extensions Lookup...");
  auto ext = lk::NewExtensionsLookup(ctx, conn);
  if (!ext) {
    log.Errorf("ExtensionsLookup initialization failed: {}", logger::TruncatedError(ext.error().Text()));
    return Fail(ext.error());
  }
  log.Info("Creating PAKRA Lookup...");
  auto pakra = lk::NewPAKRALookup(ctx, conn);
  if (!pakra) {
    log.Errorf("PAKRALookup initialization failed: {}", logger::TruncatedError(pakra.error().Text()));
    return Fail(pakra.error());
  }
  return ComponentCollectorPtr(std::make_shared<collector>(ctx, std::move(*inv), std::move(*ext), std::move(*pakra)));
}

}  // namespace zelc::interop::discovery

#include "server/interop/discovery/lookup/extensions.h"

#include "quarnrt/bindings/uri.h"
#include "server/component/kr/kr.h"
#include "server/component/network/network.h"
#include "server/logger/logger.h"

namespace zelc::interop::discovery::lookup {

namespace {

class extensionsLookup final : public ExtensionsLookup {
 public:
  extensionsLookup(Connection conn, ProductWhitelistPtr wl) : conn_(std::move(conn)), productWhitelist_(std::move(wl)) {}

  std::pair<RegisteredComponents, std::optional<Wrapper>> GetRegisteredComponents(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Discovering components from KR ExtensionManager...");
    auto exts = component::kr::GetRegisteredExtensions(ctx, conn_);
    if (!exts) {
      log.Errorf("Cannot get extensions due to: {}", logger::TruncatedError(exts.error().Text()));
      Wrapper w = util::notifications::NewWrapper();
      w.WithWarning(kExtensionsWarning.create().Notification());
      return {{}, std::move(w)};
    }
    RegisteredComponents out;
    for (const auto& e : *exts) {
      const Product* p = productWhitelist_->GetProductByInternalName(e.Key);
      if (!p) continue;
      auto c = std::make_shared<datamodel::RegisteredComponent>();
      // Only the first server entry counts.
      if (!e.Server.empty()) {
        const auto& s = e.Server.front();
        c->Server = datamodel::ServerInfo{s.Url, s.ServerThumbprint, s.ServerCertificate};
        c->Address = extractRemoteAddress(ctx, s.Url);
      }
      c->Identifier = e.Key;
      c->Name = e.Key;
      c->Version = e.Version;
      c->Product = datamodel::ProductInfo{
          p->InternalName, p->PublicName,
          std::string(p->InternalName == kCadrixProduct ? datamodel::kInfrastructure : datamodel::kExtension)};
      log.Infof("Discovered Korvane extension: {} ver:{}", logger::Truncated(e.Key), logger::Truncated(e.Version));
      out.push_back(std::move(c));
    }
    log.Infof("Discovered {} registered components to Korvane", out.size());
    return {std::move(out), std::nullopt};
  }

 private:
  Connection conn_;
  ProductWhitelistPtr productWhitelist_;
};

}  // namespace

std::string extractRemoteAddress(const Context& ctx, const std::string& url) {
  if (url.empty()) return "";
  auto u = quarn::bindings::Uri::Parse(url);
  if (!u) {
    logger::WithCtxOpID(ctx).Debugf("Parsing url {} got error: {}",
                                    logger::Truncated(url), logger::TruncatedError(u.error().Text()));
    return "";
  }
  std::string host = u->Host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return "";
  auto local = component::network::IsLocalAddress(ctx, host);
  if (!local || *local) return "";
  return host;
}

Result<ExtensionsLookupPtr> NewExtensionsLookup(const Context& ctx, const Connection& conn) {
  auto [wl, err] = GetProductWhitelist(ctx);
  if (!err) {
    logger::WithCtxOpID(ctx).Errorf("Failed extracting whitelist: {}", logger::TruncatedError(err.error().Text()));
    return Fail(err.error());
  }
  return ExtensionsLookupPtr(std::make_shared<extensionsLookup>(conn, std::move(wl)));
}

}  // namespace zelc::interop::discovery::lookup

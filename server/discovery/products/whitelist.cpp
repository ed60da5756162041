#include "server/discovery/products/whitelist.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "server/interop/discovery/lookup/whitelist.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::discovery::products {

namespace {

// The catalogue file is small; a larger one is no catalogue.
constexpr std::streamsize kMaxFileBytes = 4 << 20;

std::mutex gMu;
ProductWhitelistPtr gInstance;

}  // namespace

std::vector<ProductReferencePtr> ProductWhitelist::filter(bool manualOnly) const {
  std::vector<ProductReferencePtr> out;
  for (const auto& [name, p] : internalNames_) {
    if (!manualOnly || !p->Versions.empty()) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->PublicName < b->PublicName; });
  return out;
}

std::vector<ProductReferencePtr> ProductWhitelist::GetProducts() const {
  logger::Process().Debug("Returning all whitelist products");
  return filter(false);
}

std::vector<ProductReferencePtr> ProductWhitelist::GetManuallyDiscoverableProducts() const {
  logger::Process().Debug("Returning manually discoverable products");
  return filter(true);
}

const ProductReference* ProductWhitelist::ByInternalName(std::string_view name) const {
  auto it = internalNames_.find(name);
  return it == internalNames_.end() ? nullptr : it->second.get();
}

const ProductReference* ProductWhitelist::ByPublicName(std::string_view name) const {
  auto it = publicNames_.find(name);
  return it == publicNames_.end() ? nullptr : it->second.get();
}

Result<std::pair<ProductMap, ProductMap>> ConfigureProductWhitelist(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  std::ifstream in(util::file::Clean(path), std::ios::binary);
  if (!in) {
    Error e = Error::FromErrno("open", path, errno);
    log.Error("Could not load the product whitelist information.");
    return Fail(e);
  }
  std::string text(static_cast<size_t>(kMaxFileBytes) + 1, '\0');
  in.read(text.data(), kMaxFileBytes + 1);
  if (in.bad()) {
    log.Error("Could not load the product whitelist information.");
    return Fail(Error::FromErrno("read", path, errno));
  }
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(kMaxFileBytes)) {
    log.Error("Could not parse the product whitelist information.");
    return Fail(path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes");
  }
  // The same format the interoperability lookups read.
  auto entries = interop::discovery::lookup::ParseProductWhitelist(text);
  if (!entries) {
    log.Error("Could not parse the product whitelist information.");
    return Fail(entries.error());
  }
  ProductMap internal, pub;
  for (auto& e : *entries) {
    auto ref = std::make_shared<const ProductReference>(
        ProductReference{e.PublicName, e.InternalName, std::move(e.Versions), e.BEXIMProductID});
    log.Debugf("Adding product reference {}", logger::Truncated(ref->PublicName));
    internal.emplace(ref->InternalName, ref);
    pub.emplace(ref->PublicName, ref);
  }
  return std::pair{std::move(internal), std::move(pub)};
}

Result<ProductWhitelistPtr> GetProductWhitelistInstance(const Context& ctx) {
  std::lock_guard l(gMu);
  if (gInstance) return gInstance;
  auto maps = ConfigureProductWhitelist(ctx, util::file::Name(std::string(interop::discovery::lookup::kWhitelistFile)));
  if (!maps) return Fail(maps.error());
  gInstance = std::make_shared<const ProductWhitelist>(std::move(maps->first), std::move(maps->second));
  return gInstance;
}

void ResetForTest() {
  std::lock_guard l(gMu);
  gInstance = nullptr;
}

}  // namespace zelc::discovery::products

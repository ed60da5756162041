// The product catalogue: the maker's products that the service knows by
// name, from "productWhitelist.json" of the current operator directory,
// loaded once per process and read-only afterwards.
//
//   auto wl = products::GetProductWhitelistInstance(ctx);
//   if (const auto* p = (*wl)->ByInternalName("com.tarvik.Nodri")) name = p->PublicName;
//
// A failed load is not kept: the next call reads the file again, so a
// restored file is seen without a restart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::discovery::products {

struct ProductReference {
  std::string PublicName;
  std::string InternalName;
  std::vector<std::string> Versions;
  int64_t BEXIMProductID = 0;
};
using ProductReferencePtr = std::shared_ptr<const ProductReference>;
using ProductMap = std::map<std::string, ProductReferencePtr, std::less<>>;

class ProductWhitelist {
 public:
  ProductWhitelist(ProductMap internalNames, ProductMap publicNames)
      : internalNames_(std::move(internalNames)), publicNames_(std::move(publicNames)) {}

  // Every entry, by public name in byte order.
  std::vector<ProductReferencePtr> GetProducts() const;
  // The entries a user may add by hand (at least one version), likewise.
  std::vector<ProductReferencePtr> GetManuallyDiscoverableProducts() const;
  const ProductReference* ByInternalName(std::string_view name) const;
  const ProductReference* ByPublicName(std::string_view name) const;

 private:
  std::vector<ProductReferencePtr> filter(bool manualOnly) const;
  ProductMap internalNames_;
  ProductMap publicNames_;
};
using ProductWhitelistPtr = std::shared_ptr<const ProductWhitelist>;

// Reads one catalogue file (a real path). Where two entries share an
// internal name the first in the file's order holds it; both stay
// reachable by public name.
Result<std::pair<ProductMap, ProductMap>> ConfigureProductWhitelist(const Context& ctx, const std::string& path);

// The process's catalogue; loaded by the first call that succeeds.
Result<ProductWhitelistPtr> GetProductWhitelistInstance(const Context& ctx);

// For tests: forget the loaded catalogue.
void ResetForTest();

}  // namespace zelc::discovery::products

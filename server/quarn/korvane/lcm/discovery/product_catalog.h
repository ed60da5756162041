// The product catalog interface "com.tarvik.korvane.lcm.discovery.product_catalog":
// the products a user may add by hand as associated products, with the
// versions the catalogue lists. One table of the generic skeleton.
//
//   auto api = NewProductCatalogApiInterface(provider);
//
// REST: GET "/korvane/lcm/discovery/product-catalog" 200.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::discovery {

inline constexpr std::string_view kProductCatalogInterface = "com.tarvik.korvane.lcm.discovery.product_catalog";

// "com.tarvik.korvane.lcm.discovery.product_catalog.summary"
struct ProductCatalogSummary : deployment::common::Record<ProductCatalogSummary> {
  std::string Name;                   // "name": the public name create expects
  std::vector<std::string> Versions;  // "versions", in the catalogue's order
  static quarn::bindings::BindingTypePtr Type__();
};

quarn::bindings::BindingTypePtr ProductCatalogSummaryBindingType();

class ProductCatalogProvider {
 public:
  virtual ~ProductCatalogProvider() = default;
  virtual Result<std::vector<ProductCatalogSummary>> List(quarn::core::ExecutionContext& ec) = 0;
};

skeleton::Table<ProductCatalogProvider> ProductCatalogTable();
skeleton::ApiInterfacePtr NewProductCatalogApiInterface(std::shared_ptr<ProductCatalogProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::discovery

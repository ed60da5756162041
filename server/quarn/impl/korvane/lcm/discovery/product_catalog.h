// The product catalog provider: the catalogue's entries that list a
// version, by public name in byte order, each with its versions as the
// file lists them.
//
//   auto api = quarnapi::korvane::lcm::discovery::NewProductCatalogApiInterface(
//       std::make_shared<ProductCatalogImpl>());
#pragma once

#include <vector>

#include "base/result.h"
#include "server/quarn/korvane/lcm/discovery/product_catalog.h"

namespace zelc::quarnimpl::korvane::lcm::discovery {

class ProductCatalogImpl final : public quarnapi::korvane::lcm::discovery::ProductCatalogProvider {
 public:
  Result<std::vector<quarnapi::korvane::lcm::discovery::ProductCatalogSummary>> List(
      quarn::core::ExecutionContext& ec) override;
};

}  // namespace zelc::quarnimpl::korvane::lcm::discovery

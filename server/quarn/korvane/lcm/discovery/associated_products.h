// The associated-products interface
// "com.tarvik.korvane.lcm.discovery.associated_products": the products
// around the local server (discovered and added by hand), one of them, and
// the hand-added ones created, changed and removed. One table of the
// generic skeleton; the work is the provider's.
//
//   auto api = NewAssociatedProductsApiInterface(provider);   // a DualInterface
//
// REST, below the router's prefix:
//   "/korvane/lcm/discovery/associated-products"            GET 200, POST 201
//   "/korvane/lcm/discovery/associated-products/{product}"  GET 200, PATCH 204, DELETE 204
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/korvane/lcm/discovery/interop_report.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::discovery {

inline constexpr std::string_view kAssociatedProductsInterface = "com.tarvik.korvane.lcm.discovery.associated_products";
// The id type of a product identifier: internal name, "_", version.
inline constexpr std::string_view kProductResourceType = "com.tarvik.korvane.lcm.product";

// "com.tarvik.korvane.lcm.discovery.associated_products.create_spec"
struct AssociatedProductsCreateSpec : deployment::common::Record<AssociatedProductsCreateSpec> {
  std::string ProductName;               // "product_name"
  std::string Version;                   // "version"
  std::vector<std::string> Deployments;  // "deployments"; absent: empty
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.associated_products.update_spec"
struct AssociatedProductsUpdateSpec : deployment::common::Record<AssociatedProductsUpdateSpec> {
  std::vector<std::string> Deployments;  // "deployments"; absent: empty
  static BindingTypePtr Type__();
};

BindingTypePtr AssociatedProductsCreateSpecBindingType();
BindingTypePtr AssociatedProductsUpdateSpecBindingType();

class AssociatedProductsProvider {
 public:
  virtual ~AssociatedProductsProvider() = default;
  virtual Result<std::vector<Product>> List(quarn::core::ExecutionContext& ec) = 0;
  // The new product's identifier.
  virtual Result<std::string> Create(const AssociatedProductsCreateSpec& spec, quarn::core::ExecutionContext& ec) = 0;
  virtual Result<Product> Get(const std::string& product, quarn::core::ExecutionContext& ec) = 0;
  virtual Status Update(const std::string& product, const AssociatedProductsUpdateSpec& spec,
                        quarn::core::ExecutionContext& ec) = 0;
  virtual Status Delete(const std::string& product, quarn::core::ExecutionContext& ec) = 0;
};

skeleton::Table<AssociatedProductsProvider> AssociatedProductsTable();
skeleton::ApiInterfacePtr NewAssociatedProductsApiInterface(std::shared_ptr<AssociatedProductsProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::discovery

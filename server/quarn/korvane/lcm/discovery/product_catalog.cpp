#include "server/quarn/korvane/lcm/discovery/product_catalog.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::discovery {

using namespace quarn::bindings;
namespace sk = skeleton;

BindingTypePtr ProductCatalogSummaryBindingType() {
  using R = ProductCatalogSummary;
  return RecordBuilder<R>(std::string(kProductCatalogInterface) + ".summary")
      .Field("name", QUARN_MEMBER(R, Name), NewStringType())
      .Field("versions", QUARN_MEMBER(R, Versions), NewListType(NewStringType()))
      .Struct();
}

BindingTypePtr ProductCatalogSummary::Type__() {
  static const BindingTypePtr t = ProductCatalogSummaryBindingType();
  return t;
}

sk::Table<ProductCatalogProvider> ProductCatalogTable() {
  using P = ProductCatalogProvider;
  sk::Table<P> t{"ProductCatalog", std::string(kProductCatalogInterface), {}};
  t.operations = {
      {.wire = "list",
       .invokeName = "list",
       .output = NewListType(NewReferenceType<ProductCatalogSummary>()),
       .errors = {sk::Unauthenticated(), sk::ErrorKind()},
       .httpMethod = "GET",
       .urlTemplate = "/korvane/lcm/discovery/product-catalog",
       .successCode = 200,
       .call = sk::Call(&P::List)},
  };
  return t;
}

sk::ApiInterfacePtr NewProductCatalogApiInterface(std::shared_ptr<ProductCatalogProvider> provider) {
  return sk::NewApiInterface(ProductCatalogTable(), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::discovery

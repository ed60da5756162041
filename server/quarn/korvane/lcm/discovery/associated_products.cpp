#include "server/quarn/korvane/lcm/discovery/associated_products.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::discovery {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {

std::string SpecName(std::string_view n) { return std::string(kAssociatedProductsInterface) + "." + std::string(n); }
BindingTypePtr ProductId() { return NewIdType({std::string(kProductResourceType)}); }
BindingTypePtr OptionalTexts() { return NewOptionalType(NewListType(NewStringType())); }

}  // namespace

BindingTypePtr AssociatedProductsCreateSpecBindingType() {
  using R = AssociatedProductsCreateSpec;
  return RecordBuilder<R>(SpecName("create_spec"))
      .Field("product_name", QUARN_MEMBER(R, ProductName), NewStringType())
      .Field("version", QUARN_MEMBER(R, Version), NewStringType())
      .Field("deployments", QUARN_MEMBER(R, Deployments), OptionalTexts())
      .Struct();
}

BindingTypePtr AssociatedProductsUpdateSpecBindingType() {
  using R = AssociatedProductsUpdateSpec;
  return RecordBuilder<R>(SpecName("update_spec")).Field("deployments", QUARN_MEMBER(R, Deployments), OptionalTexts()).Struct();
}

BindingTypePtr AssociatedProductsCreateSpec::Type__() {
  static const BindingTypePtr t = AssociatedProductsCreateSpecBindingType();
  return t;
}

BindingTypePtr AssociatedProductsUpdateSpec::Type__() {
  static const BindingTypePtr t = AssociatedProductsUpdateSpecBindingType();
  return t;
}

sk::Table<AssociatedProductsProvider> AssociatedProductsTable() {
  using P = AssociatedProductsProvider;
  const std::string path = "/korvane/lcm/discovery/associated-products";
  const sk::Input product{"product", "Product", ProductId(), sk::Placement::kPath};
  sk::Table<P> t{"AssociatedProducts", std::string(kAssociatedProductsInterface), {}};
  t.operations = {
      {.wire = "list",
       .invokeName = "list",
       .output = NewListType(NewReferenceType<Product>()),
       .errors = {sk::Unauthenticated(), sk::ErrorKind()},
       .httpMethod = "GET",
       .urlTemplate = path,
       .successCode = 200,
       .call = sk::Call(&P::List)},
      {.wire = "create",
       .invokeName = "create",
       .inputs = {{"spec", "Spec", NewReferenceType<AssociatedProductsCreateSpec>(), sk::Placement::kBody}},
       .output = ProductId(),
       .errors = {sk::Unauthenticated(), sk::AlreadyExists(), sk::InvalidArgument(), sk::ErrorKind()},
       .httpMethod = "POST",
       .urlTemplate = path,
       .successCode = 201,
       .call = sk::Call(&P::Create)},
      {.wire = "get",
       .invokeName = "get",
       .inputs = {product},
       .output = NewReferenceType<Product>(),
       .errors = {sk::Unauthenticated(), sk::NotFound(), sk::ErrorKind()},
       .httpMethod = "GET",
       .urlTemplate = path + "/{product}",
       .successCode = 200,
       .call = sk::Call(&P::Get)},
      {.wire = "update",
       .invokeName = "update",
       .inputs = {product, {"spec", "Spec", NewReferenceType<AssociatedProductsUpdateSpec>(), sk::Placement::kBody}},
       .output = NewVoidType(),
       .errors = {sk::Unauthenticated(), sk::InvalidArgument(), sk::NotFound(), sk::ErrorKind()},
       .httpMethod = "PATCH",
       .urlTemplate = path + "/{product}",
       .successCode = 204,
       .call = sk::Call(&P::Update)},
      {.wire = "delete",
       .invokeName = "delete",
       .inputs = {product},
       .output = NewVoidType(),
       .errors = {sk::Unauthenticated(), sk::NotFound(), sk::ErrorKind()},
       .httpMethod = "DELETE",
       .urlTemplate = path + "/{product}",
       .successCode = 204,
       .call = sk::Call(&P::Delete)},
  };
  return t;
}

sk::ApiInterfacePtr NewAssociatedProductsApiInterface(std::shared_ptr<AssociatedProductsProvider> provider) {
  return sk::NewApiInterface(AssociatedProductsTable(), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::discovery

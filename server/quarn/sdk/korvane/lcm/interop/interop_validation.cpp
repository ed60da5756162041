#include "server/quarn/sdk/korvane/lcm/interop/interop_validation.h"

#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::interop {

using namespace quarn::bindings;

namespace {
constexpr const char* kPrefix = "com.tarvik.korvane.lcm.interop.";
std::string Named(std::string_view n) { return kPrefix + std::string(n); }
}  // namespace

BindingTypePtr ComponentSpec::Type__() {
  using R = ComponentSpec;
  static const auto t = RecordBuilder<R>(Named("component_spec"))
                            .Field("deployment_config", QUARN_MEMBER(R, DeploymentConfig),
                                   NewOptionalType(NewDynamicStructType()))
                            .Field("product_name", QUARN_MEMBER(R, ProductName), NewStringType())
                            .Field("identifier", QUARN_MEMBER(R, Identifier), NewOptionalType(NewStringType()))
                            .Field("version", QUARN_MEMBER(R, Version), NewOptionalType(NewStringType()))
                            .Struct();
  return t;
}

BindingTypePtr FilterSpec::Type__() {
  static const auto t =
      RecordBuilder<FilterSpec>(Named("interop_validation.filter_spec"))
          .Field("product_names", QUARN_MEMBER(FilterSpec, ProductNames), NewListType(NewStringType()))
          .Struct();
  return t;
}

BindingTypePtr Product::Type__() {
  static const auto t = RecordBuilder<Product>(Named("product"))
                            .Field("display_name", QUARN_MEMBER(Product, DisplayName), NewOptionalType(NewStringType()))
                            .Field("name", QUARN_MEMBER(Product, Name), NewStringType())
                            .Field("category", QUARN_MEMBER(Product, Category), NewOptionalType(NewStringType()))
                            .Struct();
  return t;
}

BindingTypePtr TargetComponent::Type__() {
  using R = TargetComponent;
  static const auto t = RecordBuilder<R>(Named("target_component"))
                            .Field("product", QUARN_MEMBER(R, Product_), NewReferenceType<Product>())
                            .Field("version", QUARN_MEMBER(R, Version), NewStringType())
                            .Field("name", QUARN_MEMBER(R, Name), NewOptionalType(NewStringType()))
                            .Struct();
  return t;
}

BindingTypePtr Summary::Type__() {
  static const auto t = RecordBuilder<Summary>(Named("report.summary"))
                            .Field("compatible_count", QUARN_MEMBER(Summary, CompatibleCount), NewIntegerType())
                            .Field("incompatible_count", QUARN_MEMBER(Summary, IncompatibleCount), NewIntegerType())
                            .Field("unknown_count", QUARN_MEMBER(Summary, UnknownCount), NewIntegerType())
                            .Struct();
  return t;
}

BindingTypePtr Component::Type__() {
  static const auto t = RecordBuilder<Component>(Named("component"))
                            .Field("product", QUARN_MEMBER(Component, Product_), NewReferenceType<Product>())
                            .Field("version", QUARN_MEMBER(Component, Version), NewOptionalType(NewStringType()))
                            .Field("name", QUARN_MEMBER(Component, Name), NewStringType())
                            .Struct();
  return t;
}

BindingTypePtr Release::Type__() {
  static const auto t = RecordBuilder<Release>(Named("release"))
                            .Field("version", QUARN_MEMBER(Release, Version), NewStringType())
                            .Field("note", QUARN_MEMBER(Release, Note), NewOptionalType(NewStringType()))
                            .Struct();
  return t;
}

BindingTypePtr AssociatedComponent::Type__() {
  using R = AssociatedComponent;
  static const auto t = RecordBuilder<R>(Named("report.associated_component"))
                            .Field("component", QUARN_MEMBER(R, Component_), NewReferenceType<Component>())
                            .Field("status", QUARN_MEMBER(R, Status), NewStringType())
                            .Field("compatible_releases", QUARN_MEMBER(R, CompatibleReleases),
                                   NewListType(NewReferenceType<Release>()))
                            .Struct();
  return t;
}

BindingTypePtr ReportRow::Type__() {
  using R = ReportRow;
  static const auto t = RecordBuilder<R>(Named("report.row"))
                            .Field("target_component", QUARN_MEMBER(R, TargetComponent_),
                                   NewReferenceType<TargetComponent>())
                            .Field("summary", QUARN_MEMBER(R, Summary_), NewReferenceType<Summary>())
                            .Field("associated_components", QUARN_MEMBER(R, AssociatedComponents),
                                   NewListType(NewReferenceType<AssociatedComponent>()))
                            .Struct();
  return t;
}

BindingTypePtr Report::Type__() {
  static const auto t = RecordBuilder<Report>(Named("report"))
                            .Field("rows", QUARN_MEMBER(Report, Rows), NewListType(NewReferenceType<ReportRow>()))
                            .Struct();
  return t;
}

BindingTypePtr InteropValidationResult::Type__() {
  using R = InteropValidationResult;
  static const auto t =
      RecordBuilder<R>(Named("interop_validation.result"))
          .Field("report", QUARN_MEMBER(R, Report_), NewReferenceType<Report>())
          .Field("issues", QUARN_MEMBER(R, Issues),
                 NewOptionalType(NewReferenceType<quarnapi::notifications::Notifications>()))
          .Struct();
  return t;
}

BindingTypePtr InteropValidationResultBindingType() { return InteropValidationResult::Type__(); }

namespace {

using quarn::protocol::OperationRestMetadata;

// The "spec" of the operation's input.
struct ValidationSpec {
  std::vector<ComponentSpec> Components;
  static BindingTypePtr Type__() {
    static const auto t =
        RecordBuilder<ValidationSpec>(Named("interop_validation.spec"))
            .Field("components", QUARN_MEMBER(ValidationSpec, Components), NewListType(NewReferenceType<ComponentSpec>()))
            .Struct();
    return t;
  }
};

std::shared_ptr<const StructType> CreateInputType() {
  static const auto t = NewStructType(
      "operation-input",
      {{"spec", NewReferenceType<ValidationSpec>()}, {"filter", NewOptionalType(NewReferenceType<FilterSpec>())}},
      &NativeTypeOf<quarn::data::StructValuePtr>(), {{"spec", "Spec"}, {"filter", "Filter"}});
  return t;
}

const OperationRestMetadata& CreateRest() {
  static const OperationRestMetadata m = [] {
    OperationRestMetadata r;
    for (const auto& f : CreateInputType()->Fields()) {
      r.fields[f.name] = f.type;
      r.fieldNameMap[f.name] = f.nativeName;
    }
    r.urlTemplate = "/korvane/lcm/interop";
    r.httpMethod = "POST";
    r.successCode = 202;
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500},
                      {"com.tarvik.quarn.std.errors.invalid_argument", 400},
                      {"com.tarvik.quarn.std.errors.unauthenticated", 401},
                      {"com.tarvik.quarn.std.errors.unauthorized", 403}};
    return r;
  }();
  return m;
}

class interopValidationClient final : public InteropValidationClient {
 public:
  explicit interopValidationClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  Result<std::string> Create_TaskWithContext(const Context& ctx, const std::vector<ComponentSpec>& components,
                                             const std::optional<FilterSpec>& filter) override {
    StructValueBuilder b(CreateInputType(), connector_->TypeConverter());
    b.AddStructField("Spec", ValidationSpec{components});
    b.AddStructField("Filter", filter);
    auto out = quarnsdk::Call(ctx, *connector_, kInteropValidationInterface, "create$task", CreateRest(), b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<std::string>(*connector_, *out, NewIdType({"com.tarvik.pqy.task"}));
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

InteropValidationClientPtr NewInteropValidationClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<interopValidationClient>(std::move(connector));
}

}  // namespace zelc::interop

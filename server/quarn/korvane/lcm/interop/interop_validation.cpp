#include "server/quarn/korvane/lcm/interop/interop_validation.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::interop {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {

std::string Name(std::string_view shortName) { return std::string(kInteropValidationInterface) + "." + std::string(shortName); }
BindingTypePtr Opt(BindingTypePtr t) { return NewOptionalType(std::move(t)); }

}  // namespace

BindingTypePtr InteropValidationComponentBindingType() {
  using R = InteropValidationComponent;
  return RecordBuilder<R>(Name("component"))
      .Field("product_name", QUARN_MEMBER(R, ProductName), NewStringType())
      .Field("identifier", QUARN_MEMBER(R, Identifier), Opt(NewStringType()))
      .Field("version", QUARN_MEMBER(R, Version), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr InteropValidationDeploymentConfigBindingType() {
  using R = InteropValidationDeploymentConfig;
  return RecordBuilder<R>(Name("deployment_config"))
      .Field("deployment_targets", QUARN_MEMBER(R, DeploymentTargets),
             NewListType(NewReferenceType<InteropValidationComponent>()))
      .Struct();
}

BindingTypePtr InteropValidationComponentSpecBindingType() {
  using R = InteropValidationComponentSpec;
  return RecordBuilder<R>(Name("component_spec"))
      .Field("deployment_config", QUARN_MEMBER(R, DeploymentConfig),
             Opt(NewReferenceType<InteropValidationDeploymentConfig>()))
      .Field("product_name", QUARN_MEMBER(R, ProductName), NewStringType())
      .Field("identifier", QUARN_MEMBER(R, Identifier), Opt(NewStringType()))
      .Field("version", QUARN_MEMBER(R, Version), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr InteropValidationSpecBindingType() {
  using R = InteropValidationSpec;
  return RecordBuilder<R>(Name("spec"))
      .Field("components", QUARN_MEMBER(R, Components), NewListType(NewReferenceType<InteropValidationComponentSpec>()))
      .Struct();
}

BindingTypePtr InteropValidationFilterSpecBindingType() {
  using R = InteropValidationFilterSpec;
  return RecordBuilder<R>(Name("filter_spec"))
      .Field("product_names", QUARN_MEMBER(R, ProductNames), NewListType(NewStringType()))
      .Struct();
}

BindingTypePtr InteropValidationProductInfoBindingType() {
  using R = InteropValidationProductInfo;
  return RecordBuilder<R>(Name("product_info"))
      .Field("display_name", QUARN_MEMBER(R, DisplayName), NewStringType())
      .Field("name", QUARN_MEMBER(R, Name), NewStringType())
      .Field("category", QUARN_MEMBER(R, Category),
             NewEnumType<InteropValidationProductCategoryEnum>(Name("product_category")))
      .Struct();
}

BindingTypePtr InteropValidationTargetComponentBindingType() {
  using R = InteropValidationTargetComponent;
  return RecordBuilder<R>(Name("target_component"))
      .Field("identifier", QUARN_MEMBER(R, Identifier), Opt(NewStringType()))
      .Field("product", QUARN_MEMBER(R, Product), NewReferenceType<InteropValidationProductInfo>())
      .Field("version", QUARN_MEMBER(R, Version), NewStringType())
      .Field("name", QUARN_MEMBER(R, Name), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr InteropValidationSummaryBindingType() {
  using R = InteropValidationSummary;
  return RecordBuilder<R>(Name("summary"))
      .Field("compatible_count", QUARN_MEMBER(R, CompatibleCount), NewIntegerType())
      .Field("incompatible_count", QUARN_MEMBER(R, IncompatibleCount), NewIntegerType())
      .Field("unknown_count", QUARN_MEMBER(R, UnknownCount), NewIntegerType())
      .Struct();
}

BindingTypePtr InteropValidationComponentInstanceBindingType() {
  using R = InteropValidationComponentInstance;
  return RecordBuilder<R>(Name("component_instance"))
      .Field("identifier", QUARN_MEMBER(R, Identifier), NewStringType())
      .Field("product", QUARN_MEMBER(R, Product), NewReferenceType<InteropValidationProductInfo>())
      .Field("version", QUARN_MEMBER(R, Version), Opt(NewStringType()))
      .Field("name", QUARN_MEMBER(R, Name), NewStringType())
      .Field("auto", QUARN_MEMBER(R, Auto), NewBooleanType())
      .Struct();
}

BindingTypePtr InteropValidationReleaseInfoBindingType() {
  using R = InteropValidationReleaseInfo;
  return RecordBuilder<R>(Name("release_info"))
      .Field("version", QUARN_MEMBER(R, Version), NewStringType())
      .Field("note", QUARN_MEMBER(R, Note), Opt(NewUriType()))
      .Struct();
}

BindingTypePtr InteropValidationAssociatedComponentBindingType() {
  using R = InteropValidationAssociatedComponent;
  return RecordBuilder<R>(Name("associated_component"))
      .Field("component", QUARN_MEMBER(R, Component), NewReferenceType<InteropValidationComponentInstance>())
      .Field("status", QUARN_MEMBER(R, Status),
             NewEnumType<InteropValidationCompatibilityStatusEnum>(Name("compatibility_status")))
      .Field("compatible_releases", QUARN_MEMBER(R, CompatibleReleases),
             NewListType(NewReferenceType<InteropValidationReleaseInfo>()))
      .Field("linked_components", QUARN_MEMBER(R, LinkedComponents),
             Opt(NewListType(NewReferenceType<InteropValidationAssociatedComponent>())))
      .Struct();
}

BindingTypePtr InteropValidationReportRowBindingType() {
  using R = InteropValidationReportRow;
  return RecordBuilder<R>(Name("report_row"))
      .Field("target_component", QUARN_MEMBER(R, TargetComponent), NewReferenceType<InteropValidationTargetComponent>())
      .Field("summary", QUARN_MEMBER(R, Summary), NewReferenceType<InteropValidationSummary>())
      .Field("associated_components", QUARN_MEMBER(R, AssociatedComponents),
             NewListType(NewReferenceType<InteropValidationAssociatedComponent>()))
      .Struct();
}

BindingTypePtr InteropValidationReportBindingType() {
  using R = InteropValidationReport;
  return RecordBuilder<R>(Name("report"))
      .Field("date_created", QUARN_MEMBER(R, DateCreated), NewDateTimeType())
      .Field("rows", QUARN_MEMBER(R, Rows), NewListType(NewReferenceType<InteropValidationReportRow>()))
      .Struct();
}

BindingTypePtr InteropValidationResultBindingType() {
  using R = InteropValidationResult;
  return RecordBuilder<R>(Name("result"))
      .Field("report", QUARN_MEMBER(R, Report), NewReferenceType<InteropValidationReport>())
      .Field("issues", QUARN_MEMBER(R, Issues), Opt(NewReferenceType<notifications::Notifications>()))
      .Field("csv_report", QUARN_MEMBER(R, CsvReport), Opt(NewIdType({"com.tarvik.korvane.lcm.report"})))
      .Struct();
}

// The converter keeps one description per record.
#define ZELC_KEPT_TYPE(R)                             \
  BindingTypePtr R::Type__() {                        \
    static const BindingTypePtr t = R##BindingType(); \
    return t;                                         \
  }
ZELC_KEPT_TYPE(InteropValidationComponent)
ZELC_KEPT_TYPE(InteropValidationDeploymentConfig)
ZELC_KEPT_TYPE(InteropValidationComponentSpec)
ZELC_KEPT_TYPE(InteropValidationSpec)
ZELC_KEPT_TYPE(InteropValidationFilterSpec)
ZELC_KEPT_TYPE(InteropValidationProductInfo)
ZELC_KEPT_TYPE(InteropValidationTargetComponent)
ZELC_KEPT_TYPE(InteropValidationSummary)
ZELC_KEPT_TYPE(InteropValidationComponentInstance)
ZELC_KEPT_TYPE(InteropValidationReleaseInfo)
ZELC_KEPT_TYPE(InteropValidationAssociatedComponent)
ZELC_KEPT_TYPE(InteropValidationReportRow)
ZELC_KEPT_TYPE(InteropValidationReport)
ZELC_KEPT_TYPE(InteropValidationResult)
#undef ZELC_KEPT_TYPE

sk::Table<InteropValidationProvider> InteropValidationTable() {
  using P = InteropValidationProvider;
  sk::Table<P> t{"InteropValidation", std::string(kInteropValidationInterface), {}};
  t.operations = {
      {.wire = "create",
       .invokeName = "create",
       .task = true,
       .inputs = {{"spec", "Spec", NewReferenceType<InteropValidationSpec>(), sk::Placement::kBodyField},
                  {"filter", "Filter", Opt(NewReferenceType<InteropValidationFilterSpec>()), sk::Placement::kBodyField}},
       .output = NewStringType(),
       .taskResult = NewReferenceType<InteropValidationResult>(),
       .errors = {sk::Unauthenticated(), sk::Unauthorized(), sk::InvalidArgument(), sk::ErrorKind(), sk::ServiceUnavailable()},
       .httpMethod = "POST",
       .urlTemplate = "/korvane/lcm/interop",
       .successCode = 202,
       .call = sk::Call(&P::Create)},
  };
  return t;
}

sk::ApiInterfacePtr NewInteropValidationApiInterface(std::shared_ptr<InteropValidationProvider> provider) {
  return sk::NewApiInterface(InteropValidationTable(), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::interop

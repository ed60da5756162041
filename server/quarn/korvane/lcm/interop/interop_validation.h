// The interoperability validation interface
// "com.tarvik.korvane.lcm.interop.interop_validation": its records and its
// one operation, "create", run as a task (POST "/korvane/lcm/interop", body
// fields "spec" and "filter", 202 and the task's identifier; the task's
// result is an InteropValidationResult). This is the interface's one
// definition: the skeleton serves it (NewInteropValidationApiInterface over
// a provider) and the client (server/quarn/sdk/korvane/lcm/interop) sends
// and reads by it.
//
//   InteropValidationComponentSpec c;
//   c.ProductName = "com.tarvik.Korvane";
//   c.Version = "9.0.1";
//   auto dv = InteropValidationSpec{{}, {c}}.GetDataValue__();
//
// No structure has a union rule; enumerations carry any text. An absent
// optional list differs from an empty one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/uri.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/notifications/notifications.h"
#include "server/quarn/skeleton/skeleton.h"

namespace quarn::tasks {
class Manager;
}

namespace zelc::quarnapi::korvane::lcm::interop {

using quarn::bindings::BindingTypePtr;
using quarn::bindings::TimePoint;
using quarn::bindings::Uri;
template <class R>
using Record = deployment::common::Record<R>;

inline constexpr std::string_view kInteropValidationInterface = "com.tarvik.korvane.lcm.interop.interop_validation";

struct InteropValidationProductCategoryEnum : deployment::common::TextEnum {  // "EXTENSION", "INFRASTRUCTURE"
  using TextEnum::TextEnum;
};
struct InteropValidationCompatibilityStatusEnum : deployment::common::TextEnum {  // "COMPATIBLE", ...
  using TextEnum::TextEnum;
};
inline constexpr std::string_view kCompatible = "COMPATIBLE";
inline constexpr std::string_view kIncompatible = "INCOMPATIBLE";
inline constexpr std::string_view kUnknown = "UNKNOWN";

// "...interop_validation.component"
struct InteropValidationComponent : Record<InteropValidationComponent> {
  std::string ProductName;
  std::optional<std::string> Identifier;
  std::optional<std::string> Version;
  static BindingTypePtr Type__();
};

// "...interop_validation.deployment_config"
struct InteropValidationDeploymentConfig : Record<InteropValidationDeploymentConfig> {
  std::vector<InteropValidationComponent> DeploymentTargets;
  static BindingTypePtr Type__();
};

// "...interop_validation.component_spec"
struct InteropValidationComponentSpec : Record<InteropValidationComponentSpec> {
  std::optional<InteropValidationDeploymentConfig> DeploymentConfig;
  std::string ProductName;
  std::optional<std::string> Identifier;
  std::optional<std::string> Version;
  static BindingTypePtr Type__();
};

// "...interop_validation.spec"
struct InteropValidationSpec : Record<InteropValidationSpec> {
  std::vector<InteropValidationComponentSpec> Components;
  static BindingTypePtr Type__();
};

// "...interop_validation.filter_spec"
struct InteropValidationFilterSpec : Record<InteropValidationFilterSpec> {
  std::vector<std::string> ProductNames;
  static BindingTypePtr Type__();
};

// "...interop_validation.product_info"
struct InteropValidationProductInfo : Record<InteropValidationProductInfo> {
  std::string DisplayName;
  std::string Name;
  InteropValidationProductCategoryEnum Category;
  static BindingTypePtr Type__();
};

// "...interop_validation.target_component"
struct InteropValidationTargetComponent : Record<InteropValidationTargetComponent> {
  std::optional<std::string> Identifier;
  InteropValidationProductInfo Product;
  std::string Version;
  std::optional<std::string> Name;
  static BindingTypePtr Type__();
};

// "...interop_validation.summary"
struct InteropValidationSummary : Record<InteropValidationSummary> {
  std::int64_t CompatibleCount = 0;
  std::int64_t IncompatibleCount = 0;
  std::int64_t UnknownCount = 0;
  static BindingTypePtr Type__();
};

// "...interop_validation.component_instance"
struct InteropValidationComponentInstance : Record<InteropValidationComponentInstance> {
  std::string Identifier;
  InteropValidationProductInfo Product;
  std::optional<std::string> Version;
  std::string Name;
  bool Auto = false;
  static BindingTypePtr Type__();
};

// "...interop_validation.release_info"
struct InteropValidationReleaseInfo : Record<InteropValidationReleaseInfo> {
  std::string Version;
  std::optional<Uri> Note;
  static BindingTypePtr Type__();
};

// "...interop_validation.associated_component"; linked components nest in
// it to any depth (the converter's own nesting bound applies).
struct InteropValidationAssociatedComponent : Record<InteropValidationAssociatedComponent> {
  InteropValidationComponentInstance Component;
  InteropValidationCompatibilityStatusEnum Status;
  std::vector<InteropValidationReleaseInfo> CompatibleReleases;
  std::optional<std::vector<InteropValidationAssociatedComponent>> LinkedComponents;
  static BindingTypePtr Type__();
};

// "...interop_validation.report_row"
struct InteropValidationReportRow : Record<InteropValidationReportRow> {
  InteropValidationTargetComponent TargetComponent;
  InteropValidationSummary Summary;
  std::vector<InteropValidationAssociatedComponent> AssociatedComponents;
  static BindingTypePtr Type__();
};

// "...interop_validation.report"
struct InteropValidationReport : Record<InteropValidationReport> {
  TimePoint DateCreated = quarn::bindings::ZeroTime();  // no date: the zero time
  std::vector<InteropValidationReportRow> Rows;
  static BindingTypePtr Type__();
};

// "...interop_validation.result": the task's result.
struct InteropValidationResult : Record<InteropValidationResult> {
  InteropValidationReport Report;
  std::optional<notifications::Notifications> Issues;
  std::optional<std::string> CsvReport;  // ID of a "com.tarvik.korvane.lcm.report"
  static BindingTypePtr Type__();
};

BindingTypePtr InteropValidationComponentBindingType();
BindingTypePtr InteropValidationDeploymentConfigBindingType();
BindingTypePtr InteropValidationComponentSpecBindingType();
BindingTypePtr InteropValidationSpecBindingType();
BindingTypePtr InteropValidationFilterSpecBindingType();
BindingTypePtr InteropValidationProductInfoBindingType();
BindingTypePtr InteropValidationTargetComponentBindingType();
BindingTypePtr InteropValidationSummaryBindingType();
BindingTypePtr InteropValidationComponentInstanceBindingType();
BindingTypePtr InteropValidationReleaseInfoBindingType();
BindingTypePtr InteropValidationAssociatedComponentBindingType();
BindingTypePtr InteropValidationReportRowBindingType();
BindingTypePtr InteropValidationReportBindingType();
BindingTypePtr InteropValidationResultBindingType();

class InteropValidationProvider {
 public:
  virtual ~InteropValidationProvider() = default;
  // The identifier of the task started; the execution context carries the
  // task invocation context. filter: nullopt when the caller gave none.
  virtual zelc::Result<std::string> Create(const InteropValidationSpec& spec,
                                           const std::optional<InteropValidationFilterSpec>& filter,
                                           quarn::core::ExecutionContext& ec) = 0;
  // The source of the tasks' results; null when the provider keeps none.
  virtual std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() { return nullptr; }
};

skeleton::Table<InteropValidationProvider> InteropValidationTable();
skeleton::ApiInterfacePtr NewInteropValidationApiInterface(std::shared_ptr<InteropValidationProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::interop

// Client of the lifecycle service's interoperability validation
// "com.tarvik.korvane.lcm.interop.interop_validation": its "create" started
// as a task, and the result record the task gives. Only the fields the
// callers read are in the records; the converter passes over the others.
//
//   auto c = interop::NewInteropValidationClient(connector);   // makes no call
//   auto id = c->Create_TaskWithContext(ctx, {{.ProductName = "com.tarvik.Korvane", .Version = "9.0"}}, filter);
//   auto r = remote::ConvertTaskResult<interop::InteropValidationResult>(ctx, info, interop::InteropValidationResultBindingType());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::interop {

inline constexpr std::string_view kInteropValidationInterface = "com.tarvik.korvane.lcm.interop.interop_validation";
inline constexpr std::string_view kCompatible = "COMPATIBLE";
inline constexpr std::string_view kIncompatible = "INCOMPATIBLE";
inline constexpr std::string_view kUnknown = "UNKNOWN";

struct ComponentSpec {
  quarn::data::StructValuePtr DeploymentConfig;  // "deployment_config", optional
  std::string ProductName;                       // "product_name"
  std::optional<std::string> Identifier;         // "identifier"
  std::optional<std::string> Version;            // "version"
  static quarn::bindings::BindingTypePtr Type__();
};

struct FilterSpec {
  std::vector<std::string> ProductNames;  // "product_names"
  static quarn::bindings::BindingTypePtr Type__();
};

struct Product {
  std::optional<std::string> DisplayName;  // "display_name"
  std::string Name;                        // "name"
  std::optional<std::string> Category;     // "category"
  static quarn::bindings::BindingTypePtr Type__();
};

struct TargetComponent {
  Product Product_;                   // "product"
  std::string Version;                // "version"
  std::optional<std::string> Name;    // "name"
  static quarn::bindings::BindingTypePtr Type__();
};

struct Summary {
  int64_t CompatibleCount = 0;    // "compatible_count"
  int64_t IncompatibleCount = 0;  // "incompatible_count"
  int64_t UnknownCount = 0;       // "unknown_count"
  static quarn::bindings::BindingTypePtr Type__();
};

struct Component {
  Product Product_;                    // "product"
  std::optional<std::string> Version;  // "version"
  std::string Name;                    // "name"
  static quarn::bindings::BindingTypePtr Type__();
};

struct Release {
  std::string Version;              // "version"
  std::optional<std::string> Note;  // "note"
  static quarn::bindings::BindingTypePtr Type__();
};

struct AssociatedComponent {
  Component Component_;                     // "component"
  std::string Status;                       // "status": COMPATIBLE, INCOMPATIBLE, UNKNOWN
  std::vector<Release> CompatibleReleases;  // "compatible_releases"
  static quarn::bindings::BindingTypePtr Type__();
};

struct ReportRow {
  TargetComponent TargetComponent_;                       // "target_component"
  interop::Summary Summary_;                              // "summary"
  std::vector<AssociatedComponent> AssociatedComponents;  // "associated_components"
  static quarn::bindings::BindingTypePtr Type__();
};

struct Report {
  std::vector<ReportRow> Rows;  // "rows"
  static quarn::bindings::BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.interop.interop_validation.result".
struct InteropValidationResult {
  interop::Report Report_;                                           // "report"
  std::optional<quarnapi::notifications::Notifications> Issues;      // "issues"
  static quarn::bindings::BindingTypePtr Type__();
};

quarn::bindings::BindingTypePtr InteropValidationResultBindingType();

class InteropValidationClient {
 public:
  virtual ~InteropValidationClient() = default;
  // Starts "create$task"; the task's identifier.
  virtual Result<std::string> Create_TaskWithContext(const Context& ctx, const std::vector<ComponentSpec>& components,
                                                     const std::optional<FilterSpec>& filter) = 0;
};
using InteropValidationClientPtr = std::shared_ptr<InteropValidationClient>;

InteropValidationClientPtr NewInteropValidationClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::interop

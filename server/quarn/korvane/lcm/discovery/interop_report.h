// The planning interoperability report as the served API gives it: the
// interface "com.tarvik.korvane.lcm.discovery.interop_report" with its one
// operation, "create", run as a task (POST
// "/korvane/lcm/discovery/interop-report?tvk-task=true", the whole body the
// spec, 202 and the task's identifier), the spec of a request and the
// result its task stores.
//
//   auto api = discovery::NewInteropReportApiInterface(provider);   // a DualInterface
//   discovery::InteropReportResult r;
//   r.Report_.Summary_.CompatibleCount = 2;
//   util::quarn::TaskResult::Of(r);
//   auto dv = r.GetDataValue__();   // a STRUCTURE value, or the messages
#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/uri.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/notifications/notifications.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::discovery {

using quarn::bindings::BindingTypePtr;

inline constexpr std::string_view kInteropReportInterface = "com.tarvik.korvane.lcm.discovery.interop_report";

// "com.tarvik.korvane.lcm.discovery.interop_report.spec"
struct InteropReportSpec : deployment::common::Record<InteropReportSpec> {
  std::string TargetVersion;  // "target_version", required; empty: the installed release
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.product"
struct Product : deployment::common::Record<Product> {
  std::string InstalledProduct;              // "installed_product"
  std::string Name;                          // "name"
  std::string Version;                       // "version"
  std::optional<std::string> TargetVersion;  // "target_version"
  std::vector<std::string> Deployments;      // "deployments"
  bool Auto = false;                         // "auto"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.interop_report.release_info"
struct InteropReportReleaseInfo : deployment::common::Record<InteropReportReleaseInfo> {
  std::string Version;                        // "version"
  std::optional<quarn::bindings::Uri> Note;   // "note"
  static BindingTypePtr Type__();
  // One release record from plain JSON: members matched without regard to
  // case, others ignored; a note that is not a URI fails and leaves Note
  // as it was (Version is already read).
  zelc::Status UnmarshalJSON(std::string_view text);
};

// "com.tarvik.korvane.lcm.discovery.interop_report.report_row"
struct InteropReportReportRow : deployment::common::Record<InteropReportReportRow> {
  discovery::Product Product_;                            // "product"
  bool Compatible = false;                                // "compatible"
  std::vector<InteropReportReleaseInfo> CompatibleReleases;  // "compatible_releases"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.interop_report.report_summary"
struct InteropReportReportSummary : deployment::common::Record<InteropReportReportSummary> {
  std::int64_t CompatibleCount = 0;    // "compatible_count"
  std::int64_t IncompatibleCount = 0;  // "incompatible_count"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.interop_report.report"
struct InteropReportReport : deployment::common::Record<InteropReportReport> {
  quarn::bindings::TimePoint DateCreated = quarn::bindings::ZeroTime();  // "date_created"; no date: the zero time
  discovery::Product TargetProduct;                              // "target_product"
  std::vector<InteropReportReportRow> Products;                  // "products"
  std::optional<quarnapi::notifications::Notifications> Issues;  // "issues"
  InteropReportReportSummary Summary_;                           // "summary"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.interop_report.result"
struct InteropReportResult : deployment::common::Record<InteropReportResult> {
  InteropReportReport Report_;           // "report"
  std::optional<std::string> CsvReport;  // "csv_report"
  static BindingTypePtr Type__();
};

BindingTypePtr InteropReportSpecBindingType();
BindingTypePtr InteropReportResultBindingType();
BindingTypePtr InteropReportReportBindingType();
BindingTypePtr InteropReportReportRowBindingType();
BindingTypePtr InteropReportReportSummaryBindingType();
BindingTypePtr InteropReportReleaseInfoBindingType();

class InteropReportProvider {
 public:
  virtual ~InteropReportProvider() = default;
  // The identifier of the task started; spec: nullopt when the call carried
  // none. The execution context carries the task invocation context.
  virtual zelc::Result<std::string> Create(const std::optional<InteropReportSpec>& spec,
                                           quarn::core::ExecutionContext& ec) = 0;
  virtual std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() = 0;
};

skeleton::Table<InteropReportProvider> InteropReportTable();
skeleton::ApiInterfacePtr NewInteropReportApiInterface(std::shared_ptr<InteropReportProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::discovery

// The records of the planning interoperability report as the served API
// gives them: the spec of a report request and the result its task stores.
//
//   discovery::InteropReportResult r;
//   r.Report_.Summary_.CompatibleCount = 2;
//   util::quarn::TaskResult::Of(r);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/uri.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::quarnapi::korvane::lcm::discovery {

using quarn::bindings::BindingTypePtr;

// "com.tarvik.korvane.lcm.discovery.interop_report.spec"
struct InteropReportSpec {
  std::optional<std::string> TargetVersion;  // "target_version"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.product"
struct Product {
  std::string InstalledProduct;              // "installed_product"
  std::string Name;                          // "name"
  std::string Version;                       // "version"
  std::optional<std::string> TargetVersion;  // "target_version"
  std::vector<std::string> Deployments;      // "deployments"
  bool Auto = false;                         // "auto"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.interop_report.release_info"
struct InteropReportReleaseInfo {
  std::string Version;                        // "version"
  std::optional<quarn::bindings::Uri> Note;   // "note"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.interop_report.report_row"
struct InteropReportReportRow {
  discovery::Product Product_;                            // "product"
  bool Compatible = false;                                // "compatible"
  std::vector<InteropReportReleaseInfo> CompatibleReleases;  // "compatible_releases"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.interop_report.report_summary"
struct InteropReportReportSummary {
  std::int64_t CompatibleCount = 0;    // "compatible_count"
  std::int64_t IncompatibleCount = 0;  // "incompatible_count"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.interop_report.report"
struct InteropReportReport {
  quarn::bindings::TimePoint DateCreated{};                      // "date_created"
  discovery::Product TargetProduct;                              // "target_product"
  std::vector<InteropReportReportRow> Products;                  // "products"
  std::optional<quarnapi::notifications::Notifications> Issues;  // "issues"
  InteropReportReportSummary Summary_;                           // "summary"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.discovery.interop_report.result"
struct InteropReportResult {
  InteropReportReport Report_;           // "report"
  std::optional<std::string> CsvReport;  // "csv_report"
  static BindingTypePtr Type__();
};

}  // namespace zelc::quarnapi::korvane::lcm::discovery

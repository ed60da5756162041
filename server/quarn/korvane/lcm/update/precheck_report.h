// The record of the planning precheck report as the served API gives it:
// the result its task stores.
//
//   update::PrecheckReportResult r;
//   r.Report_.Summary_.ErrorCount = 1;
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::quarnapi::korvane::lcm::update {

using quarn::bindings::BindingTypePtr;

// "com.tarvik.korvane.lcm.update.precheck_report.summary"
struct PrecheckReportSummary {
  std::int64_t ErrorCount = 0;    // "error_count"
  std::int64_t WarningCount = 0;  // "warning_count"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.update.precheck_report.report"
struct PrecheckReportReport {
  quarn::bindings::TimePoint DateCreated{};                      // "date_created"
  std::optional<std::int64_t> EstimatedTimeToUpdate;             // "estimated_time_to_update"
  std::optional<quarnapi::notifications::Notifications> Issues;  // "issues"
  PrecheckReportSummary Summary_;                                // "summary"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.update.precheck_report.result"
struct PrecheckReportResult {
  PrecheckReportReport Report_;          // "report"
  std::optional<std::string> CsvReport;  // "csv_report"
  static BindingTypePtr Type__();
};

}  // namespace zelc::quarnapi::korvane::lcm::update

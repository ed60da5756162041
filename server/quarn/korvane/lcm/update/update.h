// The served update interfaces: the pending updates of the appliance (list
// and get) and the precheck report of one of them (a task). Each is one
// table of the generic skeleton; the work is the provider's.
//
//   auto api = NewPendingApiInterface(provider);   // a DualInterface
//
// REST, below the router's prefix:
//   "/korvane/lcm/update/pending"                            GET 200
//   "/korvane/lcm/update/pending/{version}"                  GET 200
//   "/korvane/lcm/update/pending/{version}/precheck-report"  POST ?tvk-task=true 202
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/notifications/notifications.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::update {

using quarn::bindings::BindingTypePtr;
using quarn::core::ExecutionContext;
using Uri = quarn::bindings::Uri;
using TimePoint = quarn::bindings::TimePoint;
using notifications::Notifications;
namespace common = deployment::common;

inline constexpr std::string_view kPendingInterface = "com.tarvik.korvane.lcm.update.pending";
inline constexpr std::string_view kPrecheckReportInterface = "com.tarvik.korvane.lcm.update.precheck_report";

#define ZELC_UPDATE_ENUM(Name)  \
  struct Name : common::TextEnum { \
    using TextEnum::TextEnum;      \
  }
ZELC_UPDATE_ENUM(PendingSeverityTypeEnum);  // "CRITICAL", "IMPORTANT", "MODERATE"
ZELC_UPDATE_ENUM(PendingUpdateTypeEnum);    // "PATCH", "UPDATE", "UPGRADE"
ZELC_UPDATE_ENUM(PendingPayloadTypeEnum);   // "BUGFIX", "SECURITY", "BUGFIX_AND_SECURITY", ...
ZELC_UPDATE_ENUM(PendingCategoryEnum);      // "BUG", "SECURITY", "FEATURE"
#undef ZELC_UPDATE_ENUM

// The fields a summary and an info share, in wire order.
struct PendingFields {
  std::string PendingUpdate;
  std::string Version;
  TimePoint ReleaseDate{};
  PendingSeverityTypeEnum Severity;
  std::string Build;
  PendingUpdateTypeEnum UpdateType;
  std::optional<PendingPayloadTypeEnum> PayloadType;
  std::optional<bool> Critical;
  PendingCategoryEnum Category;
  bool RebootRequired = false;
  std::optional<bool> QuickPatch;
  std::optional<bool> WorkloadManagementImpact;
  Uri ExecuteURL;
  std::vector<Uri> ReleaseNotes;
};

// "com.tarvik.korvane.lcm.update.pending.summary"
struct PendingSummary : common::Record<PendingSummary>, PendingFields {
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.update.pending.info": "description" first.
struct PendingInfo : common::Record<PendingInfo>, PendingFields {
  std::string Description;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.update.pending.list_result"
struct PendingListResult : common::Record<PendingListResult> {
  TimePoint LastCheckTime{};
  std::optional<std::int64_t> UpdateCount;
  std::optional<std::int64_t> UpgradeCount;
  std::vector<PendingSummary> Updates;
  std::optional<Notifications> Issues;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.update.precheck_report.report_summary"
struct PrecheckReportReportSummary : common::Record<PrecheckReportReportSummary> {
  std::int64_t ErrorCount = 0;
  std::int64_t WarningCount = 0;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.update.precheck_report.report"
struct PrecheckReportReport : common::Record<PrecheckReportReport> {
  TimePoint DateCreated = quarn::bindings::ZeroTime();  // no date: the zero time
  std::optional<std::int64_t> EstimatedTimeToUpdate;
  std::optional<Notifications> Issues;
  PrecheckReportReportSummary Summary;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.update.precheck_report.result", the task's result.
struct PrecheckReportResult : common::Record<PrecheckReportResult> {
  PrecheckReportReport Report;
  std::optional<std::string> CsvReport;
  static BindingTypePtr Type__();
};

BindingTypePtr PendingSummaryBindingType();
BindingTypePtr PendingInfoBindingType();
BindingTypePtr PendingListResultBindingType();
BindingTypePtr PrecheckReportReportSummaryBindingType();
BindingTypePtr PrecheckReportReportBindingType();
BindingTypePtr PrecheckReportResultBindingType();

class PendingProvider {
 public:
  virtual ~PendingProvider() = default;
  virtual Result<PendingInfo> Get(const std::string& version, ExecutionContext& ec) = 0;
  virtual Result<PendingListResult> List(ExecutionContext& ec) = 0;
};

class PrecheckReportProvider {
 public:
  virtual ~PrecheckReportProvider() = default;
  // The task identifier.
  virtual Result<std::string> Create(const std::string& version, ExecutionContext& ec) = 0;
  virtual std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() = 0;
};

skeleton::ApiInterfacePtr NewPendingApiInterface(std::shared_ptr<PendingProvider> provider);
skeleton::ApiInterfacePtr NewPrecheckReportApiInterface(std::shared_ptr<PrecheckReportProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::update

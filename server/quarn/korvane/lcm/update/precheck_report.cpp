#include "server/quarn/korvane/lcm/update/precheck_report.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::update {

using namespace quarn::bindings;

namespace {
std::string Named(std::string_view n) { return "com.tarvik.korvane.lcm.update.precheck_report." + std::string(n); }
}  // namespace

BindingTypePtr PrecheckReportSummary::Type__() {
  using R = PrecheckReportSummary;
  static const auto t = RecordBuilder<R>(Named("summary"))
                            .Field("error_count", QUARN_MEMBER(R, ErrorCount), NewIntegerType())
                            .Field("warning_count", QUARN_MEMBER(R, WarningCount), NewIntegerType())
                            .Struct();
  return t;
}

BindingTypePtr PrecheckReportReport::Type__() {
  using R = PrecheckReportReport;
  static const auto t =
      RecordBuilder<R>(Named("report"))
          .Field("date_created", QUARN_MEMBER(R, DateCreated), NewDateTimeType())
          .Field("estimated_time_to_update", QUARN_MEMBER(R, EstimatedTimeToUpdate), NewOptionalType(NewIntegerType()))
          .Field("issues", QUARN_MEMBER(R, Issues),
                 NewOptionalType(NewReferenceType<quarnapi::notifications::Notifications>()))
          .Field("summary", QUARN_MEMBER(R, Summary_), NewReferenceType<PrecheckReportSummary>())
          .Struct();
  return t;
}

BindingTypePtr PrecheckReportResult::Type__() {
  using R = PrecheckReportResult;
  static const auto t = RecordBuilder<R>(Named("result"))
                            .Field("report", QUARN_MEMBER(R, Report_), NewReferenceType<PrecheckReportReport>())
                            .Field("csv_report", QUARN_MEMBER(R, CsvReport), NewOptionalType(NewIdType()))
                            .Struct();
  return t;
}

}  // namespace zelc::quarnapi::korvane::lcm::update

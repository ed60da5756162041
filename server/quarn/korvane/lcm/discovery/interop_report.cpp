#include "server/quarn/korvane/lcm/discovery/interop_report.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::discovery {

using namespace quarn::bindings;

namespace {
std::string Named(std::string_view n) { return "com.tarvik.korvane.lcm.discovery." + std::string(n); }
BindingTypePtr Notifications() { return NewReferenceType<quarnapi::notifications::Notifications>(); }
}  // namespace

BindingTypePtr InteropReportSpec::Type__() {
  using R = InteropReportSpec;
  static const auto t = RecordBuilder<R>(Named("interop_report.spec"))
                            .Field("target_version", QUARN_MEMBER(R, TargetVersion), NewOptionalType(NewStringType()))
                            .Struct();
  return t;
}

BindingTypePtr Product::Type__() {
  using R = Product;
  static const auto t = RecordBuilder<R>(Named("product"))
                            .Field("installed_product", QUARN_MEMBER(R, InstalledProduct), NewStringType())
                            .Field("name", QUARN_MEMBER(R, Name), NewStringType())
                            .Field("version", QUARN_MEMBER(R, Version), NewStringType())
                            .Field("target_version", QUARN_MEMBER(R, TargetVersion), NewOptionalType(NewStringType()))
                            .Field("deployments", QUARN_MEMBER(R, Deployments), NewListType(NewStringType()))
                            .Field("auto", QUARN_MEMBER(R, Auto), NewBooleanType())
                            .Struct();
  return t;
}

BindingTypePtr InteropReportReleaseInfo::Type__() {
  using R = InteropReportReleaseInfo;
  static const auto t = RecordBuilder<R>(Named("interop_report.release_info"))
                            .Field("version", QUARN_MEMBER(R, Version), NewStringType())
                            .Field("note", QUARN_MEMBER(R, Note), NewOptionalType(NewUriType()))
                            .Struct();
  return t;
}

BindingTypePtr InteropReportReportRow::Type__() {
  using R = InteropReportReportRow;
  static const auto t =
      RecordBuilder<R>(Named("interop_report.report_row"))
          .Field("product", QUARN_MEMBER(R, Product_), NewReferenceType<Product>())
          .Field("compatible", QUARN_MEMBER(R, Compatible), NewBooleanType())
          .Field("compatible_releases", QUARN_MEMBER(R, CompatibleReleases),
                 NewListType(NewReferenceType<InteropReportReleaseInfo>()))
          .Struct();
  return t;
}

BindingTypePtr InteropReportReportSummary::Type__() {
  using R = InteropReportReportSummary;
  static const auto t = RecordBuilder<R>(Named("interop_report.report_summary"))
                            .Field("compatible_count", QUARN_MEMBER(R, CompatibleCount), NewIntegerType())
                            .Field("incompatible_count", QUARN_MEMBER(R, IncompatibleCount), NewIntegerType())
                            .Struct();
  return t;
}

BindingTypePtr InteropReportReport::Type__() {
  using R = InteropReportReport;
  static const auto t =
      RecordBuilder<R>(Named("interop_report.report"))
          .Field("date_created", QUARN_MEMBER(R, DateCreated), NewDateTimeType())
          .Field("target_product", QUARN_MEMBER(R, TargetProduct), NewReferenceType<Product>())
          .Field("products", QUARN_MEMBER(R, Products), NewListType(NewReferenceType<InteropReportReportRow>()))
          .Field("issues", QUARN_MEMBER(R, Issues), NewOptionalType(Notifications()))
          .Field("summary", QUARN_MEMBER(R, Summary_), NewReferenceType<InteropReportReportSummary>())
          .Struct();
  return t;
}

BindingTypePtr InteropReportResult::Type__() {
  using R = InteropReportResult;
  static const auto t = RecordBuilder<R>(Named("interop_report.result"))
                            .Field("report", QUARN_MEMBER(R, Report_), NewReferenceType<InteropReportReport>())
                            .Field("csv_report", QUARN_MEMBER(R, CsvReport), NewOptionalType(NewIdType()))
                            .Struct();
  return t;
}

}  // namespace zelc::quarnapi::korvane::lcm::discovery

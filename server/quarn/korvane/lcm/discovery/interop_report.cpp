#include "server/quarn/korvane/lcm/discovery/interop_report.h"

#include <nlohmann/json.hpp>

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
                            .Field("target_version", QUARN_MEMBER(R, TargetVersion), NewStringType())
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
                            .Field("csv_report", QUARN_MEMBER(R, CsvReport), NewOptionalType(NewIdType({"com.tarvik.korvane.lcm.report"})))
                            .Struct();
  return t;
}

BindingTypePtr InteropReportSpecBindingType() { return InteropReportSpec::Type__(); }
BindingTypePtr InteropReportResultBindingType() { return InteropReportResult::Type__(); }
BindingTypePtr InteropReportReportBindingType() { return InteropReportReport::Type__(); }
BindingTypePtr InteropReportReportRowBindingType() { return InteropReportReportRow::Type__(); }
BindingTypePtr InteropReportReportSummaryBindingType() { return InteropReportReportSummary::Type__(); }
BindingTypePtr InteropReportReleaseInfoBindingType() { return InteropReportReleaseInfo::Type__(); }

namespace {

bool SameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

zelc::Status InteropReportReleaseInfo::UnmarshalJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return zelc::Fail("invalid JSON text of a release record");
  if (j.is_null()) return zelc::Ok();
  if (!j.is_object()) return zelc::Fail("a release record is not a JSON object");
  const nlohmann::json* version = nullptr;
  const nlohmann::json* note = nullptr;
  // An exact name wins over a name that differs in case only.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "version" || (!version && SameFold(it.key(), "version"))) version = &*it;
    if (it.key() == "note" || (!note && SameFold(it.key(), "note"))) note = &*it;
  }
  if (version && !version->is_null() && !version->is_string()) return zelc::Fail("version: not a string");
  if (note && !note->is_null() && !note->is_string()) return zelc::Fail("note: not a string");
  if (version && version->is_string()) Version = version->get<std::string>();
  if (!note || note->is_null()) {
    Note.reset();
    return zelc::Ok();
  }
  auto uri = Uri::Parse(note->get<std::string>());
  if (!uri) return zelc::Fail(uri.error());
  Note = *uri;
  return zelc::Ok();
}

namespace sk = skeleton;

sk::Table<InteropReportProvider> InteropReportTable() {
  using P = InteropReportProvider;
  sk::Table<P> t{"InteropReport", std::string(kInteropReportInterface), {}};
  t.operations = {
      {.wire = "create",
       .invokeName = "create",
       .task = true,
       .inputs = {{"spec", "Spec", NewOptionalType(NewReferenceType<InteropReportSpec>()), sk::Placement::kBody}},
       .output = NewStringType(),
       .taskResult = NewReferenceType<InteropReportResult>(),
       .errors = {sk::Unauthenticated(), sk::ErrorKind(), sk::ServiceUnavailable()},
       .httpMethod = "POST",
       .urlTemplate = "/korvane/lcm/discovery/interop-report",
       .successCode = 202,
       .call = sk::Call(&P::Create)},
  };
  return t;
}

sk::ApiInterfacePtr NewInteropReportApiInterface(std::shared_ptr<InteropReportProvider> provider) {
  return sk::NewApiInterface(InteropReportTable(), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::discovery

#include "server/quarn/korvane/lcm/update/update.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::update {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {

const std::string kPending = "com.tarvik.korvane.lcm.update.pending";
const std::string kReport = "com.tarvik.korvane.lcm.update.precheck_report";
BindingTypePtr Optional(BindingTypePtr t) { return NewOptionalType(std::move(t)); }
BindingTypePtr NotificationsRef() { return NewReferenceType(&notifications::NotificationsBindingType); }
BindingTypePtr VersionId() { return NewIdType({kPending}); }

template <class R>
RecordBuilder<R>& PendingFieldsOf(RecordBuilder<R>& b) {
  return b.Field("pending_update", QUARN_MEMBER(R, PendingUpdate), VersionId())
      .Field("version", QUARN_MEMBER(R, Version), NewStringType())
      .Field("release_date", QUARN_MEMBER(R, ReleaseDate), NewDateTimeType())
      .Field("severity", QUARN_MEMBER(R, Severity), NewEnumType<PendingSeverityTypeEnum>(kPending + ".severity_type"))
      .Field("build", QUARN_MEMBER(R, Build), NewStringType())
      .Field("update_type", QUARN_MEMBER(R, UpdateType), NewEnumType<PendingUpdateTypeEnum>(kPending + ".update_type"))
      .Field("payload_type", QUARN_MEMBER(R, PayloadType),
             Optional(NewEnumType<PendingPayloadTypeEnum>(kPending + ".payload_type")))
      .Field("critical", QUARN_MEMBER(R, Critical), Optional(NewBooleanType()))
      .Field("category", QUARN_MEMBER(R, Category), NewEnumType<PendingCategoryEnum>(kPending + ".category"))
      .Field("reboot_required", QUARN_MEMBER(R, RebootRequired), NewBooleanType())
      .Field("quick_patch", QUARN_MEMBER(R, QuickPatch), Optional(NewBooleanType()))
      .Field("workload_management_impact", QUARN_MEMBER(R, WorkloadManagementImpact), Optional(NewBooleanType()))
      .Field("execute_URL", QUARN_MEMBER(R, ExecuteURL), NewUriType())
      .Field("release_notes", QUARN_MEMBER(R, ReleaseNotes), NewListType(NewUriType()));
}

}  // namespace

BindingTypePtr PendingSummaryBindingType() {
  RecordBuilder<PendingSummary> b(kPending + ".summary");
  return PendingFieldsOf(b).Struct();
}

BindingTypePtr PendingInfoBindingType() {
  using R = PendingInfo;
  RecordBuilder<R> b(kPending + ".info");
  b.Field("description", QUARN_MEMBER(R, Description), NewStringType());
  return PendingFieldsOf(b).Struct();
}

BindingTypePtr PendingListResultBindingType() {
  using R = PendingListResult;
  return RecordBuilder<R>(kPending + ".list_result")
      .Field("last_check_time", QUARN_MEMBER(R, LastCheckTime), NewDateTimeType())
      .Field("update_count", QUARN_MEMBER(R, UpdateCount), Optional(NewIntegerType()))
      .Field("upgrade_count", QUARN_MEMBER(R, UpgradeCount), Optional(NewIntegerType()))
      .Field("updates", QUARN_MEMBER(R, Updates), NewListType(NewReferenceType(&PendingSummaryBindingType)))
      .Field("issues", QUARN_MEMBER(R, Issues), Optional(NotificationsRef()))
      .Struct();
}

BindingTypePtr PrecheckReportReportSummaryBindingType() {
  using R = PrecheckReportReportSummary;
  return RecordBuilder<R>(kReport + ".report_summary")
      .Field("error_count", QUARN_MEMBER(R, ErrorCount), NewIntegerType())
      .Field("warning_count", QUARN_MEMBER(R, WarningCount), NewIntegerType())
      .Struct();
}

BindingTypePtr PrecheckReportReportBindingType() {
  using R = PrecheckReportReport;
  return RecordBuilder<R>(kReport + ".report")
      .Field("date_created", QUARN_MEMBER(R, DateCreated), NewDateTimeType())
      .Field("estimated_time_to_update", QUARN_MEMBER(R, EstimatedTimeToUpdate), Optional(NewIntegerType()))
      .Field("issues", QUARN_MEMBER(R, Issues), Optional(NotificationsRef()))
      .Field("summary", QUARN_MEMBER(R, Summary), NewReferenceType(&PrecheckReportReportSummaryBindingType))
      .Struct();
}

BindingTypePtr PrecheckReportResultBindingType() {
  using R = PrecheckReportResult;
  return RecordBuilder<R>(kReport + ".result")
      .Field("report", QUARN_MEMBER(R, Report), NewReferenceType(&PrecheckReportReportBindingType))
      .Field("csv_report", QUARN_MEMBER(R, CsvReport), Optional(NewIdType({"com.tarvik.korvane.lcm.report"})))
      .Struct();
}

#define ZELC_KEPT_TYPE(R)                             \
  BindingTypePtr R::Type__() {                        \
    static const BindingTypePtr t = R##BindingType(); \
    return t;                                         \
  }
ZELC_KEPT_TYPE(PendingSummary)
ZELC_KEPT_TYPE(PendingInfo)
ZELC_KEPT_TYPE(PendingListResult)
ZELC_KEPT_TYPE(PrecheckReportReportSummary)
ZELC_KEPT_TYPE(PrecheckReportReport)
ZELC_KEPT_TYPE(PrecheckReportResult)
#undef ZELC_KEPT_TYPE

sk::ApiInterfacePtr NewPendingApiInterface(std::shared_ptr<PendingProvider> provider) {
  using P = PendingProvider;
  const std::string path = "/korvane/lcm/update/pending";
  sk::Table<P> t{"Pending", std::string(kPendingInterface), {}};
  t.operations = {{.wire = "list",
                   .invokeName = "list",
                   .output = NewReferenceType(&PendingListResultBindingType),
                   .errors = {sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "GET",
                   .urlTemplate = path,
                   .successCode = 200,
                   .call = sk::Call(&P::List)},
                  {.wire = "get",
                   .invokeName = "get",
                   .inputs = {{"version", "Version", VersionId(), sk::Placement::kPath}},
                   .output = NewReferenceType(&PendingInfoBindingType),
                   .errors = {sk::Unauthenticated(), sk::NotFound(), sk::ErrorKind()},
                   .httpMethod = "GET",
                   .urlTemplate = path + "/{version}",
                   .successCode = 200,
                   .call = sk::Call(&P::Get)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

sk::ApiInterfacePtr NewPrecheckReportApiInterface(std::shared_ptr<PrecheckReportProvider> provider) {
  using P = PrecheckReportProvider;
  sk::Table<P> t{"PrecheckReport", std::string(kPrecheckReportInterface), {}};
  t.operations = {{.wire = "create",
                   .invokeName = "create",
                   .task = true,
                   .inputs = {{"version", "Version", VersionId(), sk::Placement::kPath}},
                   .output = NewStringType(),
                   .taskResult = NewReferenceType(&PrecheckReportResultBindingType),
                   .errors = {sk::Unauthenticated(), sk::NotFound(), sk::NotAllowedInCurrentState(), sk::ErrorKind(),
                              sk::ServiceUnavailable()},
                   .httpMethod = "POST",
                   .urlTemplate = "/korvane/lcm/update/pending/{version}/precheck-report",
                   .successCode = 202,
                   .call = sk::Call(&P::Create)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::update

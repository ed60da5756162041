/*
 * Lists the details of backup jobs, keyed by job identifier, optionally limited to a set of jobs.
 * The first half describes the records to the binding runtime; the second describes the list
 * operation and sends it through the connector. Both list methods build the same input, share one
 * REST description and decode the reply in one helper, so a change to the types reaches both.
 */
#include "server/quarn/sdk/appliance/recovery/backup/job/details.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::backup {

using namespace quarn::bindings;
namespace task = quarn::pqy::task;

BindingTypePtr DetailsBuildInfo::Type__() {
  static const auto t = RecordBuilder<DetailsBuildInfo>("com.tarvik.appliance.recovery.backup.job.details.build_info")
                            .Field("version_name", QUARN_MEMBER(DetailsBuildInfo, VersionName), NewStringType())
                            .Field("version", QUARN_MEMBER(DetailsBuildInfo, Version), NewStringType())
                            .Field("build_number", QUARN_MEMBER(DetailsBuildInfo, BuildNumber), NewStringType())
                            .Struct();
  return t;
}

namespace {
// Ties the fields of a job to its status, which selects the case. Running has four fields,
// succeeded adds end_time for five, and failed adds error for six; blocked has only start_time and
// pending none. The error field is flagged false, unlike the others.
ValidatorPtr StatusUnion() {
  std::vector<FieldData> running = {{"duration", true}, {"size", true}, {"progress", true}, {"start_time", true}};
  // Each list is copied before it is extended, so the order matters: adding end_time to running
  // before this copy would place it in the running case too.
  std::vector<FieldData> succeeded = running;
  succeeded.push_back({"end_time", true});
  std::vector<FieldData> failed = succeeded;
  failed.push_back({"error", false});
  return NewUnionValidator("status", {{task::kSucceeded.Text(), succeeded},
                                      {task::kFailed.Text(), failed},
                                      {task::kRunning.Text(), running},
                                      {task::kBlocked.Text(), {{"start_time", true}}},
                                      {task::kPending.Text(), {}}});
}
}  // namespace

// Every field named in the status union is optional here, since its presence depends on the
// status. Other optional fields, such as parent, target or user, are outside the union and not
// bound to a status by it.
BindingTypePtr DetailsInfo::Type__() {
  using D = DetailsInfo;
  static const auto t =
      RecordBuilder<D>("com.tarvik.appliance.recovery.backup.job.details.info")
          .Field("location", QUARN_MEMBER(D, Location), NewUriType())
          .Field("duration", QUARN_MEMBER(D, Duration), NewOptionalType(NewIntegerType()))
          .Field("size", QUARN_MEMBER(D, Size), NewOptionalType(NewIntegerType()))
          .Field("progress", QUARN_MEMBER(D, Progress), NewOptionalType(NewReferenceType<task::Progress>()))
          .Field("location_user", QUARN_MEMBER(D, LocationUser), NewStringType())
          .Field("type", QUARN_MEMBER(D, Type_),
                 NewEnumType<DetailsTypeEnum>("com.tarvik.appliance.recovery.backup.job.details.type"))
          .Field("messages", QUARN_MEMBER(D, Messages),
                 NewListType(NewReferenceType<quarn::standard::LocalizableMessage>()))
          .Field("build", QUARN_MEMBER(D, Build), NewOptionalType(NewReferenceType<DetailsBuildInfo>()))
          .Field("fast_backup", QUARN_MEMBER(D, FastBackup), NewOptionalType(NewBooleanType()))
          .Field("description", QUARN_MEMBER(D, Description), NewReferenceType<quarn::standard::LocalizableMessage>())
          .Field("service", QUARN_MEMBER(D, Service), NewIdType({std::string(task::kServiceResourceType)}))
          .Field("operation", QUARN_MEMBER(D, Operation), NewIdType({std::string(task::kOperationResourceType)}))
          .Field("parent", QUARN_MEMBER(D, Parent), NewOptionalType(NewIdType({std::string(task::kTaskResourceType)})))
          .Field("target", QUARN_MEMBER(D, Target), NewOptionalType(NewReferenceType<quarn::standard::DynamicID>()))
          .Field("status", QUARN_MEMBER(D, Status), NewEnumType<task::StatusEnum>(std::string(task::kStatusEnumName)))
          .Field("cancelable", QUARN_MEMBER(D, Cancelable), NewBooleanType())
          .Field("error", QUARN_MEMBER(D, Error_), NewOptionalType(NewAnyErrorType()))
          .Field("start_time", QUARN_MEMBER(D, StartTime), NewOptionalType(NewDateTimeType()))
          .Field("end_time", QUARN_MEMBER(D, EndTime), NewOptionalType(NewDateTimeType()))
          .Field("user", QUARN_MEMBER(D, User), NewOptionalType(NewStringType()))
          .Validator(StatusUnion())
          .Struct();
  return t;
}

// An unset jobs field and an empty set are different values of this type.
BindingTypePtr DetailsFilterSpec::Type__() {
  static const auto t =
      RecordBuilder<DetailsFilterSpec>("com.tarvik.appliance.recovery.backup.job.details.filter_spec")
          .Field("jobs", QUARN_MEMBER(DetailsFilterSpec, Jobs),
                 NewOptionalType(NewSetType(NewIdType({"com.tarvik.appliance.recovery.backup.job"}))))
          .Struct();
  return t;
}

BindingTypePtr DetailsInfoBindingType() { return DetailsInfo::Type__(); }
BindingTypePtr DetailsBuildInfoBindingType() { return DetailsBuildInfo::Type__(); }
BindingTypePtr DetailsFilterSpecBindingType() { return DetailsFilterSpec::Type__(); }

namespace {

using quarn::protocol::OperationRestMetadata;

// The last argument maps the wire name "filter" to the native name "Filter"; the client fills the
// field by its native name, so the two must agree.
std::shared_ptr<const StructType> ListInputType() {
  static const auto t = NewStructType("operation-input",
                                      {{"filter", NewOptionalType(NewReferenceType<DetailsFilterSpec>())}},
                                      &NativeTypeOf<quarn::data::StructValuePtr>(), {{"filter", "Filter"}});
  return t;
}

// The key and value types have to match what Jobs holds, because the reply is converted to Jobs
// using this type.
BindingTypePtr ListOutputType() {
  static const auto t =
      NewMapType(NewIdType({"com.tarvik.appliance.recovery.backup.job"}), NewReferenceType<DetailsInfo>());
  return t;
}

// Built once by the lambda on first use and then shared by reference across clients and calls.
const OperationRestMetadata& ListRest() {
  static const OperationRestMetadata m = [] {
    OperationRestMetadata r;
    // Copying names and types from the input type keeps the two in step. Here the loop runs once
    // and records "filter" with its type and its native name "Filter".
    for (const auto& f : ListInputType()->Fields()) {
      r.fields[f.name] = f.type;
      r.fieldNameMap[f.name] = f.nativeName;
    }
    r.urlTemplate = "/appliance/recovery/backup/job/details";
    r.httpMethod = "GET";
    // The set nested inside the filter travels as the query parameter "jobs", so the path
    // "filter.jobs" is the key in both maps. The type given below repeats that of the jobs field
    // in DetailsFilterSpec, and a change to one needs the same change in the other.
    r.queryParamsNameMap = {{"filter.jobs", "jobs"}};
    r.paramsTypeMap = {
        {"filter.jobs", NewOptionalType(NewSetType(NewIdType({"com.tarvik.appliance.recovery.backup.job"})))}};
    r.successCode = 200;
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500}};
    return r;
  }();
  return m;
}

// The two list methods differ only in the call they use: one passes the caller's context on, the
// other has none to pass.
class detailsClient final : public DetailsClient {
 public:
  explicit detailsClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  Result<Jobs> List(const std::optional<DetailsFilterSpec>& filter) override {
    StructValueBuilder b(ListInputType(), connector_->TypeConverter());
    // The field is added even when filter is unset; its optional type allows for that.
    b.AddStructField("Filter", filter);
    return jobs(quarnsdk::CallPlain(*connector_, kDetailsInterface, "list", ListRest(), b));
  }
  Result<Jobs> ListWithContext(const Context& ctx, const std::optional<DetailsFilterSpec>& filter) override {
    StructValueBuilder b(ListInputType(), connector_->TypeConverter());
    b.AddStructField("Filter", filter);
    return jobs(quarnsdk::Call(ctx, *connector_, kDetailsInterface, "list", ListRest(), b));
  }

 private:
  // Checks for failure first, because out holds a value to decode only when the call succeeded. A
  // reply that does not fit the output type also comes back as an error.
  Result<Jobs> jobs(const Result<quarn::data::DataValuePtr>& out) const {
    if (!out) return Fail(out.error());
    return quarnsdk::Output<Jobs>(*connector_, *out, ListOutputType());
  }
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

// Only stores the connector; nothing is sent until one of the list methods is called.
DetailsClientPtr NewDetailsClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<detailsClient>(std::move(connector));
}

}  // namespace zelc::backup

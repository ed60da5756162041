#include "server/quarn/sdk/appliance/update/pending.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::update {

using namespace quarn::bindings;
using LMsg = ::quarn::standard::LocalizableMessage;

BindingTypePtr ApplianceNotification::Type__() {
  static const auto t =
      RecordBuilder<ApplianceNotification>("com.tarvik.appliance.notification")
          .Field("id", QUARN_MEMBER(ApplianceNotification, Id), NewStringType())
          .Field("time", QUARN_MEMBER(ApplianceNotification, Time), NewOptionalType(NewDateTimeType()))
          .Field("message", QUARN_MEMBER(ApplianceNotification, Message), NewReferenceType<LMsg>())
          .Field("resolution", QUARN_MEMBER(ApplianceNotification, Resolution),
                 NewOptionalType(NewReferenceType<LMsg>()))
          .Struct();
  return t;
}

BindingTypePtr ApplianceNotifications::Type__() {
  static const auto t = RecordBuilder<ApplianceNotifications>("com.tarvik.appliance.notifications")
                            .Field("info", QUARN_MEMBER(ApplianceNotifications, Info),
                                   NewOptionalType(NewListType(NewReferenceType<ApplianceNotification>())))
                            .Field("warnings", QUARN_MEMBER(ApplianceNotifications, Warnings),
                                   NewOptionalType(NewListType(NewReferenceType<ApplianceNotification>())))
                            .Field("errors", QUARN_MEMBER(ApplianceNotifications, Errors),
                                   NewOptionalType(NewListType(NewReferenceType<ApplianceNotification>())))
                            .Struct();
  return t;
}

BindingTypePtr PendingQuestion::Type__() {
  using Q = PendingQuestion;
  static const auto t =
      RecordBuilder<Q>("com.tarvik.appliance.update.pending.question")
          .Field("data_item", QUARN_MEMBER(Q, DataItem), NewIdType({"com.tarvik.applicance.update.pending.dataitem"}))
          .Field("text", QUARN_MEMBER(Q, Text), NewReferenceType<LMsg>())
          .Field("description", QUARN_MEMBER(Q, Description), NewReferenceType<LMsg>())
          .Field("type", QUARN_MEMBER(Q, Type_),
                 NewEnumType<PendingQuestionInputTypeEnum>("com.tarvik.appliance.update.pending.question.input_type"))
          .Field("allowed_values", QUARN_MEMBER(Q, AllowedValues), NewOptionalType(NewListType(NewStringType())))
          .Field("regexp", QUARN_MEMBER(Q, Regexp), NewOptionalType(NewStringType()))
          .Field("default_answer", QUARN_MEMBER(Q, DefaultAnswer), NewOptionalType(NewStringType()))
          .Validator(NewUnionValidator(
              "type", {{"PLAIN_TEXT", {{"allowed_values", false}, {"regexp", false}, {"default_answer", false}}},
                       {"BOOLEAN", {}},
                       {"PASSWORD", {}}}))
          .Struct();
  return t;
}

BindingTypePtr PendingPrecheckResult::Type__() {
  static const auto t =
      RecordBuilder<PendingPrecheckResult>("com.tarvik.appliance.update.pending.precheck_result")
          .Field("check_time", QUARN_MEMBER(PendingPrecheckResult, CheckTime), NewDateTimeType())
          .Field("estimated_time_to_install", QUARN_MEMBER(PendingPrecheckResult, EstimatedTimeToInstall),
                 NewOptionalType(NewIntegerType()))
          .Field("estimated_time_to_rollback", QUARN_MEMBER(PendingPrecheckResult, EstimatedTimeToRollback),
                 NewOptionalType(NewIntegerType()))
          .Field("reboot_required", QUARN_MEMBER(PendingPrecheckResult, RebootRequired), NewBooleanType())
          .Field("issues", QUARN_MEMBER(PendingPrecheckResult, Issues),
                 NewOptionalType(NewReferenceType<ApplianceNotifications>()))
          .Field("questions", QUARN_MEMBER(PendingPrecheckResult, Questions),
                 NewListType(NewReferenceType<PendingQuestion>()))
          .Struct();
  return t;
}

namespace {

using quarn::protocol::OperationRestMetadata;

BindingTypePtr VersionType() {
  static const auto t = NewIdType({std::string(kPendingInterface)});
  return t;
}

std::shared_ptr<const StructType> ListInputType() {
  static const auto t = NewStructType(
      "operation-input",
      {{"source_type", NewEnumType<PendingSourceTypeEnum>("com.tarvik.appliance.update.pending.source_type")},
       {"url", NewOptionalType(NewStringType())},
       {"enable_list_major_upgrade_versions", NewOptionalType(NewBooleanType())}},
      &NativeTypeOf<quarn::data::StructValuePtr>(),
      {{"source_type", "SourceType"}, {"url", "Url"}, {"enable_list_major_upgrade_versions", "EnableListMajorUpgradeVersions"}});
  return t;
}

std::shared_ptr<const StructType> PrecheckInputType() {
  static const auto t = NewStructType("operation-input",
                                      {{"version", VersionType()}, {"component", NewOptionalType(NewStringType())}},
                                      &NativeTypeOf<quarn::data::StructValuePtr>(),
                                      {{"version", "Version"}, {"component", "Component"}});
  return t;
}

OperationRestMetadata Rest(const StructType& input) {
  OperationRestMetadata m;
  for (const auto& f : input.Fields()) {
    m.fields[f.name] = f.type;
    m.fieldNameMap[f.name] = f.nativeName;
  }
  m.successCode = 200;
  m.errorHeadersNameMap = {{"com.tarvik.quarn.std.errors.unauthenticated", {{"challenge", "WWW-Authenticate"}}},
                           {"com.tarvik.quarn.std.errors.unauthorized", {{"challenge", "WWW-Authenticate"}}}};
  return m;
}

const OperationRestMetadata& ListRest() {
  static const OperationRestMetadata m = [] {
    auto r = Rest(*ListInputType());
    r.httpMethod = "GET";
    r.urlTemplate = "/appliance/update/pending";
    for (const auto& f : ListInputType()->Fields()) {
      r.queryParamsNameMap[f.name] = f.name;
      r.paramsTypeMap[f.name] = f.type;
    }
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500},
                      {"com.tarvik.quarn.std.errors.not_found", 404},
                      {"com.tarvik.quarn.std.errors.unauthenticated", 401},
                      {"com.tarvik.quarn.std.errors.unauthorized", 403}};
    return r;
  }();
  return m;
}

const OperationRestMetadata& PrecheckRest() {
  static const OperationRestMetadata m = [] {
    auto r = Rest(*PrecheckInputType());
    r.httpMethod = "POST";
    r.urlTemplate = "/appliance/update/pending/{version}";
    r.dispatchParam = "action=precheck";
    r.pathParamsNameMap = {{"version", "version"}};
    r.paramsTypeMap = {{"version", VersionType()}};
    r.bodyFieldsMap = {{"component", "component"}};
    r.operationConsumes = "application/json";
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500},
                      {"com.tarvik.quarn.std.errors.unauthenticated", 401},
                      {"com.tarvik.quarn.std.errors.unauthorized", 403},
                      {"com.tarvik.quarn.std.errors.not_found", 404},
                      {"com.tarvik.quarn.std.errors.already_in_desired_state", 400},
                      {"com.tarvik.quarn.std.errors.not_allowed_in_current_state", 400}};
    return r;
  }();
  return m;
}

class pendingClient final : public PendingClient {
 public:
  explicit pendingClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  Result<std::vector<Summary>> ListWithContext(const Context& ctx, const PendingSourceTypeEnum& sourceType,
                                               const std::optional<std::string>& url,
                                               const std::optional<bool>& enableMajor) override {
    StructValueBuilder b(ListInputType(), connector_->TypeConverter());
    b.AddStructField("SourceType", sourceType);
    b.AddStructField("Url", url);
    b.AddStructField("EnableListMajorUpgradeVersions", enableMajor);
    auto out = quarnsdk::Call(ctx, *connector_, kPendingInterface, "list", ListRest(), b);
    if (!out) return Fail(out.error());
    static const auto type = NewListType(NewReferenceType<Summary>());
    return quarnsdk::Output<std::vector<Summary>>(*connector_, *out, type);
  }

  Result<PendingPrecheckResult> PrecheckWithContext(const Context& ctx, const std::string& version,
                                                    const std::optional<std::string>& component) override {
    StructValueBuilder b(PrecheckInputType(), connector_->TypeConverter());
    b.AddStructField("Version", version);
    b.AddStructField("Component", component);
    auto out = quarnsdk::Call(ctx, *connector_, kPendingInterface, "precheck", PrecheckRest(), b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<PendingPrecheckResult>(*connector_, *out, PendingPrecheckResult::Type__());
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

PendingClientPtr NewPendingClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<pendingClient>(std::move(connector));
}

}  // namespace zelc::update

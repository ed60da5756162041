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

BindingTypePtr PendingSummary::Type__() {
  static const auto t = RecordBuilder<PendingSummary>("com.tarvik.appliance.update.pending.summary")
                            .Field("version", QUARN_MEMBER(PendingSummary, Version), NewStringType())
                            .Field("name", QUARN_MEMBER(PendingSummary, Name), NewOptionalType(NewStringType()))
                            .Struct();
  return t;
}

BindingTypePtr PendingQuestion::Type__() {
  static const auto t = RecordBuilder<PendingQuestion>("com.tarvik.appliance.update.pending.question")
                            .Field("data_item", QUARN_MEMBER(PendingQuestion, DataItem), NewStringType())
                            .Field("text", QUARN_MEMBER(PendingQuestion, Text), NewReferenceType<LMsg>())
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

std::shared_ptr<const StructType> ListInputType() {
  static const auto t =
      NewStructType("operation-input",
                    {{"source_type", NewStringType()},
                     {"url", NewOptionalType(NewStringType())},
                     {"enable_list_major_upgrade_versions", NewOptionalType(NewBooleanType())}},
                    &NativeTypeOf<quarn::data::StructValuePtr>(),
                    {{"source_type", "SourceType"}, {"url", "Url"}, {"enable_list_major_upgrade_versions", "EnableListMajorUpgradeVersions"}});
  return t;
}

std::shared_ptr<const StructType> PrecheckInputType() {
  static const auto t = NewStructType("operation-input",
                                      {{"version", NewStringType()}, {"component", NewOptionalType(NewStringType())}},
                                      &NativeTypeOf<quarn::data::StructValuePtr>(),
                                      {{"version", "Version"}, {"component", "Component"}});
  return t;
}

OperationRestMetadata Rest(const StructType& input, std::string method, std::string url) {
  OperationRestMetadata m;
  for (const auto& f : input.Fields()) {
    m.fields[f.name] = f.type;
    m.fieldNameMap[f.name] = f.nativeName;
  }
  m.httpMethod = std::move(method);
  m.urlTemplate = std::move(url);
  m.successCode = 200;
  m.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500},
                    {"com.tarvik.quarn.std.errors.not_found", 404},
                    {"com.tarvik.quarn.std.errors.unauthenticated", 401},
                    {"com.tarvik.quarn.std.errors.unauthorized", 403}};
  return m;
}

class pendingClient final : public PendingClient {
 public:
  explicit pendingClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  Result<std::vector<PendingSummary>> ListWithContext(const Context& ctx, const std::string& sourceType,
                                                      const std::optional<std::string>& url,
                                                      const std::optional<bool>& enableMajor) override {
    static const auto rest = Rest(*ListInputType(), "GET", "/appliance/update/pending");
    StructValueBuilder b(ListInputType(), connector_->TypeConverter());
    b.AddStructField("SourceType", sourceType);
    b.AddStructField("Url", url);
    b.AddStructField("EnableListMajorUpgradeVersions", enableMajor);
    auto out = quarnsdk::Call(ctx, *connector_, kPendingInterface, "list", rest, b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<std::vector<PendingSummary>>(*connector_, *out,
                                                         NewListType(NewReferenceType<PendingSummary>()));
  }

  Result<PendingPrecheckResult> PrecheckWithContext(const Context& ctx, const std::string& version,
                                                    const std::optional<std::string>& component) override {
    static const auto rest = Rest(*PrecheckInputType(), "GET", "/appliance/update/pending/{version}/requirements");
    StructValueBuilder b(PrecheckInputType(), connector_->TypeConverter());
    b.AddStructField("Version", version);
    b.AddStructField("Component", component);
    auto out = quarnsdk::Call(ctx, *connector_, kPendingInterface, "precheck", rest, b);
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

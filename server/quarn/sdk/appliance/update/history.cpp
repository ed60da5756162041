#include "server/quarn/sdk/appliance/update/history.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::update {

using namespace quarn::bindings;

BindingTypePtr HistoryInternalInfo::Type__() {
  using H = HistoryInternalInfo;
  static const auto t =
      RecordBuilder<H>("com.tarvik.appliance.update.history_internal.info")
          .Field("name", QUARN_MEMBER(H, Name), NewStringType())
          .Field("install_date", QUARN_MEMBER(H, InstallDate), NewDateTimeType())
          .Field("product", QUARN_MEMBER(H, Product), NewStringType())
          .Field("vendor", QUARN_MEMBER(H, Vendor), NewStringType())
          .Field("knowledge_base", QUARN_MEMBER(H, KnowledgeBase), NewUriType())
          .Field("update_repo", QUARN_MEMBER(H, UpdateRepo), NewUriType())
          .Field("build", QUARN_MEMBER(H, Build), NewIntegerType())
          .Field("eula_accept_time", QUARN_MEMBER(H, EulaAcceptTime), NewDateTimeType())
          .Field("tags", QUARN_MEMBER(H, Tags), NewOptionalType(NewStringType()))
          .Field("description", QUARN_MEMBER(H, Description), NewReferenceType<LocalizableMessage>())
          .Field("priority", QUARN_MEMBER(H, Priority),
                 NewEnumType<CommonInfoPriorityEnum>("com.tarvik.appliance.update.common_info.priority"))
          .Field("severity", QUARN_MEMBER(H, Severity),
                 NewEnumType<CommonInfoSeverityEnum>("com.tarvik.appliance.update.common_info.severity"))
          .Field("update_type", QUARN_MEMBER(H, UpdateType),
                 NewEnumType<CommonInfoCategoryEnum>("com.tarvik.appliance.update.common_info.category"))
          .Field("upgrade_type", QUARN_MEMBER(H, UpgradeType),
                 NewOptionalType(
                     NewEnumType<CommonInfoUpgradeTypeEnum>("com.tarvik.appliance.update.common_info.upgrade_type")))
          .Field("release_type", QUARN_MEMBER(H, ReleaseType),
                 NewOptionalType(
                     NewEnumType<CommonInfoReleaseTypeEnum>("com.tarvik.appliance.update.common_info.release_type")))
          .Field("payload_type", QUARN_MEMBER(H, PayloadType),
                 NewOptionalType(
                     NewEnumType<CommonInfoPayloadTypeEnum>("com.tarvik.appliance.update.common_info.payload_type")))
          .Field("critical", QUARN_MEMBER(H, Critical), NewOptionalType(NewBooleanType()))
          .Field("release_date", QUARN_MEMBER(H, ReleaseDate), NewDateTimeType())
          .Field("quick_patch", QUARN_MEMBER(H, QuickPatch), NewOptionalType(NewBooleanType()))
          .Field("reboot_required", QUARN_MEMBER(H, RebootRequired), NewBooleanType())
          .Field("size", QUARN_MEMBER(H, Size), NewIntegerType())
          .Validator(internal::UpdateTypeUnion())
          .Struct();
  return t;
}

namespace {

using quarn::protocol::OperationRestMetadata;

std::shared_ptr<const StructType> HistorySetInputType() {
  static const auto t = NewStructType(
      "operation-input",
      {{"version", NewIdType({"com.tarvik.appliance.update.history"})}, {"info", NewReferenceType<HistoryInternalInfo>()}},
      &NativeTypeOf<quarn::data::StructValuePtr>(), {{"version", "Version"}, {"info", "Info"}});
  return t;
}

const OperationRestMetadata& HistorySetRest() {
  static const OperationRestMetadata m = [] {
    OperationRestMetadata r;
    for (const auto& f : HistorySetInputType()->Fields()) {
      r.fields[f.name] = f.type;
      r.fieldNameMap[f.name] = f.nativeName;
    }
    r.urlTemplate = "/appliance/update/history/{version}";
    r.httpMethod = "POST";
    r.pathParamsNameMap = {{"version", "version"}};
    r.paramsTypeMap = {{"version", NewIdType({"com.tarvik.appliance.update.history"})},
                       {"info", NewReferenceType<HistoryInternalInfo>()}};
    r.bodyParamActualName = "info";
    r.operationConsumes = "application/json";
    r.successCode = 200;
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.unauthenticated", 401},
                      {"com.tarvik.quarn.std.errors.unauthorized", 403},
                      {"com.tarvik.quarn.std.errors.already_exists", 400}};
    r.errorHeadersNameMap = {{"com.tarvik.quarn.std.errors.unauthenticated", {{"challenge", "WWW-Authenticate"}}},
                             {"com.tarvik.quarn.std.errors.unauthorized", {{"challenge", "WWW-Authenticate"}}}};
    return r;
  }();
  return m;
}

class historyInternalClient final : public HistoryInternalClient {
 public:
  explicit historyInternalClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  // Under a background context bounded by quarnsdk::kPlainCallTimeout.
  Result<HistoryInternalInfo> Set(const std::string& version, const HistoryInternalInfo& info) override {
    return set(std::nullopt, version, info);
  }
  Result<HistoryInternalInfo> SetWithContext(const Context& ctx, const std::string& version,
                                             const HistoryInternalInfo& info) override {
    return set(ctx, version, info);
  }

 private:
  Result<HistoryInternalInfo> set(const std::optional<Context>& ctx, const std::string& version,
                                  const HistoryInternalInfo& info) {
    StructValueBuilder b(HistorySetInputType(), connector_->TypeConverter());
    b.AddStructField("Version", version);
    b.AddStructField("Info", info);
    auto out = ctx ? quarnsdk::Call(*ctx, *connector_, kHistoryInternalInterface, "set", HistorySetRest(), b)
                   : quarnsdk::CallPlain(*connector_, kHistoryInternalInterface, "set", HistorySetRest(), b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<HistoryInternalInfo>(*connector_, *out, HistoryInternalInfo::Type__());
  }

  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

HistoryInternalClientPtr NewHistoryInternalClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<historyInternalClient>(std::move(connector));
}

}  // namespace zelc::update

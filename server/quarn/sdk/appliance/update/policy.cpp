#include "server/quarn/sdk/appliance/update/policy.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::update {

using namespace quarn::bindings;

BindingTypePtr PolicyTime::Type__() {
  static const auto t =
      RecordBuilder<PolicyTime>("com.tarvik.appliance.update.policy.time")
          .Field("day", QUARN_MEMBER(PolicyTime, Day),
                 NewEnumType<PolicyDayOfWeekEnum>("com.tarvik.appliance.update.policy.day_of_week"))
          .Field("hour", QUARN_MEMBER(PolicyTime, Hour), NewIntegerType())
          .Field("minute", QUARN_MEMBER(PolicyTime, Minute), NewIntegerType())
          .Struct();
  return t;
}

BindingTypePtr PolicyInfo::Type__() {
  static const auto t =
      RecordBuilder<PolicyInfo>("com.tarvik.appliance.update.policy.info")
          .Field("custom_URL", QUARN_MEMBER(PolicyInfo, CustomURL), NewOptionalType(NewStringType()))
          .Field("default_URL", QUARN_MEMBER(PolicyInfo, DefaultURL), NewStringType())
          .Field("username", QUARN_MEMBER(PolicyInfo, Username), NewOptionalType(NewStringType()))
          .Field("check_schedule", QUARN_MEMBER(PolicyInfo, CheckSchedule), NewListType(NewReferenceType<PolicyTime>()))
          .Field("auto_stage", QUARN_MEMBER(PolicyInfo, AutoStage), NewBooleanType())
          .Field("auto_update", QUARN_MEMBER(PolicyInfo, AutoUpdate), NewBooleanType())
          .Field("manual_control", QUARN_MEMBER(PolicyInfo, ManualControl), NewBooleanType())
          .Field("certificate_check", QUARN_MEMBER(PolicyInfo, CertificateCheck), NewBooleanType())
          .Struct();
  return t;
}

BindingTypePtr PolicyConfig::Type__() {
  static const auto t =
      RecordBuilder<PolicyConfig>("com.tarvik.appliance.update.policy.config")
          .Field("custom_URL", QUARN_MEMBER(PolicyConfig, CustomURL), NewOptionalType(NewStringType()))
          .Field("username", QUARN_MEMBER(PolicyConfig, Username), NewOptionalType(NewStringType()))
          .Field("password", QUARN_MEMBER(PolicyConfig, Password), NewOptionalType(NewSecretType()))
          .Field("check_schedule", QUARN_MEMBER(PolicyConfig, CheckSchedule),
                 NewListType(NewReferenceType<PolicyTime>()))
          .Field("auto_stage", QUARN_MEMBER(PolicyConfig, AutoStage), NewBooleanType())
          .Field("certificate_check", QUARN_MEMBER(PolicyConfig, CertificateCheck), NewOptionalType(NewBooleanType()))
          .Struct();
  return t;
}

namespace {

using quarn::protocol::OperationRestMetadata;

std::shared_ptr<const StructType> GetInputType() {
  static const auto t = NewStructType("operation-input", {}, &NativeTypeOf<quarn::data::StructValuePtr>(), {});
  return t;
}

std::shared_ptr<const StructType> SetInputType() {
  static const auto t = NewStructType("operation-input", {{"policy", NewReferenceType<PolicyConfig>()}},
                                      &NativeTypeOf<quarn::data::StructValuePtr>(), {{"policy", "Policy"}});
  return t;
}

OperationRestMetadata Common(const StructType& input) {
  OperationRestMetadata m;
  for (const auto& f : input.Fields()) {
    m.fields[f.name] = f.type;
    m.fieldNameMap[f.name] = f.nativeName;
  }
  m.urlTemplate = "/appliance/update/policy";
  m.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500},
                    {"com.tarvik.quarn.std.errors.unauthenticated", 401},
                    {"com.tarvik.quarn.std.errors.unauthorized", 403}};
  m.errorHeadersNameMap = {{"com.tarvik.quarn.std.errors.unauthenticated", {{"challenge", "WWW-Authenticate"}}},
                           {"com.tarvik.quarn.std.errors.unauthorized", {{"challenge", "WWW-Authenticate"}}}};
  return m;
}

const OperationRestMetadata& GetRest() {
  static const OperationRestMetadata m = [] {
    auto r = Common(*GetInputType());
    r.httpMethod = "GET";
    r.successCode = 200;
    return r;
  }();
  return m;
}

const OperationRestMetadata& SetRest() {
  static const OperationRestMetadata m = [] {
    auto r = Common(*SetInputType());
    r.httpMethod = "PUT";
    r.paramsTypeMap = {{"policy", NewReferenceType<PolicyConfig>()}};
    r.bodyParamActualName = "policy";
    r.operationConsumes = "application/json";
    r.successCode = 204;
    return r;
  }();
  return m;
}

class policyClient final : public PolicyClient {
 public:
  explicit policyClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  // The plain forms run under a background context bounded by
  // quarnsdk::kPlainCallTimeout.
  Result<PolicyInfo> Get() override { return get(std::nullopt); }
  Result<PolicyInfo> GetWithContext(const Context& ctx) override { return get(ctx); }
  zelc::Status Set(const PolicyConfig& policy) override { return set(std::nullopt, policy); }
  zelc::Status SetWithContext(const Context& ctx, const PolicyConfig& policy) override { return set(ctx, policy); }

 private:
  Result<PolicyInfo> get(const std::optional<Context>& ctx) {
    StructValueBuilder b(GetInputType(), connector_->TypeConverter());
    auto out = ctx ? quarnsdk::Call(*ctx, *connector_, kPolicyInterface, "get", GetRest(), b)
                   : quarnsdk::CallPlain(*connector_, kPolicyInterface, "get", GetRest(), b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<PolicyInfo>(*connector_, *out, PolicyInfo::Type__());
  }
  zelc::Status set(const std::optional<Context>& ctx, const PolicyConfig& policy) {
    StructValueBuilder b(SetInputType(), connector_->TypeConverter());
    b.AddStructField("Policy", policy);
    auto out = ctx ? quarnsdk::Call(*ctx, *connector_, kPolicyInterface, "set", SetRest(), b)
                   : quarnsdk::CallPlain(*connector_, kPolicyInterface, "set", SetRest(), b);
    if (!out) return Fail(out.error());
    return Ok();
  }

  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

PolicyClientPtr NewPolicyClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<policyClient>(std::move(connector));
}

}  // namespace zelc::update

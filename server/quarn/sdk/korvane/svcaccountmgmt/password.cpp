#include "server/quarn/sdk/korvane/svcaccountmgmt/password.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::svcaccountmgmt {

using namespace quarn::bindings;

BindingTypePtr PasswordChangeSpec::Type__() {
  static const auto t = RecordBuilder<PasswordChangeSpec>("com.tarvik.korvane.svcaccountmgmt.password.change_spec")
                            .Field("account_name", QUARN_MEMBER(PasswordChangeSpec, AccountName), NewStringType())
                            .Field("old_password", QUARN_MEMBER(PasswordChangeSpec, OldPassword), NewSecretType())
                            .Struct();
  return t;
}

BindingTypePtr PasswordResetSpec::Type__() {
  static const auto t = RecordBuilder<PasswordResetSpec>("com.tarvik.korvane.svcaccountmgmt.password.reset_spec")
                            .Field("account_name", QUARN_MEMBER(PasswordResetSpec, AccountName), NewStringType())
                            .Struct();
  return t;
}

BindingTypePtr PasswordOutputSpec::Type__() {
  static const auto t = RecordBuilder<PasswordOutputSpec>("com.tarvik.korvane.svcaccountmgmt.password.output_spec")
                            .Field("new_password", QUARN_MEMBER(PasswordOutputSpec, NewPassword), NewSecretType())
                            .Struct();
  return t;
}

BindingTypePtr PasswordStatusSpec::Type__() {
  static const auto t = RecordBuilder<PasswordStatusSpec>("com.tarvik.korvane.svcaccountmgmt.password.status_spec")
                            .Field("account_name", QUARN_MEMBER(PasswordStatusSpec, AccountName), NewStringType())
                            .Struct();
  return t;
}

BindingTypePtr PasswordResultSpec::Type__() {
  static const auto t =
      RecordBuilder<PasswordResultSpec>("com.tarvik.korvane.svcaccountmgmt.password.result_spec")
          .Field("status", QUARN_MEMBER(PasswordResultSpec, Status),
                 NewEnumType<PasswordPasswordStatusEnum>("com.tarvik.korvane.svcaccountmgmt.password.password_status"))
          .Field("valid_upto", QUARN_MEMBER(PasswordResultSpec, ValidUpto), NewIntegerType())
          .Validator(NewUnionValidator("status", {{"VALID", {}}, {"INVALID", {}}}))
          .Struct();
  return t;
}

BindingTypePtr PasswordExpireSpec::Type__() {
  static const auto t = RecordBuilder<PasswordExpireSpec>("com.tarvik.korvane.svcaccountmgmt.password.expire_spec")
                            .Field("account_name", QUARN_MEMBER(PasswordExpireSpec, AccountName), NewStringType())
                            .Field("admin_password", QUARN_MEMBER(PasswordExpireSpec, AdminPassword), NewSecretType())
                            .Struct();
  return t;
}

namespace {

using quarn::protocol::OperationRestMetadata;

// The input of an operation: its one spec field.
std::shared_ptr<const StructType> InputType(const std::string& field, const std::string& native, BindingTypePtr type) {
  return NewStructType("operation-input", {{field, std::move(type)}}, &NativeTypeOf<quarn::data::StructValuePtr>(),
                       {{field, native}});
}

// Every operation posts its spec as the whole body to the interface's path,
// the operation chosen by the action parameter.
OperationRestMetadata RestMetadata(const StructType& input, const std::string& op, int success) {
  OperationRestMetadata m;
  for (const auto& f : input.Fields()) {
    m.fields[f.name] = f.type;
    m.fieldNameMap[f.name] = f.nativeName;
    m.paramsTypeMap[f.name] = f.type;
    m.bodyParamActualName = f.name;
  }
  m.httpMethod = "POST";
  m.urlTemplate = "/korvane/svc-account-mgmt/password";
  m.dispatchParam = "action=" + op;
  m.operationConsumes = "application/json";
  m.successCode = success;
  m.errorCodeMap = {{"com.tarvik.quarn.std.errors.not_found", 404},
                    {"com.tarvik.quarn.std.errors.invalid_argument", 400},
                    {"com.tarvik.quarn.std.errors.unauthorized", 403},
                    {"com.tarvik.quarn.std.errors.error", 500}};
  m.errorHeadersNameMap = {{"com.tarvik.quarn.std.errors.unauthorized", {{"challenge", "WWW-Authenticate"}}}};
  return m;
}

struct Operation {
  std::string name;
  std::shared_ptr<const StructType> input;
  OperationRestMetadata rest;
};

template <class Spec>
Operation MakeOperation(const std::string& name, const std::string& native, int success) {
  auto in = InputType(name + "_spec", native, NewReferenceType<Spec>());
  return Operation{name, in, RestMetadata(*in, name, success)};
}

const Operation& ChangeOp() {
  static const Operation op = MakeOperation<PasswordChangeSpec>("change", "ChangeSpec", 200);
  return op;
}
const Operation& ResetOp() {
  static const Operation op = MakeOperation<PasswordResetSpec>("reset", "ResetSpec", 200);
  return op;
}
const Operation& StatusOp() {
  static const Operation op = MakeOperation<PasswordStatusSpec>("status", "StatusSpec", 200);
  return op;
}
const Operation& ExpireOp() {
  static const Operation op = MakeOperation<PasswordExpireSpec>("expire", "ExpireSpec", 204);
  return op;
}

class passwordClient final : public PasswordClient {
 public:
  explicit passwordClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  Result<PasswordOutputSpec> Change(const PasswordChangeSpec& spec) override {
    return ChangeWithContext(Context::Background(), spec);
  }
  Result<PasswordOutputSpec> ChangeWithContext(const Context& ctx, const PasswordChangeSpec& spec) override {
    return Call<PasswordOutputSpec>(ctx, ChangeOp(), "ChangeSpec", spec);
  }
  Result<PasswordOutputSpec> Reset(const PasswordResetSpec& spec) override {
    return ResetWithContext(Context::Background(), spec);
  }
  Result<PasswordOutputSpec> ResetWithContext(const Context& ctx, const PasswordResetSpec& spec) override {
    return Call<PasswordOutputSpec>(ctx, ResetOp(), "ResetSpec", spec);
  }
  Result<PasswordResultSpec> Status(const PasswordStatusSpec& spec) override {
    return StatusWithContext(Context::Background(), spec);
  }
  Result<PasswordResultSpec> StatusWithContext(const Context& ctx, const PasswordStatusSpec& spec) override {
    return Call<PasswordResultSpec>(ctx, StatusOp(), "StatusSpec", spec);
  }
  zelc::Status Expire(const PasswordExpireSpec& spec) override { return ExpireWithContext(Context::Background(), spec); }
  zelc::Status ExpireWithContext(const Context& ctx, const PasswordExpireSpec& spec) override {
    StructValueBuilder b(ExpireOp().input, connector_->TypeConverter());
    b.AddStructField("ExpireSpec", spec);
    auto out = quarnsdk::Call(ctx, *connector_, kPasswordInterface, ExpireOp().name, ExpireOp().rest, b);
    if (!out) return Fail(out.error());
    return Ok();
  }

 private:
  template <class Out, class Spec>
  Result<Out> Call(const Context& ctx, const Operation& op, const char* native, const Spec& spec) {
    StructValueBuilder b(op.input, connector_->TypeConverter());
    b.AddStructField(native, spec);
    auto out = quarnsdk::Call(ctx, *connector_, kPasswordInterface, op.name, op.rest, b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<Out>(*connector_, *out, Out::Type__());
  }

  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

PasswordClientPtr NewPasswordClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<passwordClient>(std::move(connector));
}

}  // namespace zelc::svcaccountmgmt

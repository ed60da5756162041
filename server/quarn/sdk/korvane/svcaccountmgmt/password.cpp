#include "server/quarn/sdk/korvane/svcaccountmgmt/password.h"

#include <fmt/format.h>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/core/method.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/protocol/client/internal/transport.h"
#include "quarnrt/protocol/operation_metadata.h"
#include "server/logger/logger.h"

namespace zelc::svcaccountmgmt {

namespace {

namespace data = quarn::data;

constexpr std::string_view kChangeSpec = "com.tarvik.korvane.svcaccountmgmt.password.change_spec";

quarn::protocol::OperationRestMetadata ChangeRestMetadata() {
  quarn::protocol::OperationRestMetadata m;
  m.httpMethod = "POST";
  m.urlTemplate = "/korvane/svc-account-mgmt/password";
  m.dispatchParam = "action=change";
  m.bodyParamActualName = "change_spec";
  m.operationConsumes = "application/json";
  m.successCode = 200;
  m.errorCodeMap = {{"com.tarvik.quarn.std.errors.not_found", 404},
                    {"com.tarvik.quarn.std.errors.invalid_argument", 400},
                    {"com.tarvik.quarn.std.errors.unauthorized", 403},
                    {"com.tarvik.quarn.std.errors.error", 500}};
  m.errorHeadersNameMap = {{"com.tarvik.quarn.std.errors.unauthorized", {{"challenge", "WWW-Authenticate"}}}};
  return m;
}

class passwordClient final : public PasswordClient {
 public:
  explicit passwordClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  Result<PasswordOutputSpec> Change(const PasswordChangeSpec& spec) override {
    return ChangeWithContext(Context::Background(), spec);
  }

  Result<PasswordOutputSpec> ChangeWithContext(const Context& ctx, const PasswordChangeSpec& spec) override {
    auto ec = connector_->NewExecutionContext();
    ec->WithContext(ctx);
    ec->SetConnectionMetadata(quarn::protocol::client::internal::kRESTMetadataKey, ChangeRestMetadata());
    ec->SetConnectionMetadata(quarn::core::kResponseTypeKey, quarn::core::ResponseType{true, false});
    auto changeSpec = data::NewStructValue(std::string(kChangeSpec));
    changeSpec->SetField("account_name", data::NewStringValue(spec.AccountName));
    changeSpec->SetField("old_password", data::NewSecretValue(spec.OldPassword));
    auto input = data::NewStructValue("operation-input");
    input->SetField("change_spec", changeSpec);
    auto r = connector_->GetApiProvider()->Invoke(std::string(kPasswordInterface), "change", input, ec);
    if (!r->IsSuccess()) {
      auto ev = r->Error();
      if (!ev) return Fail("com.tarvik.quarn.std.errors.internal_server_error");
      if (auto e = quarn::standard::errors::StandardErrorFromValue(ev)) return Fail(*e);
      return Fail(fmt::format("cannot convert the error value {}", ev->Name()));
    }
    auto out = r->Output();
    const auto* st = out && out->Type() == data::DataType::STRUCTURE ? static_cast<const data::StructValue*>(out.get())
                                                                      : nullptr;
    const data::DataValue* pw = st ? st->FindField("new_password") : nullptr;
    if (pw && pw->Type() == data::DataType::OPTIONAL) {
      const auto* o = static_cast<const data::OptionalValue*>(pw);
      pw = o->IsSet() ? o->Value().get() : nullptr;
    }
    if (!pw || (pw->Type() != data::DataType::SECRET && pw->Type() != data::DataType::STRING)) {
      logger::WithCtxOpID(ctx).Errorf("Error in ConvertToQuarn for PasswordOutputSpec._GetDataValue method - {}",
                                      "the answer has no new_password");
      return Fail("the password change answer has no new_password");
    }
    PasswordOutputSpec o;
    o.NewPassword = pw->Type() == data::DataType::SECRET ? static_cast<const data::SecretValue*>(pw)->Value()
                                                         : static_cast<const data::StringValue*>(pw)->Value();
    return o;
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

PasswordClientPtr NewPasswordClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<passwordClient>(std::move(connector));
}

}  // namespace zelc::svcaccountmgmt

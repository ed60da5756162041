#include "server/quarn/sdk/korvane/ceip/ceip.h"

#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::ceip {
namespace {

using namespace quarn::bindings;
using quarn::protocol::OperationRestMetadata;

std::shared_ptr<const StructType> GetInputType() {
  static const auto t = NewStructType("operation-input", {}, &NativeTypeOf<quarn::data::StructValuePtr>(), {});
  return t;
}

std::shared_ptr<const StructType> SetInputType() {
  static const auto t = NewStructType("operation-input", {{"value", NewBooleanType()}},
                                      &NativeTypeOf<quarn::data::StructValuePtr>(), {{"value", "Value"}});
  return t;
}

OperationRestMetadata Common(const StructType& input) {
  OperationRestMetadata m;
  for (const auto& f : input.Fields()) {
    m.fields[f.name] = f.type;
    m.fieldNameMap[f.name] = f.nativeName;
  }
  m.urlTemplate = "/korvane/system-config/ceip";
  m.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500}};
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
    // The body is the bare value, with no content type of its own.
    r.paramsTypeMap = {{"value", NewBooleanType()}};
    r.bodyParamActualName = "value";
    r.successCode = 204;
    return r;
  }();
  return m;
}

class ceipClient final : public CeipClient {
 public:
  explicit ceipClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  Result<bool> Get() override {
    StructValueBuilder b(GetInputType(), connector_->TypeConverter());
    auto out = quarnsdk::CallPlain(*connector_, kCeipInterface, "get", GetRest(), b);
    if (!out) return Fail(out.error());
    static const auto type = NewBooleanType();
    return quarnsdk::Output<bool>(*connector_, *out, type);
  }
  Status Set(bool value) override {
    StructValueBuilder b(SetInputType(), connector_->TypeConverter());
    b.AddStructField("Value", value);
    auto out = quarnsdk::CallPlain(*connector_, kCeipInterface, "set", SetRest(), b);
    if (!out) return Fail(out.error());
    return Ok();
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

CeipClientPtr NewCeipClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<ceipClient>(std::move(connector));
}

}  // namespace zelc::ceip

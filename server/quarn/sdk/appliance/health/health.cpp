#include "server/quarn/sdk/appliance/health/health.h"

#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::health {
namespace {

using namespace quarn::bindings;
using quarn::protocol::OperationRestMetadata;

std::shared_ptr<const StructType> GetInputType() {
  static const auto t = NewStructType("operation-input", {}, &NativeTypeOf<quarn::data::StructValuePtr>(), {});
  return t;
}

// The level is an enumeration on the wire; its text is all the checks read.
BindingTypePtr GetOutputType() {
  static const auto t = NewStringType();
  return t;
}

OperationRestMetadata Rest(std::string urlTemplate) {
  OperationRestMetadata r;
  r.urlTemplate = std::move(urlTemplate);
  r.httpMethod = "GET";
  r.successCode = 200;
  r.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500},
                    {"com.tarvik.quarn.std.errors.unauthenticated", 401},
                    {"com.tarvik.quarn.std.errors.unauthorized", 403}};
  return r;
}

class levelClient final : public LevelClient {
 public:
  levelClient(quarn::protocol::client::ConnectorPtr c, std::string_view iface, const OperationRestMetadata& rest)
      : connector_(std::move(c)), iface_(iface), rest_(rest) {}
  Result<std::string> GetWithContext(const Context& ctx) override {
    StructValueBuilder b(GetInputType(), connector_->TypeConverter());
    auto out = quarnsdk::Call(ctx, *connector_, iface_, "get", rest_, b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<std::string>(*connector_, *out, GetOutputType());
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
  std::string_view iface_;
  const OperationRestMetadata& rest_;
};

}  // namespace

LevelClientPtr NewSystemClient(quarn::protocol::client::ConnectorPtr connector) {
  static const OperationRestMetadata rest = Rest("/appliance/health/system");
  return std::make_shared<levelClient>(std::move(connector), kSystemInterface, rest);
}
LevelClientPtr NewStorageClient(quarn::protocol::client::ConnectorPtr connector) {
  static const OperationRestMetadata rest = Rest("/appliance/health/storage");
  return std::make_shared<levelClient>(std::move(connector), kStorageInterface, rest);
}
LevelClientPtr NewMemClient(quarn::protocol::client::ConnectorPtr connector) {
  static const OperationRestMetadata rest = Rest("/appliance/health/mem");
  return std::make_shared<levelClient>(std::move(connector), kMemInterface, rest);
}

}  // namespace zelc::health

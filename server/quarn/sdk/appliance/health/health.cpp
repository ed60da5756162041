/*
 * Fetches one health level by sending an input-less "get" and returning the level as text. A
 * single client template serves all three interfaces; the public constructors pick the
 * enumeration, interface name and path ending. The connector does the sending, so a client holds
 * no state that changes between calls.
 */
#include "server/quarn/sdk/appliance/health/health.h"

#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::health {
namespace {

using namespace quarn::bindings;
using quarn::protocol::OperationRestMetadata;

// The operation takes no input, so the structure has no fields and the builder is never given any.
std::shared_ptr<const StructType> GetInputType() {
  static const auto t = NewStructType("operation-input", {}, &NativeTypeOf<quarn::data::StructValuePtr>(), {});
  return t;
}

OperationRestMetadata Rest(std::string urlTemplate) {
  OperationRestMetadata r;
  r.urlTemplate = std::move(urlTemplate);
  r.httpMethod = "GET";
  r.successCode = 200;
  r.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500}};
  return r;
}

// One interface's "get", its level an enumeration of the interface's own.
template <class Level>
class levelClient final : public LevelClient {
 public:
  // iface is kept as a view and rest as a reference, so both must outlive the client. New meets
  // this with interface constants and a static.
  levelClient(quarn::protocol::client::ConnectorPtr c, std::string_view iface, const OperationRestMetadata& rest,
              BindingTypePtr level)
      : connector_(std::move(c)), iface_(iface), rest_(rest), level_(std::move(level)) {}
  Result<std::string> GetWithContext(const Context& ctx) override {
    StructValueBuilder b(GetInputType(), connector_->TypeConverter());
    auto out = quarnsdk::Call(ctx, *connector_, iface_, "get", rest_, b);
    // A failed call and a reply that does not convert to the level type are both passed on as
    // errors.
    if (!out) return Fail(out.error());
    auto level = quarnsdk::Output<Level>(*connector_, *out, level_);
    if (!level) return Fail(level.error());
    return level->Text();
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
  std::string_view iface_;
  const OperationRestMetadata& rest_;
  BindingTypePtr level_;
};

template <class Level>
LevelClientPtr New(quarn::protocol::client::ConnectorPtr connector, std::string_view iface, std::string_view area) {
  // There is one pair of statics per Level type, filled from the first call's arguments. Each
  // Level must therefore stay tied to one interface and area: storage gives
  // "/appliance/health/storage" and an enumeration named after its interface with ".health_level"
  // appended.
  static const OperationRestMetadata rest = Rest("/appliance/health/" + std::string(area));
  static const auto level = NewEnumType<Level>(std::string(iface) + ".health_level");
  return std::make_shared<levelClient<Level>>(std::move(connector), iface, rest, level);
}

}  // namespace

LevelClientPtr NewSystemClient(quarn::protocol::client::ConnectorPtr connector) {
  return New<SystemHealthLevelEnum>(std::move(connector), kSystemInterface, "system");
}
LevelClientPtr NewStorageClient(quarn::protocol::client::ConnectorPtr connector) {
  return New<StorageHealthLevelEnum>(std::move(connector), kStorageInterface, "storage");
}
LevelClientPtr NewMemClient(quarn::protocol::client::ConnectorPtr connector) {
  return New<MemHealthLevelEnum>(std::move(connector), kMemInterface, "mem");
}

}  // namespace zelc::health

#include "server/quarn/sdk/korvane/lcm/deployment/zor_upgrade_controller.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::quarnsdk::lcm::deployment {

using namespace quarn::bindings;

BindingTypePtr ZORUpgradeControllerInfo::Type__() {
  static const auto t =
      RecordBuilder<ZORUpgradeControllerInfo>("com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller.info")
          .Field("is_healthy", QUARN_MEMBER(ZORUpgradeControllerInfo, IsHealthy), NewBooleanType())
          .Field("is_target", QUARN_MEMBER(ZORUpgradeControllerInfo, IsTarget), NewBooleanType())
          .Struct();
  return t;
}

namespace {

std::shared_ptr<const StructType> GetInputType() {
  static const auto t = NewStructType("operation-input", {}, &NativeTypeOf<quarn::data::StructValuePtr>(), {});
  return t;
}

const quarn::protocol::OperationRestMetadata& GetRest() {
  static const quarn::protocol::OperationRestMetadata m = [] {
    quarn::protocol::OperationRestMetadata r;
    r.httpMethod = "GET";
    r.urlTemplate = "/korvane/lcm/deployment/zor-upgrade-controller";
    r.successCode = 200;
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.unauthenticated", 401},
                      {"com.tarvik.quarn.std.errors.not_allowed_in_current_state", 400},
                      {"com.tarvik.quarn.std.errors.error", 500}};
    r.errorHeadersNameMap = {{"com.tarvik.quarn.std.errors.unauthenticated", {{"challenge", "WWW-Authenticate"}}}};
    return r;
  }();
  return m;
}

class zorUpgradeControllerClient final : public ZORUpgradeControllerClient {
 public:
  explicit zorUpgradeControllerClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}
  Result<ZORUpgradeControllerInfo> GetWithContext(const Context& ctx) override {
    StructValueBuilder b(GetInputType(), connector_->TypeConverter());
    auto out = quarnsdk::Call(ctx, *connector_, kZORUpgradeControllerInterface, "get", GetRest(), b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<ZORUpgradeControllerInfo>(*connector_, *out, ZORUpgradeControllerInfo::Type__());
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

ZORUpgradeControllerClientPtr NewZORUpgradeControllerClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<zorUpgradeControllerClient>(std::move(connector));
}

}  // namespace zelc::quarnsdk::lcm::deployment

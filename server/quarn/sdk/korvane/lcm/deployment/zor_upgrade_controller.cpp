#include "server/quarn/sdk/korvane/lcm/deployment/zor_upgrade_controller.h"

#include "server/quarn/sdk/call.h"

namespace zelc::quarnsdk::lcm::deployment {

namespace {

const quarnsdk::Interface& ControllerRemote() {
  static const quarnsdk::Interface i(quarnapi::korvane::lcm::deployment::ZORUpgradeControllerTable());
  return i;
}

class zorUpgradeControllerClient final : public ZORUpgradeControllerClient {
 public:
  explicit zorUpgradeControllerClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}
  Result<ZORUpgradeControllerInfo> GetWithContext(const Context& ctx) override {
    auto out = quarnsdk::Invoke(ctx, *connector_, ControllerRemote(), "get");
    if (!out) return Fail(out.error());
    return quarnsdk::Output<ZORUpgradeControllerInfo>(*connector_, *out, ControllerRemote().Operation("get").output);
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

ZORUpgradeControllerClientPtr NewZORUpgradeControllerClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<zorUpgradeControllerClient>(std::move(connector));
}

}  // namespace zelc::quarnsdk::lcm::deployment

#include "server/quarn/sdk/korvane/lcm/deployment/migration_upgrade/status.h"

#include "server/quarn/korvane/lcm/deployment/status_api.h"
#include "server/quarn/sdk/call.h"

namespace zelc::quarnsdk::lcm::deployment::migration_upgrade {

namespace {

const quarnsdk::Interface& StatusRemote() {
  static const quarnsdk::Interface i(quarnapi::korvane::lcm::deployment::migration_upgrade::StatusTable());
  return i;
}

class statusClient final : public StatusClient {
 public:
  explicit statusClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}
  Result<StatusInfo> Get() override {
    auto out = quarnsdk::InvokePlain(*connector_, StatusRemote(), "get");
    if (!out) return Fail(out.error());
    return quarnsdk::Output<StatusInfo>(*connector_, *out, StatusRemote().Operation("get").output);
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

StatusClientPtr NewStatusClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<statusClient>(std::move(connector));
}

}  // namespace zelc::quarnsdk::lcm::deployment::migration_upgrade

#include "server/quarn/sdk/korvane/lcm/deployment/migration_upgrade.h"

#include "server/quarn/korvane/lcm/deployment/migration_upgrade_api.h"
#include "server/quarn/sdk/call.h"

namespace zelc::quarnsdk::lcm::deployment {

namespace {

const quarnsdk::Interface& MigrationUpgradeRemote() {
  static const quarnsdk::Interface i(quarnapi::korvane::lcm::deployment::MigrationUpgradeTable());
  return i;
}

class migrationUpgradeClient final : public MigrationUpgradeClient {
 public:
  explicit migrationUpgradeClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}
  Result<std::string> Check_TaskWithContext(const Context& ctx,
                                            const std::optional<MigrationUpgradeInitSpec>& spec) override {
    auto out = quarnsdk::Invoke(ctx, *connector_, MigrationUpgradeRemote(), "check",
                                [&](quarn::bindings::StructValueBuilder& b) { b.AddStructField("Spec", spec); });
    if (!out) return Fail(out.error());
    return quarnsdk::Output<std::string>(*connector_, *out, MigrationUpgradeRemote().Operation("check").output);
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

MigrationUpgradeClientPtr NewMigrationUpgradeClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<migrationUpgradeClient>(std::move(connector));
}

}  // namespace zelc::quarnsdk::lcm::deployment

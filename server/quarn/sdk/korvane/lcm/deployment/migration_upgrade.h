// Client of the migration-upgrade interface
// "com.tarvik.korvane.lcm.deployment.migration_upgrade": start its check as
// a task. The init spec travels as the data value of the server's record
// (the same wire structure), so no second copy of that record is kept.
//
//   auto c = deployment::NewMigrationUpgradeClient(connector);   // makes no call
//   auto id = c->Check_TaskWithContext(ctx, specValue);          // the task identifier
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::quarnsdk::lcm::deployment {

inline constexpr std::string_view kMigrationUpgradeInterface = "com.tarvik.korvane.lcm.deployment.migration_upgrade";

class MigrationUpgradeClient {
 public:
  virtual ~MigrationUpgradeClient() = default;
  // spec: a "com.tarvik.korvane.lcm.deployment.migration_upgrade.init_spec"
  // structure, or null for none.
  virtual Result<std::string> Check_TaskWithContext(const Context& ctx, const quarn::data::DataValuePtr& spec) = 0;
};
using MigrationUpgradeClientPtr = std::shared_ptr<MigrationUpgradeClient>;

MigrationUpgradeClientPtr NewMigrationUpgradeClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::quarnsdk::lcm::deployment

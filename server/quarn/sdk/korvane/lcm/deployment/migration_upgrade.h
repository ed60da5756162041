// Client of the migration-upgrade interface
// "com.tarvik.korvane.lcm.deployment.migration_upgrade" of this service's
// API (here or on a peer of the same release): its check started as a
// task. The records and the operation are the served interface's own
// (MigrationUpgradeTable), so what this client sends is what the skeleton
// reads.
//
//   auto c = deployment::NewMigrationUpgradeClient(connector);   // makes no call
//   auto id = c->Check_TaskWithContext(ctx, spec);               // sends "check$task"; the task identifier
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/quarn/sdk/korvane/lcm/deployment/common.h"

namespace zelc::quarnsdk::lcm::deployment {

inline constexpr std::string_view kMigrationUpgradeInterface = "com.tarvik.korvane.lcm.deployment.migration_upgrade";

using quarnapi::korvane::lcm::deployment::MigrationUpgradeInitSpec;
using quarnapi::korvane::lcm::deployment::MigrationUpgradeValidationResult;
using quarnapi::korvane::lcm::deployment::RepositorySpec;

class MigrationUpgradeClient {
 public:
  virtual ~MigrationUpgradeClient() = default;
  // spec: nullopt sends none. A spec that breaks a record's rules (the
  // union of a network) fails here, and nothing is sent.
  virtual Result<std::string> Check_TaskWithContext(const Context& ctx,
                                                    const std::optional<MigrationUpgradeInitSpec>& spec) = 0;
};
using MigrationUpgradeClientPtr = std::shared_ptr<MigrationUpgradeClient>;

MigrationUpgradeClientPtr NewMigrationUpgradeClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::quarnsdk::lcm::deployment

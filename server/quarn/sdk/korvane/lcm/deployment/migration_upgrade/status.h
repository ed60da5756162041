// Client of the upgrade status interface
// "com.tarvik.korvane.lcm.deployment.migration_upgrade.status" of this
// service's API; the operator switch asks the instance on the current
// operator's socket whether a migration-based upgrade is under way. Its one
// operation has the plain form only: it takes no context and runs under a
// background one bounded by quarnsdk::kPlainCallTimeout (and the
// connector's own limits). Records and operation are the served
// interface's own (StatusTable).
//
//   auto conn = connector::GetOperatorConnectorWithContext(ec->GetSecurityContext(), ec->GetApplicationContext());
//   auto st = migration_upgrade::NewStatusClient(conn)->Get();   // StatusInfo, CurrentState optional
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade.h"

namespace zelc::quarnsdk::lcm::deployment::migration_upgrade {

inline constexpr std::string_view kStatusInterface = "com.tarvik.korvane.lcm.deployment.migration_upgrade.status";

using quarnapi::korvane::lcm::deployment::migration_upgrade::StatusInfo;
using quarnapi::korvane::lcm::deployment::migration_upgrade::StatusStateEnum;
using quarnapi::korvane::lcm::deployment::migration_upgrade::StatusTask;
using quarnapi::korvane::lcm::deployment::migration_upgrade::StatusUpgradeInfo;

class StatusClient {
 public:
  virtual ~StatusClient() = default;
  // A status that breaks its union rule fails to convert.
  virtual Result<StatusInfo> Get() = 0;
};
using StatusClientPtr = std::shared_ptr<StatusClient>;

StatusClientPtr NewStatusClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::quarnsdk::lcm::deployment::migration_upgrade

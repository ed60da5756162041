// The status and planned-downtime providers: the orchestrator's view of the
// one upgrade as the client sees it. Each call asks the process-wide
// accessor for the orchestrator, so the providers may be built before it is
// published.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade.h"
#include "server/quarn/korvane/lcm/deployment/status_api.h"
#include "server/upgrade/zor/orchestrator.h"

namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade {

namespace api = quarnapi::korvane::lcm::deployment::migration_upgrade;
using OrchestratorAccessor = std::function<Result<std::shared_ptr<upgrade::zor::UpgradeOrchestrator>>()>;

class Status final : public api::StatusProvider {
 public:
  explicit Status(OrchestratorAccessor orchestrator);
  Result<api::StatusInfo> Get(quarn::core::ExecutionContext& ec) override;

 private:
  OrchestratorAccessor orchestrator_;
};

class PlannedDowntime final : public api::PlannedDowntimeProvider {
 public:
  explicit PlannedDowntime(OrchestratorAccessor orchestrator);
  Result<api::PlannedDowntimeInfo> Get(std::int64_t duration, quarn::core::ExecutionContext& ec) override;

 private:
  OrchestratorAccessor orchestrator_;
};

// Over the process-wide accessor unless one is given.
std::shared_ptr<Status> NewStatus(OrchestratorAccessor orchestrator = {});
std::shared_ptr<PlannedDowntime> NewPlannedDowntime(OrchestratorAccessor orchestrator = {});

}  // namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade

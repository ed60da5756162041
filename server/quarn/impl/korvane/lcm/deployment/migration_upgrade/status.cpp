#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade/status.h"

#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade/internal/status_builder.h"
#include "server/upgrade/zor/startup.h"

namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade {

namespace {
OrchestratorAccessor OrDefault(OrchestratorAccessor a) {
  return a ? std::move(a) : OrchestratorAccessor(upgrade::zor::GetUpgradeOrchestrator);
}
quarn::core::ExecutionContextPtr Borrowed(quarn::core::ExecutionContext& ec) {
  return quarn::core::ExecutionContextPtr(&ec, [](quarn::core::ExecutionContext*) {});
}
}  // namespace

Status::Status(OrchestratorAccessor orchestrator) : orchestrator_(OrDefault(std::move(orchestrator))) {}
PlannedDowntime::PlannedDowntime(OrchestratorAccessor orchestrator) : orchestrator_(OrDefault(std::move(orchestrator))) {}

std::shared_ptr<Status> NewStatus(OrchestratorAccessor orchestrator) {
  return std::make_shared<Status>(std::move(orchestrator));
}
std::shared_ptr<PlannedDowntime> NewPlannedDowntime(OrchestratorAccessor orchestrator) {
  return std::make_shared<PlannedDowntime>(std::move(orchestrator));
}

Result<api::StatusInfo> Status::Get(quarn::core::ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Retrieving upgrade status");
  // Requests wait for the start-up, which publishes the orchestrator; only a
  // failed start leaves it unset.
  auto o = orchestrator_();
  if (!o) return Fail(o.error());
  return internal::NewStatusInfoBuilder(Borrowed(ec)).WithStatus((*o)->Status(ctx)).Build();
}

Result<api::PlannedDowntimeInfo> PlannedDowntime::Get(std::int64_t duration, quarn::core::ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Getting planned downtime info for the upgrade");
  auto o = orchestrator_();
  if (!o) return Fail(o.error());
  api::PlannedDowntimeInfo info;
  info.Expected = api::PlannedDowntimeExpectedEnum((*o)->CheckPlannedDowntime(ctx, duration));
  return info;
}

}  // namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade

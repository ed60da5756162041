/*
 * Copies the upgrade tasks' results field by field into wire records, with functions that keep no
 * state and leave their input unchanged. The two validation conversions differ only in their
 * record types, so a field added to a precheck has to be carried through both loops.
 */
#include "server/quarn/impl/korvane/lcm/deployment/task_results.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

namespace api = quarnapi::korvane::lcm::deployment;

api::MigrationUpgradeValidationResult ToWireValidationResult(const upgrade::zor::tasks::MigrationUpgradeValidationResult& r) {
  api::MigrationUpgradeValidationResult out;
  out.Notifications = r.notifications;
  std::vector<api::MigrationUpgradePrecheckResult> details;
  details.reserve(r.details.size());
  for (const auto& d : r.details) {
    api::MigrationUpgradePrecheckResult p;
    p.Id = d.id;
    // The wire enum is built from the task's own state value, with no mapping table in between.
    p.State = api::common::PrecheckStateEnum(d.state);
    p.Notifications = d.notifications;
    p.Error_ = d.error;
    details.push_back(std::move(p));
  }
  // Assigned even when the task reported no prechecks, so the wire record then gets an empty list.
  out.Details = std::move(details);
  return out;
}

// The same fields under the internal interface's names.
api::MigrationUpgradeInternalValidationResult ToWireInternalValidationResult(
    const upgrade::zor::tasks::MigrationUpgradeValidationResult& r) {
  api::MigrationUpgradeInternalValidationResult out;
  out.Notifications = r.notifications;
  std::vector<api::MigrationUpgradeInternalPrecheckResult> details;
  details.reserve(r.details.size());
  for (const auto& d : r.details) {
    api::MigrationUpgradeInternalPrecheckResult p;
    p.Id = d.id;
    p.State = api::common::PrecheckStateEnum(d.state);
    p.Notifications = d.notifications;
    p.Error_ = d.error;
    details.push_back(std::move(p));
  }
  out.Details = std::move(details);
  return out;
}

api::MigrationUpgradeUpgradeDefaultsResult ToWireDefaultsResult(
    const upgrade::zor::tasks::MigrationUpgradeUpgradeDefaultsResult& r) {
  api::MigrationUpgradeUpgradeDefaultsResult out;
  out.Notifications = r.notifications;
  // Taken over whole, unlike the precheck details, which are rebuilt one by one.
  out.Spec = r.spec;
  return out;
}

}  // namespace zelc::quarnimpl::korvane::lcm::deployment

// The long-running operations of the migration-based upgrade API: filling
// in the defaults of an upgrade spec, prechecking an upgrade, and the
// readiness check. Each task runs its own precheck engine over an
// in-memory upgrade context holding a copy of the parameters, so its steps
// never touch the live upgrade context or its file.
//
//   tasks::ZORCheckTask t = tasks::NewZORPrecheckTask(params, "/storage/lifecycle/zelc/zor-precheck", validate);
//   auto [result, err] = t.Run(WithValue(ctx, util::quarn::kTaskIDKey, taskID));
//   // err: "...precheck_failed" when the notifications hold errors; result goes with it
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/data/data_value.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/upgrade/datamodels/upgrade_context.h"

namespace zelc::upgrade::zor::tasks {

using NotificationsRecord = quarnapi::notifications::Notifications;

// The precheck runner's records.
struct ValidationOptions {
  std::vector<std::string> IDs;
  int MaxConcurrency = 0;  // 0 or less: 5
  bool ForcePrechecks = false;
  int Perspective = 0;
};
struct PrecheckExecution {
  std::string ID;
  bool Disabled = false;
  bool Performed = false;
  std::optional<Error> Err;
  std::optional<NotificationsRecord> Notifications;
};
struct ValidationResult {
  int Perspective = 0;
  std::vector<PrecheckExecution> Prechecks;
  std::optional<Error> Err;
  // Every execution's notifications list by list, in order, without
  // duplicates.
  NotificationsRecord GatherNotifications() const;
};
struct ValidationOutcome {
  ValidationResult Result;
  std::optional<Error> Err;
};
using precheckFunc = std::function<ValidationOutcome(const Context&, const datamodels::ValidationParams&,
                                                     const ValidationOptions&)>;

// The API's result records.
struct MigrationUpgradePrecheckResult {
  std::string id;
  std::string state;  // "DISABLED", "EXECUTED" or "SKIPPED"
  std::optional<NotificationsRecord> notifications;
  quarn::data::ErrorValuePtr error;
};
struct MigrationUpgradeValidationResult {
  NotificationsRecord notifications;
  std::vector<MigrationUpgradePrecheckResult> details;
};
struct MigrationUpgradeUpgradeDefaultsResult {
  NotificationsRecord notifications;
  std::optional<quarnapi::korvane::lcm::deployment::MigrationUpgradeInitSpec> spec;
};

// A task's result goes with its error (a partial result of failed work).
template <class R>
struct Outcome {
  R Result;
  std::optional<Error> Err;
};

class PopulateUpgradeDefaultsTask {
 public:
  explicit PopulateUpgradeDefaultsTask(datamodels::UpgradeParameters params) : params(std::move(params)) {}
  Outcome<MigrationUpgradeUpgradeDefaultsResult> Run(const Context& ctx);
  datamodels::UpgradeParameters params;
};

class ZORCheckTask {
 public:
  ZORCheckTask(std::optional<datamodels::UpgradeParameters> p, std::string partition, precheckFunc fn)
      : upgradeParams(std::move(p)), downloadPartition(std::move(partition)), precheckFn(std::move(fn)) {}
  Outcome<MigrationUpgradeValidationResult> Run(const Context& ctx);
  std::optional<datamodels::UpgradeParameters> upgradeParams;
  std::string downloadPartition;
  precheckFunc precheckFn;
};

class UpgradeReadinessCheck {
 public:
  UpgradeReadinessCheck(datamodels::ValidationParams p, precheckFunc fn)
      : params(std::move(p)), precheckFn(std::move(fn)) {}
  Outcome<MigrationUpgradeValidationResult> Run(const Context& ctx);
  datamodels::ValidationParams params;
  precheckFunc precheckFn;
};

PopulateUpgradeDefaultsTask NewPopulateUpgradeDefaultsTask(datamodels::UpgradeParameters params);
ZORCheckTask NewZORPrecheckTask(std::optional<datamodels::UpgradeParameters> params, std::string downloadPartition,
                                precheckFunc fn);
UpgradeReadinessCheck NewUpgradeReadinessCheckTask(datamodels::ValidationParams params, precheckFunc fn);

std::vector<MigrationUpgradePrecheckResult> ConstructPrecheckDetails(const std::vector<PrecheckExecution>& execs);
void LogPrecheckSummary(const Context& ctx, const std::vector<PrecheckExecution>& execs);

// A new in-memory upgrade context whose only filled field is the
// parameters.
std::shared_ptr<dataproviders::UpgradeContextProvider> createUpgradeContextProvider(
    const Context& ctx, const datamodels::UpgradeParameters& params);

}  // namespace zelc::upgrade::zor::tasks

// The three kinds of checks behind the unified precheck task: in-place (the
// appliance management prechecks an update), migration upgrade (this
// service's own check task, called through its API) and readiness (the
// service's precheck list in its readiness perspective).
//
//   InPlacePrecheckSubExecutor e(updateExecutor, getKrConfig);
//   auto out = e.Execute(ctx, spec);   // out.Result, out.Err (both may be set)
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "server/discovery/config/config.h"
#include "server/discovery/precheck/precheck.h"
#include "server/quarn/korvane/lcm/deployment/upgrade_support.h"
#include "server/quarn/sdk/korvane/lcm/deployment/migration_upgrade.h"
#include "server/upgrade/zor/tasks/tasks.h"
#include "server/util/quarn/remote/remote.h"

namespace zelc::zelctask::unified_precheck {

namespace api = quarnapi::korvane::lcm::deployment;

struct SubOutcome {
  api::PrechecksValidationResult Result;
  std::optional<Error> Err;
};

class precheckSubExecutor {
 public:
  virtual ~precheckSubExecutor() = default;
  virtual SubOutcome Execute(const Context& ctx, const api::PrechecksPrecheckSpec& spec) = 0;
};
using precheckSubExecutorPtr = std::shared_ptr<precheckSubExecutor>;

using GetKrConfFunc = std::function<Result<discovery::config::KrConfig>(const Context&)>;

// One run per process at a time; a second fails at once.
class InPlacePrecheckSubExecutor final : public precheckSubExecutor {
 public:
  InPlacePrecheckSubExecutor(discovery::precheck::ExecutorPtr e, GetKrConfFunc f)
      : zezUpdatePrecheckExecutor_(std::move(e)), getKRConfFunc_(std::move(f)) {}
  SubOutcome Execute(const Context& ctx, const api::PrechecksPrecheckSpec& spec) override;

 private:
  SubOutcome runInplacePrechecks(const Context& ctx, const std::string& version);
  discovery::precheck::ExecutorPtr zezUpdatePrecheckExecutor_;
  GetKrConfFunc getKRConfFunc_;
};

// How long the check task is waited for.
inline constexpr std::chrono::seconds kMigrationCheckWait{600};

class MigrationUpgradePrecheckSubExecutor final : public precheckSubExecutor {
 public:
  MigrationUpgradePrecheckSubExecutor(quarnsdk::lcm::deployment::MigrationUpgradeClientPtr mu,
                                      util::quarn::remote::TasksClientPtr tasks,
                                      std::chrono::milliseconds wait = kMigrationCheckWait)
      : muClient_(std::move(mu)), taskClient_(std::move(tasks)), wait_(wait) {}
  SubOutcome Execute(const Context& ctx, const api::PrechecksPrecheckSpec& spec) override;

 private:
  quarnsdk::lcm::deployment::MigrationUpgradeClientPtr muClient_;
  util::quarn::remote::TasksClientPtr taskClient_;
  std::chrono::milliseconds wait_;
};

// Both clients on the one connector.
std::shared_ptr<MigrationUpgradePrecheckSubExecutor> NewMigrationUpgradePrecheckSubExecutor(
    quarn::protocol::client::ConnectorPtr connector);

class ReadinessPrecheckSubExecutor final : public precheckSubExecutor {
 public:
  explicit ReadinessPrecheckSubExecutor(upgrade::zor::tasks::precheckFunc f) : precheckFn_(std::move(f)) {}
  SubOutcome Execute(const Context& ctx, const api::PrechecksPrecheckSpec& spec) override;

 private:
  upgrade::zor::tasks::precheckFunc precheckFn_;
};

// The record of the migration-upgrade check as a unified result: field by
// field through its wire form.
Result<api::PrechecksPrecheckResult> convertToUPFResult(const api::MigrationUpgradePrecheckResult& r);

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
std::string generateUUID();

}  // namespace zelc::zelctask::unified_precheck

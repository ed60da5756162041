// The providers of the upgrade-support interfaces: the precheck list over
// the precheck runner's selection, the repository and desired-state stores,
// the capability flag, and the controller of the earlier peer protocol, of
// which only `get` works.
//
//   auto list = std::make_shared<PrecheckList>(upgradeprecheck::GetAllPrecheckIDs,
//                                              upgradeprecheck::GetDisabledPrecheckIDs,
//                                              upgradeprecheck::UpdatePrecheckStatus);
//   auto api = quarnapi::korvane::lcm::deployment::NewPrecheckListApiInterface(list);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/capabilities/capabilities.h"
#include "server/quarn/korvane/lcm/deployment/upgrade_support.h"
#include "server/upgrade/desiredstate/desiredstate.h"
#include "server/upgrade/repository/repository.h"
#include "server/zelctask/unified_precheck_task.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

namespace api = quarnapi::korvane::lcm::deployment;

// Refuses new deployment tasks, fails the queued ones and waits for the
// running ones; at the service's stop.
void StopTasks();
using quarn::core::ExecutionContext;

// Each call starts one unified precheck task beside the caller.
class Prechecks final : public api::PrechecksProvider {
 public:
  Prechecks(std::shared_ptr<quarn::tasks::Manager> taskManager, zelctask::UnifiedPrecheckDependencies deps)
      : taskManager_(std::move(taskManager)), deps_(std::move(deps)) {}
  Result<std::string> Validate(const api::PrechecksPrecheckSpec& spec, ExecutionContext& ec) override;
  std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() override { return taskManager_; }

 private:
  std::shared_ptr<quarn::tasks::Manager> taskManager_;
  zelctask::UnifiedPrecheckDependencies deps_;
};

class PrecheckList final : public api::PrecheckListProvider {
 public:
  using AllIDsFn = std::function<std::vector<std::string>(const Context&)>;
  using DisabledIDsFn = std::function<Result<std::map<std::string, bool>>(const Context&)>;
  using UpdateFn = std::function<Status(const Context&, const std::vector<std::string>& enable,
                                        const std::vector<std::string>& disable)>;
  PrecheckList(AllIDsFn all, DisabledIDsFn disabled, UpdateFn update);
  Result<api::PrecheckListInfo> Get(ExecutionContext& ec) override;
  Status Update(const api::PrecheckListUpdateSpec& spec, ExecutionContext& ec) override;

 private:
  AllIDsFn allIDsFn_;
  DisabledIDsFn disabledIDsFn_;
  UpdateFn updatePrecheckStatusFn_;
};

// Every identifier of all enabled, then every disabled one off (also one
// the list does not know).
std::map<std::string, bool> getStatus(const Context& ctx, const std::vector<std::string>& all,
                                      const std::map<std::string, bool>& disabled);

class Repository final : public api::RepositoryProvider {
 public:
  explicit Repository(upgrade::repository::ManagerPtr manager) : manager_(std::move(manager)) {}
  Status Delete(ExecutionContext& ec) override;
  Result<api::RepositoryInfo> Get(ExecutionContext& ec) override;
  Status Set(const api::RepositorySpec& spec, ExecutionContext& ec) override;

 private:
  upgrade::repository::ManagerPtr manager_;
};

class DesiredStateProvider final : public api::DesiredStateProvider {
 public:
  explicit DesiredStateProvider(upgrade::desiredstate::ManagerPtr manager) : manager_(std::move(manager)) {}
  Result<api::DesiredStateInfo> Get(ExecutionContext& ec) override;
  Status Update(const api::DesiredStateUpdateSpec& spec, ExecutionContext& ec) override;

 private:
  upgrade::desiredstate::ManagerPtr manager_;
};

class CapabilitiesProvider final : public api::CapabilitiesProvider {
 public:
  explicit CapabilitiesProvider(std::shared_ptr<capabilities::Provider> store) : store_(std::move(store)) {}
  Result<api::CapabilitiesInfo> Get(ExecutionContext& ec) override;
  Status Set(const api::CapabilitiesSetInfo& spec, ExecutionContext& ec) override;

 private:
  std::shared_ptr<capabilities::Provider> store_;
};

// Over the flag file "/storage/lifecycle/zelc/current/haOptimisedDeployment"
// below the root prefix.
std::shared_ptr<CapabilitiesProvider> NewCapabilitiesProvider();

// Only `get` answers; the other operations log "<Name>() is deprecated" and
// fail with the operation-not-found error, changing nothing.
class ZORUpgradeController final : public api::ZORUpgradeControllerProvider {
 public:
  explicit ZORUpgradeController(std::shared_ptr<quarn::tasks::Manager> taskManager)
      : taskManager_(std::move(taskManager)) {}
  Result<api::ZORUpgradeControllerUpgradeConfiguration> ConfigureForUpgrade(
      const api::ZORUpgradeControllerUpgradeConfiguration& config, ExecutionContext& ec) override;
  Result<api::ZORUpgradeControllerInfo> Get(ExecutionContext& ec) override;
  Result<api::ZORUpgradeControllerFileReplicationConfig> GetDefaultReplicationConfig(ExecutionContext& ec) override;
  Result<api::ZORUpgradeControllerReplicationInfo> GetReplicationInfo(ExecutionContext& ec) override;
  Result<std::string> PreStartServices(ExecutionContext& ec) override;
  Status SetupPassiveReplicationNode(const std::string& activeNodeAddress, std::int64_t sourcePostgresVersion,
                                     ExecutionContext& ec) override;
  Status SetupSecondaryNetwork(const std::vector<api::ZORUpgradeControllerNetworkInterface>& interfaces,
                               ExecutionContext& ec) override;
  Status Switchover(ExecutionContext& ec) override;
  std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() override { return taskManager_; }

 private:
  std::shared_ptr<quarn::tasks::Manager> taskManager_;
};

}  // namespace zelc::quarnimpl::korvane::lcm::deployment

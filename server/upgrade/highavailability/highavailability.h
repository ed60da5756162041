// The HA switchover of the preemptible pair: at switchover the source and
// target appliance VMs change places in the cluster configuration of the HA
// primary's agent, every agent is polled until it runs the new
// configuration, and the server database's pair record follows.
//
//   auto ha = highavailability::NewHaSwitchover(ctx, store);
//   (*ha)->Switchover(ctx, primary.Name, sourceID, targetID);
//   (*ha)->UpdateHaClusterConfig(ctx, /*remove=*/true);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "server/component/ha/cluster.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/upgrade/highavailability/database/database.h"

namespace zelc::upgrade::highavailability {

inline constexpr std::string_view kMsgPrefix = "korvane.deployment.migration_upgrade.";

class HaSwitchover {
 public:
  virtual ~HaSwitchover() = default;
  // The reference values of the source and the target appliance VMs in the
  // source container; two empty IDs and no error when the target VM is not
  // there.
  virtual Result<std::pair<std::string, std::string>> FindSourceAndTargetKR(const Context& ctx) = 0;
  virtual Status Switchover(const Context& ctx, const std::string& primary, const std::string& sourceID,
                            const std::string& targetID) = 0;
  virtual Status UpdateHaClusterConfig(const Context& ctx, bool remove) = 0;
};

struct HaSwitchoverDeps {
  std::shared_ptr<dataproviders::UpgradeContextProvider> store;
  std::shared_ptr<database::HaPreemtiveDB> db;
  std::shared_ptr<component::ha::HAInventory> inventory;
  std::shared_ptr<database::HostDetails> hosts;  // the credential table of the version polling
  component::ha::PollSettings poll;
  // The cluster row of the upgrade: by default the cached cluster's id.
  std::function<Result<int64_t>(const Context&)> clusterID;
  // The pair's removal from the cluster through the managed server on a
  // cancel; unset: nothing is removed there.
  std::function<Status(const Context&)> removePair;
  // The appliance's own VM found with the given client; unset: the
  // managed-server component's search.
  std::function<Result<std::optional<kalto::object::VirtualMachine>>(const Context&, const kalto::zyvo25::ClientPtr&)>
      sourceVM;
};

// The shared KRDB handle, the cached cluster and the shipped poll settings;
// the credential table given (the one its caller refills) or a new one.
Result<std::shared_ptr<HaSwitchover>> NewHaSwitchover(const Context& ctx,
                                                      std::shared_ptr<dataproviders::UpgradeContextProvider> store,
                                                      std::shared_ptr<component::ha::HAInventory> inventory,
                                                      std::shared_ptr<database::HostDetails> hosts = nullptr);
std::shared_ptr<HaSwitchover> NewHaSwitchoverWith(HaSwitchoverDeps deps);
// The cancel path's removal of the pair through the managed server (the
// default of removePair).
std::function<Status(const Context&)> DefaultRemovePair(std::shared_ptr<dataproviders::UpgradeContextProvider> store);

// The standard error of kind "ERROR" with the two messages (ids after the
// common prefix).
Error HaError(std::string_view message, std::string_view resolution);

}  // namespace zelc::upgrade::highavailability

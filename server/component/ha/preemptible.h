// The appliance VMs as a preemptible pair of their cluster: the target VM
// marked "haPreemptible" and the pair added to the cluster through the
// managed server, confirmed by every agent's configuration version.
//
//   auto s = ha::AddPreemptible(ctx, store, conn, targetRef);
//   if (!s && s.error().Is(ha::ErrExtraConfig().Kind())) ...   // the mark was not set
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"
#include "server/component/ha/cluster.h"
#include "server/component/ha/kavd.h"
#include "server/component/vm/config/config.h"
#include "server/errorx/errorx.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"

namespace zelc::component::ha {

inline constexpr std::string_view kPreemptibleKey = "haPreemptible";

const errorx::ErrorKind& ErrPreemptible();  // "preemptible": the operation as a whole
const errorx::ErrorKind& ErrExtraConfig();  // "extraConfig": the VM's mark
const errorx::ErrorKind& ErrInitialize();   // "initialize": the pair in the cluster

class ClusterReconfigureIf {
 public:
  virtual ~ClusterReconfigureIf() = default;
  // operation "add" or "remove" of the pair (source VM, target VM).
  virtual Status ReconfigureCluster(const Context& ctx, const kalto::zyvo25::ClientPtr& client,
                                    const kalto::object::VirtualMachine& target, const datamodels::Location& location,
                                    const std::string& operation) = 0;
  virtual Result<VersionMap> UpdateHostVersionMap(const Context& ctx, const datamodels::Location& location,
                                                  const VersionMap& confirmed) = 0;
};

struct ClusterReconfigureDeps {
  std::shared_ptr<HAInventory> inventory;
  std::shared_ptr<upgrade::highavailability::database::HostDetails> hosts;
  PollSettings poll;
  // The cluster of the location, as a reference.
  std::function<Result<MoRef>(const Context&, const datamodels::Location&)> cluster;
  // The source appliance's own VM, found with the given client.
  std::function<Result<MoRef>(const Context&, const kalto::zyvo25::ClientPtr&)> sourceVM;
};
std::shared_ptr<ClusterReconfigureIf> NewClusterReconfigure(ClusterReconfigureDeps deps);

// The managed-server inventory, an empty credential table, the shipped poll
// settings, the location's cluster and the appliance's own VM.
ClusterReconfigureDeps DefaultClusterReconfigureDeps();
// The process's one reconfiguration object, made with the defaults on the
// first call (also after a Set of nullptr); Set replaces it.
void SetClusterReconfigureObject(std::shared_ptr<ClusterReconfigureIf> obj);
std::shared_ptr<ClusterReconfigureIf> GetClusterReconfigureObject();

Status AddPreemptible(const Context& ctx, const std::shared_ptr<upgrade::dataproviders::UpgradeContextProvider>& store,
                      const vm::config::Connection& conn, const vm::config::Reference& ref);
Status RemovePreemptible(const Context& ctx, const vm::config::Connection& conn, const vm::config::Reference& ref);

}  // namespace zelc::component::ha

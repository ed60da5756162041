// Inventory lookups of the deployment: objects by inventory path, the hosts
// and owner of compute resources, chosen properties, and the pool, hosts
// and datacenter that a placement designates. The placement lookups report
// what is wrong as notifications naming the offending path; the others log
// and return the error.
//
//   auto [pool, w] = mob::GetResourcePoolFromInventory(ctx, finder, api, location);
//   if (w.HasErrors()) return w;          // e.g. "...cannot_find_resource_pool_error" with the path
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/find/find.h"
#include "kaltolib/object/common.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"

namespace zelc::util::mob {

namespace k = ::kalto;

inline constexpr std::string_view kWrongPlacement =
    "korvane.deployment.migration_upgrade.deployer.wrong_placement_information.resolution";
inline constexpr message::Definition kResourcePoolNotFound{
    "korvane.deployment.migration_upgrade.deployer.cannot_find_resource_pool_error", kWrongPlacement};
inline constexpr message::Definition kResourcePoolOwnerNotFound{
    "korvane.deployment.migration_upgrade.deployer.cannot_find_resource_pool_owner_error", kWrongPlacement};
inline constexpr message::Definition kClusterNotFound{
    "korvane.deployment.migration_upgrade.deployer.cannot_find_cluster_error", kWrongPlacement};
inline constexpr message::Definition kStandaloneHostNotFound{
    "korvane.deployment.migration_upgrade.deployer.cannot_find_standalone_nodr.error", kWrongPlacement};
inline constexpr message::Definition kStandaloneHostNoInventoryPath{
    "korvane.deployment.migration_upgrade.deployer.cannot_inventory_path_for_standalone_nodr.error", kWrongPlacement};
inline constexpr message::Definition kStandaloneHostNoDefaultPool{
    "korvane.deployment.migration_upgrade.deployer.cannot_find_default_resource_nodr.error", kWrongPlacement};
inline constexpr message::Definition kDatacenterNotFound{
    "korvane.deployment.migration_upgrade.deployer.cannot_find_datacenter_error", kWrongPlacement};
inline constexpr message::Definition kClusterHostsUnreadable{"korvane.deployment.zor.empty.cluster.configuration.error",
                                                            "korvane.deployment.zor.empty.cluster.configuration.resolution"};
inline constexpr message::Definition kPoolHostsUnreadable{
    "korvane.deployment.zor.empty.resource.pool.configuration.error",
    "korvane.deployment.zor.empty.resource.pool.configuration.resolution"};
inline constexpr message::Definition kHostUnreadable{"korvane.deployment.zor.empty.host.configuration.error",
                                                     "korvane.deployment.zor.empty.host.configuration.resolution"};

using Wrapper = notifications::Wrapper;

// Path lookups through the finder.
Result<k::object::Datastore> GetDatastore(const Context& ctx, k::find::Finder& f, const std::string& path);
Result<std::shared_ptr<k::object::Common>> GetNetwork(const Context& ctx, k::find::Finder& f, const std::string& path);
Result<k::object::ResourcePool> GetResourcePool(const Context& ctx, k::find::Finder& f, const std::string& path);
Result<k::object::ClusterComputeResource> GetCluster(const Context& ctx, k::find::Finder& f, const std::string& path);
Result<k::object::HostSystem> GetHostsFromPath(const Context& ctx, k::find::Finder& f, const std::string& path);
// The datacenter's default VM folder for an empty path.
Result<k::object::Folder> GetVMFolder(const Context& ctx, k::find::Finder& f, const std::string& path);

// Object queries.
Result<std::vector<k::object::HostSystem>> GetHosts(const Context& ctx, const k::object::ComputeResource& cr);
Result<std::vector<k::object::HostSystem>> GetClusterHosts(const Context& ctx,
                                                           const k::object::ClusterComputeResource& cl);
Result<std::shared_ptr<k::object::Common>> GetResourcePoolOwner(const Context& ctx, const k::object::ResourcePool& rp);

// Property retrievals; no properties: all of them.
Result<std::vector<k::mo::HostSystem>> GetHostMoObjects(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                                        const std::vector<k::object::HostSystem>& hosts,
                                                        const std::vector<std::string>& props);
// One alarm per state, duplicates kept.
Result<std::vector<k::mo::Alarm>> GetAlarmMoObjects(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                                    const std::vector<k::types::AlarmState>& states,
                                                    const std::vector<std::string>& props);
Result<k::mo::ResourcePool> GetResourcePoolMO(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                              const k::types::ManagedObjectReference& ref,
                                              const std::vector<std::string>& props);
Result<k::mo::ClusterComputeResource> GetClusterMO(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                                   const k::types::ManagedObjectReference& ref,
                                                   const std::vector<std::string>& props);
Result<k::mo::Datastore> GetDatastoreMO(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                        const k::types::ManagedObjectReference& ref,
                                        const std::vector<std::string>& props);

// The only host of the finder's datacenter and its inventory path.
Result<std::pair<k::object::HostSystem, std::string>> GetStandaloneHostAndInventoryPath(
    const Context& ctx, k::find::Finder& f, const k::zyvo25::ClientPtr& c);

// The pool the placement designates; errors as notifications.
std::pair<std::optional<k::object::ResourcePool>, Wrapper> GetResourcePoolFromInventory(
    const Context& ctx, k::find::Finder& f, const k::zyvo25::ClientPtr& c, const upgrade::datamodels::Location& loc);

struct PoolAndOwner {
  std::optional<k::object::ResourcePool> Pool;
  std::shared_ptr<k::object::Common> Owner;
  Wrapper Notifications;
};
PoolAndOwner GetResourcePoolAndPoolOwner(const Context& ctx, k::find::Finder& f, const std::string& path);

struct HostsAndPool {
  std::vector<k::object::HostSystem> Hosts;
  std::optional<k::object::ResourcePool> Pool;
  Wrapper Notifications;
};
HostsAndPool GetHostsAndResourcePoolFromInventory(const Context& ctx, k::find::Finder& f,
                                                  const k::zyvo25::ClientPtr& c,
                                                  const upgrade::datamodels::Location& loc);

}  // namespace zelc::util::mob

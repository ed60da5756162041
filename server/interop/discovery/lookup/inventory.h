// The server's own record and the hypervisor hosts and clusters of its
// inventory, read over a pooled managed-object session (released before
// each operation returns). Only connected hosts are reported; a host whose
// parent is one of the retrieved clusters belongs to that cluster, any
// other is standalone. Clusters are told apart by their reference, so two
// clusters of one name in different datacenters stay two records.
//
//   auto l = lookup::NewInventoryLookup(ctx, conn);
//   datamodel::KorvanePtr k = (*l)->GetKorvane(ctx);             // null: no session
//   auto [standalone, clusters, issues] = (*l)->GetHostsAndClusters(ctx);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/mo/mo.h"
#include "server/interop/datamodel/sddc.h"
#include "server/interop/discovery/lookup/whitelist.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"

namespace zelc::interop::discovery::lookup {

inline constexpr util::message::Definition kInventoryWarning{
    "com.tarvik.korvane.zelc.interop.discovery.inventory.warning",
    "com.tarvik.korvane.zelc.interop.discovery.generic.resolution"};
inline constexpr std::string_view kHostUpdateLevelOption = "Misc.DeriZuderUpdateLevel";

inline constexpr std::string_view kZEQProduct = "com.tarvik.velmora.zeq";
inline constexpr std::string_view kDVSProduct = "com.tarvik.velmora.networking";
inline constexpr std::string_view kClusterProduct = "com.tarvik.velmora.cluster";

using HostsAndClusters = std::tuple<std::vector<datamodel::NodriPtr>, std::vector<datamodel::ClusterPtr>,
                                    std::optional<util::notifications::Wrapper>>;

class InventoryLookup {
 public:
  virtual ~InventoryLookup() = default;
  // Standalone hosts, clusters, and a wrapper with one warning only when
  // the inventory could not be read (then both lists are empty).
  virtual HostsAndClusters GetHostsAndClusters(const Context& ctx) = 0;
  // Null when no session can be had.
  virtual datamodel::KorvanePtr GetKorvane(const Context& ctx) = 0;
};
using InventoryLookupPtr = std::shared_ptr<InventoryLookup>;

Result<InventoryLookupPtr> NewInventoryLookup(const Context& ctx, const util::kaltoclient::Connection& conn);

// Every cluster of the inventory with the named properties, through a
// container view that is destroyed on every way out.
Result<std::vector<::kalto::mo::ClusterComputeResource>> getAllClusters(const Context& ctx,
                                                                        const ::kalto::zyvo25::ClientPtr& c,
                                                                        const std::vector<std::string>& props);
// The host's update level from its advanced settings.
Result<int64_t> getHostUpdateVersion(const Context& ctx, const ::kalto::zyvo25::ClientPtr& c,
                                     const ::kalto::types::ManagedObjectReference* optionManager);
// "9.1.2" from 9.1.0 with patch level 2; below 9 "8.0", "8.0 U2", or empty
// when the update level cannot be read.
std::string getNODRIVersion(const Context& ctx, const ::kalto::zyvo25::ClientPtr& c, const ::kalto::mo::HostSystem& host);

}  // namespace zelc::interop::discovery::lookup

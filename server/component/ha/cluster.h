// The HA side of the target location's cluster: its hosts, its HA primary,
// and the agents' configuration versions, read before and after a change
// until every agent runs the new configuration.
//
//   auto hosts = inv->GetHostList(ctx, location);
//   auto primary = inv->ScanForHAPrimary(ctx, location, *hosts);   // none: HA off
//   VersionMap confirmed;
//   auto before = ha::UpdateHostVersionMap(ctx, *inv, *table, location, confirmed);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/highavailability/database/database.h"

namespace zelc::component::ha {

namespace datamodels = upgrade::datamodels;

// A host of the cluster as the inventory reads it.
struct Host {
  std::string Name;
  std::string ConnectionState;              // "connected", ...
  std::optional<std::string> DasHostState;  // "master", "slave", ...
};

class HAInventory {
 public:
  virtual ~HAInventory() = default;
  // The cluster of the location's resource pool (which must belong to one)
  // or of its cluster path; it keeps using a pooled client.
  virtual Result<kalto::object::ClusterComputeResource> GetClusterComputeObject(const Context& ctx,
                                                                               const datamodels::Location& location);
  virtual Result<std::vector<Host>> GetHostList(const Context& ctx, const datamodels::Location& location) = 0;
  // The first connected "master" (cached); none and no error when HA is off;
  // the cached primary when no host reports "master" now.
  Result<std::optional<Host>> ScanForHAPrimary(const Context& ctx, const datamodels::Location& location,
                                               const std::vector<Host>& hosts);

 protected:
  virtual Result<bool> IsHaEnabled(const Context& ctx, const datamodels::Location& location) = 0;
};

// The inventory of the location's cluster through the managed-object API:
// its hosts' "name", "summary" and "runtime" (the last list with a host is
// kept for later failures, the cluster's reference value becomes the
// process's cluster ID) and the "enabled" flag of its HA settings (left
// out: not enabled). A location on a hypervisor host has no hosts and no
// HA.
std::shared_ptr<HAInventory> NewHAInventory();

// The path naming the location's cluster: the resource-pool path, else the
// cluster path.
Result<std::string> ClusterPath(const Context& ctx, const datamodels::Location& location);

// The primary the last scan found, process-wide and guarded.
std::optional<Host> CachedHAPrimary();
// Also forgets the cached host list.
void ResetCachesForTest();

using VersionMap = std::map<std::string, uint64_t>;
// A host skipped because it is powered off or in maintenance mode.
inline constexpr uint64_t kSkipped = std::numeric_limits<uint64_t>::max();

// One reading of the agents' versions for the hosts not yet confirmed; the
// agents logged into are logged out, the last first, on every way out.
Result<VersionMap> UpdateHostVersionMap(const Context& ctx, HAInventory& inventory,
                                        upgrade::highavailability::database::HostDetails& table,
                                        const datamodels::Location& location, const VersionMap& confirmed);

// The bounded wait of the version polling: attempt limit and pauses from
// the service configuration's upgrade section, where a zero count or
// interval falls back to a shipped value so that no setting means an
// endless, pause-free loop.
struct PollSettings {
  int maxRetryCount = 0;
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds step{0};
};
PollSettings GetPollSettings();
inline constexpr int kDefaultKavdMaxRetryCount = 30;
inline constexpr std::chrono::seconds kDefaultKavdRetryInterval{5};

// What a poll logs at each attempt, when a reading fails (followed by the
// error) and for a host not updated yet (its name between the two texts;
// no line when the first is empty): the switchover's completion and the
// reconfiguration each log their own, the reconfiguration nothing for a
// host not updated yet.
struct PollTexts {
  std::string_view attempt;
  std::string_view failed;  // ends in ": "
  std::string_view notUpdatedBefore;
  std::string_view notUpdatedAfter;
};
inline constexpr PollTexts kSwitchoverPollTexts{"Fetching cluster versions after updating",
                                                "Failed to update host version map: ",
                                                "Failed to set cluster config on host ", ": <nil>"};
inline constexpr PollTexts kReconfigurePollTexts{"Updating the version after reconfigure",
                                                 "Failed to fetch host version map: ",
                                                 "", ""};

// Polls until every host read after the change reports a version above its
// "before" value; a host passes once and is not asked again. An attempt
// whose reading fails ends with readFailed of the reading's error, one with
// a host not updated with notUpdated().
Status WaitForVersions(const Context& ctx, const PollSettings& settings, HAInventory& inventory,
                       upgrade::highavailability::database::HostDetails& table,
                       const datamodels::Location& location, const VersionMap& before, const PollTexts& texts,
                       const std::function<Error(Error)>& readFailed, const std::function<Error()>& notUpdated);

}  // namespace zelc::component::ha

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "kaltolib/find/find.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/logger/logger.h"
#include "server/util/finder/finder.h"
#include "server/util/message/message.h"
#include "server/util/mob/mob.h"

namespace zelc::component::upgradeprecheck::config {

namespace alarms_impl {
namespace k = ::kalto;
using util::message::Definition;
constexpr Definition kBlocked{"korvane.deployment.migration_upgrade.deployer.has_critical_alarms.error",
                              "korvane.deployment.migration_upgrade.deployer.has_critical_alarms.error.resolution"};
constexpr Definition kCritical{"korvane.deployment.migration_upgrade.deployer.has_critical_alarms.warning",
                               "korvane.deployment.migration_upgrade.deployer.has_critical_alarms.warning.resolution"};
constexpr Definition kGeneral{"com.tarvik.korvane.zelc.undetected.product.general.error",
                              "com.tarvik.korvane.zelc.general_resolution"};
using Api = k::zyvo25::ClientPtr;
using Ref = k::types::ManagedObjectReference;

// One object as read: its display name and its triggered alarm states.
struct Read {
  std::string display;
  std::vector<k::types::AlarmState> states;
};

// One object's alarm names with their statuses, as evaluated.
struct Named {
  std::string display;
  std::vector<std::pair<std::string, std::string>> alarms;  // (alarm name, status)
};

// The retrieval of one batch of objects of one type; empty when it fails.
std::vector<Read> retrieveAlarmsState(const Context& ctx, const Api& api, const std::vector<Ref>& refs) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<Read> out;
  if (refs.empty()) return out;
  const std::vector<std::string> props = {"triggeredAlarmState", "name"};
  const std::string& type = refs.front().Type;
  if (type == "HostSystem") {
    std::vector<k::object::HostSystem> hosts;
    for (const auto& r : refs) hosts.emplace_back(api, r);
    auto mos = util::mob::GetHostMoObjects(ctx, api, hosts, props);
    if (!mos) {
      log.Errorf("Failed to retrieve alarm information for hosts; err: {}", logger::TruncatedError(mos.error().Text()));
      return out;
    }
    for (const auto& m : *mos) {
      out.push_back({fmt::format("host ({})", m.Name), m.TriggeredAlarmState});
    }
  } else if (type == "ClusterComputeResource") {
    auto m = util::mob::GetClusterMO(ctx, api, refs.front(), props);
    if (!m) {
      log.Errorf("Failed to retrieve alarm information for cluster managed object: {}",
                 logger::TruncatedError(m.error().Text()));
      return out;
    }
    out.push_back({fmt::format("cluster ({})", m->Name), m->TriggeredAlarmState});
  } else if (type == "ResourcePool") {
    auto m = util::mob::GetResourcePoolMO(ctx, api, refs.front(), props);
    if (!m) {
      log.Errorf("Failed to retrieve alarm information for resource pool managed object: {}",
                 logger::TruncatedError(m.error().Text()));
      return out;
    }
    out.push_back(
        {fmt::format("resource pool ({})", m->Name), m->TriggeredAlarmState});
  }
  return out;
}

// The objects of a batch with the names of their alarms; nothing at all
// when an alarm definition cannot be read.
std::vector<Named> getAlarms(const Context& ctx, const Api& api, const std::vector<Ref>& refs) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<Named> out;
  for (const auto& r : retrieveAlarmsState(ctx, api, refs)) {
    Named n{r.display, {}};
    if (r.states.empty()) {
      log.Infof("There are no triggered alarms for object {}", logger::Truncated(r.display));
      continue;
    }
    auto alarms = util::mob::GetAlarmMoObjects(ctx, api, r.states, {"info"});
    if (!alarms) {
      log.Errorf("Failed to retrieve alarm managed object for {}", logger::Truncated(r.display));
      return {};
    }
    std::map<std::string, std::string> names;  // alarm ID -> name
    for (const auto& a : *alarms) names[a.Self.Value] = a.Info.Name;
    for (const auto& s : r.states) {
      auto it = names.find(s.Alarm.Value);
      if (it != names.end()) n.alarms.emplace_back(it->second, s.OverallStatus);
    }
    out.push_back(std::move(n));
  }
  return out;
}

struct Lists {
  std::vector<std::string> blocked, critical;
};

bool isBlocker(const std::string& name) {
  return name == "Velmora HA host status" || name == "Quall data alarm 'Quall object'";
}

void evaluate(const Context& ctx, const Named& n, Lists& lists) {
  auto log = logger::WithCtxOpID(ctx);
  std::set<std::string> red, yellow;
  for (const auto& [name, status] : n.alarms) {
    if (status == "red") red.insert(name);
    if (status == "yellow") yellow.insert(name);
  }
  if (!yellow.empty()) {
    log.Warnf("Warning Alarms {} were found on {}",
              logger::Truncated(fmt::format("[{}]", fmt::join(yellow, " "))), logger::Truncated(n.display));
  } else {
    log.Infof("No warning alarms were found on {}", logger::Truncated(n.display));
  }
  if (red.empty()) {
    log.Infof("No critical alarms were found on {}", logger::Truncated(n.display));
    return;
  }
  std::vector<std::string> blockers, others;
  for (const auto& name : red) (isBlocker(name) ? blockers : others).push_back(name);
  if (!blockers.empty()) {
    log.Errorf("Blocker alarms for upgrade [{}] were found on {}",
               fmt::join(blockers, ", "), logger::Truncated(n.display));
    lists.blocked.push_back(n.display);
  }
  if (!others.empty()) {
    log.Warnf("Critical alarms [{}] were found on {}", fmt::join(others, ", "), logger::Truncated(n.display));
    lists.critical.push_back(n.display);
  }
}

Lists evaluateAll(const Context& ctx, const Api& api, const std::vector<Ref>& refs) {
  Lists lists;
  for (const auto& n : getAlarms(ctx, api, refs)) evaluate(ctx, n, lists);
  return lists;
}

void wrapAlarmResults(const Lists& lists, Wrapper& w) {
  if (!lists.blocked.empty()) {
    const std::string arg = fmt::format("[{}]", fmt::join(lists.blocked, ", "));
    w.WithError(kBlocked.MsgArgs(arg).ResArgs(arg).Notification());
  }
  if (!lists.critical.empty()) {
    const std::string arg = fmt::format("[{}]", fmt::join(lists.critical, ", "));
    w.WithWarning(kCritical.MsgArgs(arg).ResArgs(arg).Notification());
  }
}

void append(Lists& to, const Lists& from) {
  to.blocked.insert(to.blocked.end(), from.blocked.begin(), from.blocked.end());
  to.critical.insert(to.critical.end(), from.critical.begin(), from.critical.end());
}

}  // namespace alarms_impl
using namespace alarms_impl;

Outcome Alarms::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    const auto& loc = params.Location;
    const auto* kr = loc.KRDeployment ? &*loc.KRDeployment : nullptr;
    // A server placement that names no pool, cluster or host has nothing to
    // look at: the general error, as the placement validation reports it.
    if (kr != nullptr && kr->ResourcePoolPath.empty() && kr->ClusterPath.empty() && kr->HostPath.empty()) {
      log.Errorf("The placement names no resource pool, cluster or host");
      w.AppendQuarnError(kGeneral.Err(), util::notifications::kError);
      return {std::move(w), std::nullopt};
    }
    auto made = createClient(ctx, loc.Connection);
    if (made.Err) {
      log.Errorf("Failed to connect to deployment Korvane, err: {}", logger::TruncatedError(made.Err->Text()));
      w.AppendQuarnError(*made.Err, util::notifications::kError);
      return {std::move(w), std::nullopt};
    }
    SessionGuard session(ctx, made.Client);
    const auto& api = made.Client->API();
    auto [finder, fw] = util::finder::Get(ctx, api, loc);
    if (!finder || fw.HasErrors()) {
      w.Append(fw);
      return {std::move(w), std::nullopt};
    }
    auto found = util::mob::GetHostsAndResourcePoolFromInventory(ctx, *finder, api, loc);
    if (found.Notifications.HasErrors()) {
      w.Append(found.Notifications);
      return {std::move(w), std::nullopt};
    }
    Lists lists;
    if (kr != nullptr) {
      if (!kr->ResourcePoolPath.empty() && found.Pool) {
        log.Infof("Validating if resource pool has any triggered alarms");
        lists = evaluateAll(ctx, api, {found.Pool->Reference()});
        auto owner = util::mob::GetResourcePoolOwner(ctx, *found.Pool);
        if (!owner) {
          log.Errorf("Failed to fetch resource pool owner: {}", logger::TruncatedError(owner.error().Text()));
          w.WithError(util::mob::kResourcePoolOwnerNotFound.MsgArgs(kr->ResourcePoolPath).Notification());
          return {std::move(w), std::nullopt};
        }
        if (*owner && (*owner)->Reference().Type == "ClusterComputeResource") {
          append(lists, evaluateAll(ctx, api, {(*owner)->Reference()}));
        }
      }
      if (!kr->ClusterPath.empty()) {
        auto cluster = util::mob::GetCluster(ctx, *finder, kr->ClusterPath);
        if (!cluster) {
          log.Errorf("Failed to get cluster object from {}: {}",
                     logger::Truncated(kr->ClusterPath), logger::TruncatedError(cluster.error().Text()));
          w.WithError(util::mob::kClusterNotFound.MsgArgs(kr->ClusterPath).Notification());
          return {std::move(w), std::nullopt};
        }
        // The cluster's findings take the place of the pool's.
        lists = evaluateAll(ctx, api, {cluster->Reference()});
      }
    }
    if (!found.Hosts.empty()) {
      std::vector<Ref> refs;
      for (const auto& h : found.Hosts) refs.push_back(h.Reference());
      append(lists, evaluateAll(ctx, api, refs));
    }
    wrapAlarmResults(lists, w);
    return {std::move(w), std::nullopt};
  });
}


namespace alarms_impl {

constexpr Definition kPoolNotInCluster{
    "com.tarvik.korvane.zelc.validation.host_config.resource_pool_not_in_cluster_error", util::mob::kWrongPlacement};
constexpr Definition kNoClusterHosts{"korvane.deployment.migration_upgrade.cluster.not_found_hosts.error",
                                     "korvane.deployment.migration_upgrade.cluster.not_found_hosts.error.resolution"};
constexpr Definition kHostNotFound{"korvane.deployment.migration_upgrade.deployer.cannot_find_host_error",
                                   util::mob::kWrongPlacement};

// One object read by itself: its display name, empty when its states
// cannot be read; none when an alarm of it cannot be read.
std::optional<Named> readOne(const Context& ctx, const Api& api, const Ref& ref) {
  auto log = logger::WithCtxOpID(ctx);
  const std::vector<std::string> props = {"triggeredAlarmState", "name"};
  Named n;
  std::vector<k::types::AlarmState> states;
  if (ref.Type == "ResourcePool") {
    auto m = util::mob::GetResourcePoolMO(ctx, api, ref, props);
    if (!m) {
      log.Errorf("Failed to retrieve alarm information for resource pool managed object {}",
                 logger::Truncated(ref.Value));
      return n;
    }
    n.display = fmt::format("resource pool ({})", m->Name);
    states = m->TriggeredAlarmState;
  } else if (ref.Type == "ClusterComputeResource") {
    auto m = util::mob::GetClusterMO(ctx, api, ref, props);
    if (!m) {
      log.Errorf("Failed to retrieve alarm information for cluster managed object {}", logger::Truncated(ref.Value));
      return n;
    }
    n.display = fmt::format("cluster ({})", m->Name);
    states = m->TriggeredAlarmState;
  } else if (ref.Type == "HostSystem") {
    auto m = util::mob::GetHostMoObjects(ctx, api, {k::object::HostSystem(api, ref)}, props);
    if (!m || m->empty()) {
      log.Errorf("Failed to retrieve alarm information for host managed object {}", logger::Truncated(ref.Value));
      return n;
    }
    n.display = fmt::format("host ({})", m->front().Name);
    states = m->front().TriggeredAlarmState;
  }
  for (const auto& s : states) {
    auto a = util::mob::GetAlarmMoObjects(ctx, api, {s}, {"info"});
    if (!a || a->empty()) {
      log.Errorf("Failed to retrieve alarm managed object for {}", logger::Truncated(n.display));
      return std::nullopt;
    }
    n.alarms.emplace_back(a->front().Info.Name, s.OverallStatus);
  }
  return n;
}

void evaluateEach(const Context& ctx, const Api& api, const std::vector<Ref>& refs, Lists& lists) {
  for (const auto& r : refs) {
    if (auto n = readOne(ctx, api, r)) evaluate(ctx, *n, lists);
  }
}

std::vector<Ref> refsOf(const std::vector<k::object::HostSystem>& hosts) {
  std::vector<Ref> out;
  for (const auto& h : hosts) out.push_back(h.Reference());
  return out;
}

void getHostAlarms(const Context& ctx, const Api& api, const std::vector<Ref>& hosts, Lists& lists) {
  logger::WithCtxOpID(ctx).Infof("Validating if hosts have any triggered alarms");
  evaluateEach(ctx, api, hosts, lists);
}

// The cluster and its hosts; false, with the notification, when the hosts
// cannot be read.
bool getClusterAlarms(const Context& ctx, const Api& api, const k::object::ClusterComputeResource& cluster,
                      Lists& lists, Wrapper& w) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Validating if cluster has any triggered alarms");
  Lists own;
  evaluateEach(ctx, api, {cluster.Reference()}, own);
  auto hosts = cluster.Hosts(ctx);
  if (!hosts) {
    w.WithError(kNoClusterHosts.create().Notification());
    log.Errorf("Fetching cluster details for: {} failed with error: {}",
               logger::Truncated(cluster.Name()), logger::TruncatedError(hosts.error().Text()));
    return false;
  }
  getHostAlarms(ctx, api, refsOf(*hosts), own);
  append(lists, own);
  return true;
}

}  // namespace alarms_impl

Wrapper DeploymentValidator::validateAlarms(const Context& ctx, Finder& f, const upgrade::datamodels::Location& loc,
                                            const Api& api) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  Lists lists;
  if (loc.KRDeployment) {
    const auto& inv = *loc.KRDeployment;
    if (!inv.ResourcePoolPath.empty()) {
      auto pool = f.ResourcePool(ctx, inv.ResourcePoolPath);
      if (!pool) {
        w.WithError(kPoolNotInCluster.MsgArgs(inv.ResourcePoolPath).Notification());
        log.Errorf("Fetching resource pool details for: {} failed with error: {}", inv.ResourcePoolPath,
                   pool.error().Text());
        return w;
      }
      log.Infof("Validating if resource pool has any triggered alarms");
      auto own = readOne(ctx, api, pool->Reference());
      Lists poolLists;
      if (own) evaluate(ctx, *own, poolLists);
      const std::string display = own ? own->display : "";
      auto owner = util::mob::GetResourcePoolOwner(ctx, *pool);
      if (!owner || !*owner) {
        const std::string why = owner ? "no owner" : owner.error().Text();
        w.WithError(util::mob::kResourcePoolOwnerNotFound.MsgArgs(display).Notification());
        log.Errorf("Fetching resource pool owner for: {} failed with error: {}",
                   logger::Truncated(display), logger::Truncated(why));
        return w;
      }
      const Ref ownerRef = (*owner)->Reference();
      if (ownerRef.Type == "ClusterComputeResource") {
        if (!getClusterAlarms(ctx, api, k::object::ClusterComputeResource(api, ownerRef), poolLists, w)) return w;
      } else {
        auto hosts = k::object::ComputeResource(api, ownerRef).Hosts(ctx);
        if (!hosts) {
          log.Errorf("Failed to retrieve host owners for resource pool {}", logger::Truncated(ownerRef.Value));
          return w;
        }
        getHostAlarms(ctx, api, refsOf(*hosts), poolLists);
      }
      append(lists, poolLists);
    } else if (!inv.ClusterPath.empty()) {
      auto cluster = f.ClusterComputeResource(ctx, inv.ClusterPath);
      if (!cluster) {
        w.WithError(util::mob::kClusterNotFound.MsgArgs(inv.ClusterPath).Notification());
        log.Errorf("Fetching cluster details for: {} failed with error: {}", inv.ClusterPath,
                   cluster.error().Text());
        return w;
      }
      if (!getClusterAlarms(ctx, api, *cluster, lists, w)) return w;
    } else if (!inv.HostPath.empty()) {
      auto host = f.HostSystem(ctx, inv.HostPath);
      if (!host) {
        log.Errorf("Fetching host details for: {} failed with error: {}",
                   logger::Truncated(inv.HostPath), logger::TruncatedError(host.error().Text()));
        w.WithError(kHostNotFound.MsgArgs(inv.HostPath).Notification());
        return w;
      }
      getHostAlarms(ctx, api, {host->Reference()}, lists);
    }
  } else {
    auto found = util::mob::GetHostsAndResourcePoolFromInventory(ctx, f, api, loc);
    w.Append(found.Notifications);
    if (!w.HasErrors()) getHostAlarms(ctx, api, refsOf(found.Hosts), lists);
  }
  wrapAlarmResults(lists, w);
  return w;
}

}  // namespace zelc::component::upgradeprecheck::config

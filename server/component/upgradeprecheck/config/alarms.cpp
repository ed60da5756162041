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
      log.Errorf("Failed to retrieve alarm information for hosts; err: {}", mos.error().Text());
      return out;
    }
    for (const auto& m : *mos) {
      out.push_back({fmt::format("host ({})", m.Name), m.TriggeredAlarmState});
    }
  } else if (type == "ClusterComputeResource") {
    auto m = util::mob::GetClusterMO(ctx, api, refs.front(), props);
    if (!m) {
      log.Errorf("Failed to retrieve alarm information for cluster managed object: {}", m.error().Text());
      return out;
    }
    out.push_back({fmt::format("cluster ({})", m->Name), m->TriggeredAlarmState});
  } else if (type == "ResourcePool") {
    auto m = util::mob::GetResourcePoolMO(ctx, api, refs.front(), props);
    if (!m) {
      log.Errorf("Failed to retrieve alarm information for resource pool managed object: {}", m.error().Text());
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
      log.Infof("There are no triggered alarms for object {}", r.display);
      continue;
    }
    auto alarms = util::mob::GetAlarmMoObjects(ctx, api, r.states, {"info"});
    if (!alarms) {
      log.Errorf("Failed to retrieve alarm managed object for {}", r.display);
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
    log.Warnf("Warning Alarms {} were found on {}", fmt::format("[{}]", fmt::join(yellow, " ")), n.display);
  } else {
    log.Infof("No warning alarms were found on {}", n.display);
  }
  if (red.empty()) {
    log.Infof("No critical alarms were found on {}", n.display);
    return;
  }
  std::vector<std::string> blockers, others;
  for (const auto& name : red) (isBlocker(name) ? blockers : others).push_back(name);
  if (!blockers.empty()) {
    log.Errorf("Blocker alarms for upgrade [{}] were found on {}", fmt::join(blockers, ", "), n.display);
    lists.blocked.push_back(n.display);
  }
  if (!others.empty()) {
    log.Warnf("Critical alarms [{}] were found on {}", fmt::join(others, ", "), n.display);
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
      log.Errorf("Failed to connect to deployment Korvane, err: {}", made.Err->Text());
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
          log.Errorf("Failed to fetch resource pool owner: {}", owner.error().Text());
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
          log.Errorf("Failed to get cluster object from {}: {}", kr->ClusterPath, cluster.error().Text());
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

}  // namespace zelc::component::upgradeprecheck::config

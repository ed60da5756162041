/*
 * Reports an error before an upgrade when the Quall storage under the target deployment has red
 * health. Validate connects to the target, builds a finder bound to the right datacenter, asks
 * whether the deployment's datastore is of type quall, and then resolves the host, resource pool
 * or cluster path to the cluster to query. The order matters, because the datacenter must be set
 * on the finder before paths are looked up with it. Helpers log details and hand back
 * notifications in a Wrapper; callers tell a failure from a plain "no" by the errors in it.
 */
#include "kaltolib/find/find.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/logger/logger.h"
#include "server/upgrade/deployment/datacenter.h"
#include "server/util/kaltoclient/kaltolib/quall/quall.h"
#include "server/util/message/message.h"
#include "server/util/mob/mob.h"

namespace zelc::component::upgradeprecheck::config {

namespace quall_health_impl {
namespace k = ::kalto;
using util::message::Definition;
using util::mob::kWrongPlacement;
constexpr Definition kDatacenterNotFound{"korvane.deployment.migration_upgrade.deployer.cannot_find_datacenter_error",
                                         kWrongPlacement};
constexpr Definition kDatastoreNotFound{"korvane.deployment.migration_upgrade.deployer.cannot_find_datastore_error",
                                        kWrongPlacement};
constexpr Definition kNoInformation{"korvane.deployment.migration_upgrade.failed_to_extract_information.error",
                                    "korvane.deployment.migration_upgrade.failed_to_extract_information.resolution"};
constexpr Definition kHostNotFound{"korvane.deployment.migration_upgrade.deployer.cannot_find_host_error",
                                   kWrongPlacement};
constexpr Definition kClusterNotFound{"korvane.deployment.migration_upgrade.deployer.cannot_find_cluster_error",
                                      kWrongPlacement};
constexpr Definition kNoClusterInfo{"korvane.deployment.migration_upgrade.failed_to_retrieve_cluster_info",
                                    "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kNoEndpoint{"korvane.deployment.migration_upgrade.failed_to_connect_to_quall_endpoint.error",
                                 "korvane.deployment.migration_upgrade.failed_to_connect_to_quall_endpoint.resolution"};
constexpr Definition kQueryFailed{"korvane.deployment.migration_upgrade.failed_to_get_quall_health.error",
                                  "korvane.deployment.migration_upgrade.failed_to_get_quall_health.resolution"};
constexpr Definition kRed{"korvane.deployment.migration_upgrade.quall_health.error",
                          "korvane.deployment.migration_upgrade.quall_health.resolution"};
// Passed unchanged to the health summary query as its perspective argument.
constexpr const char* kPerspective = "inPlaceUpgradeServiceMode";

using Api = k::zyvo25::ClientPtr;

// Returns a finder with its datacenter set, or nullopt together with a wrapper that explains why.
// The datacenter comes from the resource pool that the location resolves to.
std::pair<std::optional<k::find::Finder>, Wrapper> getFinder(const Context& ctx, const Api& api,
                                                             const upgrade::datamodels::Location& loc) {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  k::find::Finder f = k::find::NewFinder(api);
  auto found = util::mob::GetHostsAndResourcePoolFromInventory(ctx, f, api, loc);
  if (found.Notifications.HasErrors()) {
    log.Errorf("Failed to get resource pool from Korvane inventory");
    w.Append(found.Notifications);
    return {std::nullopt, std::move(w)};
  }
  // Starting out as a failure lets a placement without a resource pool take the same error path as
  // a failed datacenter lookup.
  Result<k::object::Datacenter> dc = Fail(Error("the placement names no resource pool"));
  if (found.Pool) dc = upgrade::deployment::datacenterInfo{}.Get(ctx, api, found.Pool->Reference());
  if (!dc) {
    log.Errorf("Failed to get datacenter; err: {}", logger::TruncatedError(dc.error().Text()));
    w.WithError(kDatacenterNotFound.create().Notification());
    return {std::nullopt, std::move(w)};
  }
  // The finder is handed out only after this call, so the lookups in isQUALLDatastore and
  // validateQUALLHealth run against this datacenter.
  f.SetDatacenter(std::move(*dc));
  return {std::move(f), std::move(w)};
}

// False means either "not quall" or "could not find out". In the second case an error is added to
// w, so the caller must check w before it trusts a false.
bool isQUALLDatastore(const Context& ctx, const upgrade::datamodels::KorvaneInventory& inv, k::find::Finder& f,
                      const Api& api, Wrapper& w) {
  auto log = logger::WithCtxOpID(ctx);
  // The datastore cluster name wins when both are given; the plain datastore name is used when the
  // cluster name is empty.
  const std::string& path = inv.DatastoreClusterName.empty() ? inv.DatastoreName : inv.DatastoreClusterName;
  auto ds = util::mob::GetDatastore(ctx, f, path);
  if (!ds) {
    log.Errorf("Failed to find datastore {}; err: {}",
               logger::Truncated(path), logger::TruncatedError(ds.error().Text()));
    w.WithError(kDatastoreNotFound.MsgArgs(path).Notification());
    return false;
  }
  // Just the summary is requested, because the type read below is part of it.
  auto mo = util::mob::GetDatastoreMO(ctx, api, ds->Reference(), {"summary"});
  if (!mo) {
    log.Errorf("Failed to get datastore summary for {}: {}",
               logger::Truncated(path), logger::TruncatedError(mo.error().Text()));
    w.WithError(kNoInformation.MsgArgs(path).Notification());
    return false;
  }
  // An exact, case-sensitive comparison; another type gives false with no error in w.
  return mo->Summary.Type == "quall";
}

// Checks one cluster and returns at the first step that settles the result. An empty wrapper can
// mean healthy, not enabled or undetermined; the log says which.
Wrapper validateQUALLClusterHealth(const Context& ctx, const k::object::ClusterComputeResource& cluster,
                                   const Api& api) {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  auto cfg = cluster.Configuration(ctx);
  if (!cfg) {
    log.Errorf("Failed to get cluster configuration: {}", logger::TruncatedError(cfg.error().Text()));
    w.WithError(kNoClusterInfo.MsgArgs(cluster.Name()).Notification());
    return w;
  }
  // Both the configuration block and its Enabled flag are optional, and a missing one counts as
  // disabled. This runs before the endpoint is contacted, so a cluster without Quall can't fail on
  // the connection.
  if (!cfg->QuallConfigInfo || !cfg->QuallConfigInfo->Enabled.value_or(false)) {
    log.Infof("Quall configuration is not enabled on cluster. Skipping Quall health check.");
    return w;
  }
  auto q = util::kaltoclient::kaltolib::quall::NewClient(ctx, api);
  if (!q) {
    log.Errorf("Failed to connect to Quall endpoint: {}", logger::TruncatedError(q.error().Text()));
    w.WithError(kNoEndpoint.create().Notification());
    return w;
  }
  auto health = (*q)->QueryKrClusterHealthSummary(ctx, cluster.Reference(), kPerspective);
  if (!health) {
    log.Errorf("Failed to get Quall health: {}", logger::TruncatedError(health.error().Text()));
    w.WithError(kQueryFailed.create().Notification());
    return w;
  }
  const std::string overall = health->OverallHealth;
  const std::string description = health->OverallHealthDescription;
  // Status, description and timestamp must all be missing for the health to count as unknown. That
  // case is logged and does not block the upgrade.
  if (overall.empty() && description.empty() && !health->Timestamp) {
    log.Warnf("Cannot determine Quall cluster health");
    return w;
  }
  // Red alone raises an error. Another status, yellow for example, reaches the success line below
  // without a notification.
  if (overall == "red") {
    // The description goes to the log; the notification below is created without arguments.
    log.Errorf("The Quall storage used for target deployment is with health status red. Possible problem is [{}].",
               description);
    log.Errorf("This could prevent successful upgrade. Please, fix all issues before resuming it");
    w.WithError(kRed.create().Notification());
    return w;
  }
  log.Infof("Quall cluster health validation completed successfully");
  return w;
}

// Picks the cluster from the most specific placement given: host path first, then resource pool
// path, then cluster path. With both a host and a pool set, the host decides and the pool is not
// looked at. A host or pool outside a cluster ends the check without a notification.
Wrapper validateQUALLHealth(const Context& ctx, k::find::Finder& f, const Api& api,
                            const upgrade::datamodels::KorvaneInventory& inv) {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  if (!inv.HostPath.empty()) {
    auto host = util::mob::GetHostsFromPath(ctx, f, inv.HostPath);
    if (!host) {
      log.Errorf("Failed to get host object from {}: {}",
                 logger::Truncated(inv.HostPath), logger::TruncatedError(host.error().Text()));
      w.WithError(kHostNotFound.MsgArgs(inv.HostPath).Notification());
      return w;
    }
    // The parent reference is what tells a clustered host from a standalone one, so it has to be
    // among the requested properties.
    auto mos = util::mob::GetHostMoObjects(ctx, api, {*host}, {"parent", "name"});
    if (!mos) {
      log.Errorf("Failed to get parent for host {}: {}",
                 logger::Truncated(inv.HostPath), logger::TruncatedError(mos.error().Text()));
      w.WithError(kNoInformation.MsgArgs(inv.HostPath).Notification());
      return w;
    }
    // The tests run left to right, so front() is not reached on an empty list, nor Parent->Type
    // without a parent. A standalone host sits under a plain ComputeResource, which has no cluster
    // health to query.
    if (mos->empty() || !mos->front().Parent || mos->front().Parent->Type == "ComputeResource") {
      log.Infof("Host is not part of Quall cluster. Skipping check");
      return w;
    }
    log.Infof("Validating health status for Quall cluster parent for host ({})", logger::Truncated(inv.HostPath));
    // The parent is known here only by reference, so it is wrapped in a cluster object before its
    // configuration can be read.
    return validateQUALLClusterHealth(ctx, k::object::ClusterComputeResource(api, *mos->front().Parent), api);
  }
  if (!inv.ResourcePoolPath.empty()) {
    auto po = util::mob::GetResourcePoolAndPoolOwner(ctx, f, inv.ResourcePoolPath);
    if (po.Notifications.HasErrors()) {
      log.Errorf("Failed to get resource pool owner for {}", logger::Truncated(inv.ResourcePoolPath));
      w.Append(po.Notifications);
      return w;
    }
    if (!po.Owner || po.Owner->Reference().Type != "ClusterComputeResource") {
      // A standalone compute resource; no other owner kind exists.
      log.Infof("Resource Pool owner is a host. Skipping precheck");
      return w;
    }
    log.Infof("Validating health status for Quall cluster owner for resource pool ({})",
              logger::Truncated(inv.ResourcePoolPath));
    return validateQUALLClusterHealth(ctx, k::object::ClusterComputeResource(api, po.Owner->Reference()), api);
  }
  // Reached when both host and pool paths are empty, so the cluster path is used without a check
  // of its own; a failed lookup is reported with that path.
  auto cluster = util::mob::GetCluster(ctx, f, inv.ClusterPath);
  if (!cluster) {
    log.Errorf("Failed to get cluster object from {}: {}",
               logger::Truncated(inv.ClusterPath), logger::TruncatedError(cluster.error().Text()));
    w.WithError(kClusterNotFound.MsgArgs(inv.ClusterPath).Notification());
    return w;
  }
  log.Infof("Validating health status for Quall cluster ({})", logger::Truncated(inv.ClusterPath));
  return validateQUALLClusterHealth(ctx, *cluster, api);
}

}  // namespace quall_health_impl
using namespace quall_health_impl;

// Findings and failures alike are returned as notifications, and the outcome's error stays empty
// on each return below.
Outcome QuallHealthValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    log.Infof("Validating Quall cluster health status");
    const auto& loc = params.Location;
    auto made = createClient(ctx, loc.Connection);
    if (made.Err) {
      // The connection record's text never holds its password.
      log.Errorf("Validating Quall cluster health status failed for {}: {}",
                 logger::Truncated(made.Conn.String()), logger::TruncatedError(made.Err->Text()));
      // A failed connection is reported at error severity, and nothing further is tried without a
      // client.
      w.AppendQuarnError(*made.Err, util::notifications::kError);
      return {std::move(w), std::nullopt};
    }
    // Locals are destroyed in reverse order, so the guard outlives the finder and the queries on
    // each return path, and made, which holds the client, outlives the guard.
    SessionGuard session(ctx, made.Client);
    const auto& api = made.Client->API();
    auto [finder, fw] = getFinder(ctx, api, loc);
    if (!finder) {
      log.Errorf("Failed to set datacenter for finder");
      w.Append(fw);
      return {std::move(w), std::nullopt};
    }
    // Without deployment data there is no datastore or placement to look at. The test also guards
    // the dereferences of KRDeployment below.
    if (!loc.KRDeployment) return {std::move(w), std::nullopt};
    // A separate wrapper keeps the datastore lookup's errors apart, so that dw.HasErrors() can
    // tell "could not find out" from "not quall".
    Wrapper dw = util::notifications::NewWrapper();
    if (isQUALLDatastore(ctx, *loc.KRDeployment, *finder, api, dw)) {
      // The health check's wrapper is returned directly; w has collected nothing by this point.
      return {validateQUALLHealth(ctx, *finder, api, *loc.KRDeployment), std::nullopt};
    }
    if (dw.HasErrors()) {
      log.Infof("Failed to determine if target deployment datastore is Quall");
      w.Append(dw);
      return {std::move(w), std::nullopt};
    }
    log.Infof("Target deployment datastore is not Quall. Skipping precheck");
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config

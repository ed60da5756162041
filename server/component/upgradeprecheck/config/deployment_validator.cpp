#include <fmt/format.h>

#include "server/component/kr/version_validation.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/helper/helper.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"
#include "server/util/mob/mob.h"

namespace zelc::component::upgradeprecheck::config {

namespace deployment_validator_impl {
namespace k = ::kalto;
namespace ud = upgrade::deployment;
using util::message::Definition;
using util::mob::kWrongPlacement;
#define ZELC_DEF(name, msg, res) constexpr Definition name{msg, res};
ZELC_DEF(kHostNotFound, "korvane.deployment.migration_upgrade.deployer.cannot_find_host_error", kWrongPlacement)
ZELC_DEF(kPoolNotFound, "korvane.deployment.migration_upgrade.deployer.cannot_find_resource_pool_error",
         kWrongPlacement)
ZELC_DEF(kClusterNotFound, "korvane.deployment.migration_upgrade.deployer.cannot_find_cluster_error", kWrongPlacement)
ZELC_DEF(kMultipleCluster, "korvane.deployment.migration_upgrade.deployer.multiple_cluster_error", kWrongPlacement)
ZELC_DEF(kMultiplePool, "korvane.deployment.migration_upgrade.deployer.multiple_resource_pool_error", kWrongPlacement)
ZELC_DEF(kValidation, "korvane.deployment.migration_upgrade.deployment_validation_error", kWrongPlacement)
ZELC_DEF(kNetwork, "korvane.deployment.migration_upgrade.invalid_network_name", kWrongPlacement)
ZELC_DEF(kFolder, "korvane.deployment.migration_upgrade.invalid_vm_folder_path", kWrongPlacement)
ZELC_DEF(kDatastore, "korvane.deployment.migration_upgrade.invalid_datastore_name", kWrongPlacement)
ZELC_DEF(kNotOnHost, "korvane.deployment.migration_upgrade.datastore_not_on_host", kWrongPlacement)
ZELC_DEF(kNotOnCluster, "korvane.deployment.migration_upgrade.datastore_not_on_cluster", kWrongPlacement)
ZELC_DEF(kNodrPool, "korvane.deployment.migration_upgrade.invalid_resource_pool_name", kWrongPlacement)
ZELC_DEF(kNoName, "com.tarvik.korvane.zelc.undetected.product.general.error",
         "korvane.deployment.migration_upgrade.general_resolution")
ZELC_DEF(kNameCheck, "korvane.deployment.migration_upgrade.appliance_name_check_error", kWrongPlacement)
ZELC_DEF(kNameTaken, "korvane.deployment.migration_upgrade.appliance_name_taken_error",
         "korvane.deployment.migration_upgrade.appliance_name_taken_resolution")
ZELC_DEF(kVersion, "korvane.deployment.migration_upgrade.incompatible_kr_container_version.error",
         "korvane.deployment.migration_upgrade.incompatible_kr_container_version.resolution")
ZELC_DEF(kRuntime, "com.tarvik.korvane.zelc.failed.to.retrieve.runtime.host.info.error", kWrongPlacement)
ZELC_DEF(kDisconnected, "com.tarvik.korvane.zelc.disconnected_host.error",
         "com.tarvik.korvane.zelc.disconnected_host.resolution")
ZELC_DEF(kGeneral, "com.tarvik.korvane.zelc.undetected.product.general.error",
         "com.tarvik.korvane.zelc.general_resolution")
#undef ZELC_DEF

using Found = DeploymentValidator::Found;

bool isContextError(const Error& e) { return helper::IsContextError(e); }

void merge(Wrapper& w, const std::optional<Wrapper>& more) {
  if (more) w.Append(*more);
}

bool isDatastoreLocatedOnHost(const Context& ctx, const std::optional<k::object::Datastore>& ds, k::find::Finder& f,
                              const std::string& hostPath) {
  auto log = logger::WithCtxOpID(ctx);
  if (!ds) {
    log.Error("The provided datastore name is invalid");
    return false;
  }
  auto attached = ds->AttachedHosts(ctx);
  if (!attached) {
    log.Errorf("An error has occurred while fetching the attached hosts to datastore [{}]: {}", ds->InventoryPath(),
               attached.error().Text());
    return false;
  }
  auto host = f.HostSystem(ctx, hostPath);
  if (!host) {
    log.Errorf("An error has occurred while fetching host [{}]: {}",
               logger::Truncated(hostPath), logger::TruncatedError(host.error().Text()));
    return false;
  }
  for (const auto& h : *attached)
    if (h.Reference().Value == host->Reference().Value) return true;
  return false;
}

bool isDatastoreLocatedOnCluster(const Context& ctx, const std::optional<k::object::Datastore>& ds, k::find::Finder& f,
                                 const std::string& clusterPath) {
  auto log = logger::WithCtxOpID(ctx);
  if (!ds) {
    log.Error("The provided datastore name is invalid");
    return false;
  }
  auto cluster = f.ClusterComputeResource(ctx, clusterPath);
  if (!cluster) {
    log.Errorf("An error has occurred while fetching cluster [{}]: {}",
               logger::Truncated(clusterPath), logger::TruncatedError(cluster.error().Text()));
    return false;
  }
  auto list = cluster->Datastores(ctx);
  if (!list) {
    log.Errorf("An error has occurred while fetching the datastores of cluster [{}]: {}", clusterPath,
               list.error().Text());
    return false;
  }
  for (const auto& d : *list)
    if (d.Reference().Value == ds->Reference().Value) return true;
  return false;
}

Found validateKRPlacement(const Context& ctx, const DeploymentValidator& v, k::find::Finder& f,
                          const upgrade::datamodels::KorvaneInventory& inv) {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  auto net = f.Network(ctx, inv.NetworkName);
  if (!net) {
    log.Errorf("Failed to fetch network [{}] with error: {}",
               logger::Truncated(inv.NetworkName), logger::TruncatedError(net.error().Text()));
    if (isContextError(net.error())) return {std::move(w), net.error()};
    w.WithError(kNetwork.MsgArgs(inv.NetworkName).Notification());
  }
  auto ds = v.ValidateDatastore(ctx, f, inv);
  if (ds.Err) return {std::move(w), ds.Err};
  merge(w, ds.Notifications);
  auto folder = util::mob::GetVMFolder(ctx, f, inv.VMFolderPath);
  if (!folder) {
    log.Errorf("Failed to fetch vm folder [{}] with error: {}",
               logger::Truncated(inv.VMFolderPath), logger::TruncatedError(folder.error().Text()));
    if (isContextError(folder.error())) return {std::move(w), folder.error()};
    w.WithError(kFolder.MsgArgs(inv.VMFolderPath).Notification());
  }
  return {std::move(w), std::nullopt};
}

Found validateNODRPlacement(const Context& ctx, k::find::Finder& f, const upgrade::datamodels::NodrInventory& inv) {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  auto net = util::mob::GetNetwork(ctx, f, inv.NetworkName);
  if (!net) {
    log.Errorf("Failed to fetch network [{}] with error: {}",
               logger::Truncated(inv.NetworkName), logger::TruncatedError(net.error().Text()));
    if (isContextError(net.error())) return {std::move(w), net.error()};
    w.WithError(kNetwork.MsgArgs(inv.NetworkName).Notification());
  }
  auto ds = util::mob::GetDatastore(ctx, f, inv.DatastoreName);
  if (!ds) {
    log.Errorf("Failed to fetch datastore [{}] with error: {}",
               logger::Truncated(inv.DatastoreName), logger::TruncatedError(ds.error().Text()));
    if (isContextError(ds.error())) return {std::nullopt, ds.error()};
    w.WithError(kDatastore.MsgArgs(inv.DatastoreName).Notification());
  }
  if (!inv.ResourcePoolPath.empty()) {
    auto pool = util::mob::GetResourcePool(ctx, f, inv.ResourcePoolPath);
    if (!pool) {
      log.Errorf("Failed to fetch resource pool [{}] with error: {}",
                 logger::Truncated(inv.ResourcePoolPath), logger::TruncatedError(pool.error().Text()));
      if (isContextError(pool.error())) return {std::nullopt, pool.error()};
      w.WithError(kNodrPool.MsgArgs(inv.ResourcePoolPath).Notification());
    }
  }
  return {std::move(w), std::nullopt};
}

// A record with one error when the host cannot be had, else none.
std::pair<std::optional<Wrapper>, std::optional<k::object::HostSystem>> getHost(const Context& ctx,
                                                                                 k::find::Finder& f,
                                                                                 const std::string& path) {
  auto host = f.HostSystem(ctx, path);
  if (host) return {std::nullopt, std::move(*host)};
  logger::WithCtxOpID(ctx).Errorf("Fetching host details for: {} failed with error: {}",
                                  logger::Truncated(path), logger::TruncatedError(host.error().Text()));
  Wrapper w = util::notifications::NewWrapper();
  w.WithError(kHostNotFound.MsgArgs(path).Notification());
  return {std::move(w), std::nullopt};
}

}  // namespace deployment_validator_impl
using namespace deployment_validator_impl;

std::pair<Found, std::optional<k::object::ResourcePool>> DeploymentValidator::GetValidKrResourcePool(
    const Context& ctx, Finder& f, const Inventory& inv) const {
  auto r = resourceFinder->FindByKRInventory(ctx, f, inv);
  if (r) return {{std::nullopt, std::nullopt}, std::move(r->Pool)};
  if (isContextError(r.error())) return {{std::nullopt, r.error()}, std::nullopt};
  const auto* fe = ud::AsFinderError(r.error());
  if (fe == nullptr) {
    Wrapper w = util::notifications::NewWrapper();
    w.WithError(kValidation.create().Notification());
    // The error's own text: its fields never hold a credential.
    logger::WithCtxOpID(ctx).Errorf("Could not find resource location due to unknown error: {}",
                                    logger::TruncatedError(r.error().Text()));
    return {{std::move(w), std::nullopt}, std::nullopt};
  }
  const Definition* def = nullptr;
  if (fe->IsNotFound()) {
    if (fe->IsHost()) def = &kHostNotFound;
    if (fe->IsResourcePool()) def = &kPoolNotFound;
    if (fe->IsCluster()) def = &kClusterNotFound;
  } else if (fe->IsMultipleFound()) {
    if (fe->IsHost() || fe->IsCluster()) def = &kMultipleCluster;
    if (fe->IsResourcePool()) def = &kMultiplePool;
  }
  if (def == nullptr) return {{std::nullopt, kGeneral.Err()}, std::nullopt};
  Wrapper w = util::notifications::NewWrapper();
  w.WithError(def->MsgArgs(fe->Path()).Notification());
  return {{std::move(w), std::nullopt}, std::nullopt};
}

std::pair<Found, std::optional<k::object::Datacenter>> DeploymentValidator::GetValidDatacenter(
    const Context& ctx, const Api& api, const k::object::ResourcePool& pool) const {
  Wrapper w = util::notifications::NewWrapper();
  auto dc = datacenterGetter->Get(ctx, api, pool.Reference());
  if (dc) return {{std::move(w), std::nullopt}, std::move(*dc)};
  if (isContextError(dc.error())) return {{std::move(w), dc.error()}, std::nullopt};
  w.WithError(kValidation.create().Notification());
  logger::WithCtxOpID(ctx).Errorf("Unable to find the datacenter with error {}",
                                  logger::TruncatedError(dc.error().Text()));
  return {{std::move(w), std::nullopt}, std::nullopt};
}

Found DeploymentValidator::ValidateDatastore(const Context& ctx, Finder& f, const Inventory& inv) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  if (!inv.DatastoreName.empty()) {
    std::optional<k::object::Datastore> known;
    auto ds = f.Datastore(ctx, inv.DatastoreName);
    if (!ds) {
      log.Errorf("Failed to fetch datastore [{}] with error: {}",
                 logger::Truncated(inv.DatastoreName), logger::TruncatedError(ds.error().Text()));
      if (isContextError(ds.error())) return {std::nullopt, ds.error()};
      w.WithError(kDatastore.MsgArgs(inv.DatastoreName).Notification());
    } else {
      known = std::move(*ds);
    }
    if (!inv.HostPath.empty() && !isDatastoreLocatedOnHost(ctx, known, f, inv.HostPath)) {
      log.Errorf("The provided datastore [{}] is not located on host [{}].",
                 logger::Truncated(inv.DatastoreName), logger::Truncated(inv.HostPath));
      w.WithError(kNotOnHost.MsgArgs(inv.DatastoreName, inv.HostPath).Notification());
    }
    if (!inv.ClusterPath.empty() && !isDatastoreLocatedOnCluster(ctx, known, f, inv.ClusterPath)) {
      log.Errorf("The provided datastore [{}] is not located on cluster [{}].",
                 logger::Truncated(inv.DatastoreName), logger::Truncated(inv.ClusterPath));
      w.WithError(kNotOnCluster.MsgArgs(inv.DatastoreName, inv.ClusterPath).Notification());
    }
  }
  if (!inv.DatastoreClusterName.empty()) {
    auto pod = f.DatastoreCluster(ctx, inv.DatastoreClusterName);
    if (!pod) {
      log.Errorf("Failed to fetch cluster datastore [{}] with error: {}", inv.DatastoreClusterName,
                 pod.error().Text());
      if (isContextError(pod.error())) return {std::move(w), pod.error()};
      w.WithError(kDatastore.MsgArgs(inv.DatastoreClusterName).Notification());
    }
  }
  return {std::move(w), std::nullopt};
}

Found DeploymentValidator::ValidateVM(const Context& ctx, Finder& f,
                                      const upgrade::datamodels::ApplianceDeployment& d) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  if (!d.Name) {
    log.Errorf("Target appliance name is nil when a value is expected");
    w.WithError(kNoName.create().Notification());
    return {std::move(w), std::nullopt};
  }
  auto vm = vmFinder->FindByName(ctx, *d.Name, f);
  if (!vm) {
    if (isContextError(vm.error())) return {std::nullopt, vm.error()};
    w.WithError(kNameCheck.create().Notification());
    log.Errorf("Got error while looking for VM with name {}: {}",
               logger::Truncated(*d.Name), logger::TruncatedError(vm.error().Text()));
  } else if (*vm) {
    log.Errorf("Found a VM with the desired name already.");
    w.WithError(kNameTaken.MsgArgs(*d.Name).Notification());
  }
  return {std::move(w), std::nullopt};
}

Found DeploymentValidator::ValidateContainerTargetVersion(const Context& ctx, const Api& api) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Validating version");
  const std::string version = api->ServiceContent.About.Version;
  auto min = kr::GetMinimumDeploymentContainerVersion(ctx);
  if (!min) return {std::nullopt, min.error()};
  const std::string minText = kr::FormatVersion(*min);
  auto have = util::appliance::ParseVersion(version);
  if (!have) return {std::nullopt, have.error()};
  if (util::appliance::CompareVersions(*have, *min) >= 0) {
    log.Infof("Valid version");
    return {std::nullopt, std::nullopt};
  }
  log.Errorf(
      "Target KRSA container version {} is incompatible for upgrade. You need to upgrade the KRSA to version {} or "
      "newer",
      version, minText);
  Wrapper w = util::notifications::NewWrapper();
  w.WithError(kVersion.MsgArgs(version).ResArgs(minText).Notification());
  return {std::move(w), std::nullopt};
}

namespace deployment_validator_impl {

std::optional<Wrapper> validateTargetDeploymentHostState(const Context& ctx, const kalto::zyvo25::ClientPtr& api,
                                                         const upgrade::datamodels::KorvaneInventory& inv,
                                                         k::find::Finder& f) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Validating target deployment host");
  if (!inv.ClusterPath.empty() || !inv.ResourcePoolPath.empty()) {
    log.Infof("No need to validate target deployment host state");
    return std::nullopt;
  }
  auto [hw, host] = getHost(ctx, f, inv.HostPath);
  if (hw) return hw;
  Wrapper w = util::notifications::NewWrapper();
  auto mos = util::mob::GetHostMoObjects(ctx, api, {*host}, {"runtime", "name"});
  if (!mos || mos->empty()) {
    const std::string why = mos ? "no host record" : mos.error().Text();
    w.WithError(kRuntime.MsgArgs(host->Reference().Value).Notification());
    log.Errorf("Failed to retrieve runtime information for host managed object {}; err: {}",
               host->Reference().Value, why);
    return w;
  }
  const auto& h = mos->front();
  if (h.Runtime.ConnectionState == "connected" && h.Runtime.PowerState == "poweredOn") {
    log.Infof("Target deployment host validation was successful");
  } else {
    log.Errorf("Target deployment host {}({}) state is disconnected and/or powered off", host->Reference().Value,
               h.Name);
    w.WithError(kDisconnected.MsgArgs(h.Name).Notification());
  }
  return w;
}

}  // namespace deployment_validator_impl

std::pair<Wrapper, std::optional<Error>> DeploymentValidator::validateImpl(const Context& ctx,
                                                                          const Params& params) const {
  Wrapper w = util::notifications::NewWrapper();
  const auto& loc = params.Location;
  auto made = createClient(ctx, loc.Connection);
  if (made.Err) {
    if (isContextError(*made.Err)) return {std::move(w), made.Err};
    w.AppendQuarnError(*made.Err, util::notifications::kError);
    return {std::move(w), std::nullopt};
  }
  SessionGuard session(ctx, made.Client);
  const auto& api = made.Client->API();
  auto version = ValidateContainerTargetVersion(ctx, api);
  merge(w, version.Notifications);
  if (version.Err) return {std::move(w), version.Err};
  if (w.HasErrors()) return {std::move(w), std::nullopt};

  std::optional<Finder> finder;
  if (loc.KRDeployment) {
    finder = finderFactory(api, true);
    auto [found, pool] = GetValidKrResourcePool(ctx, *finder, *loc.KRDeployment);
    merge(w, found.Notifications);
    if (found.Err || !pool) return {std::move(w), found.Err};
    auto [dcFound, dc] = GetValidDatacenter(ctx, api, *pool);
    merge(w, dcFound.Notifications);
    if (dcFound.Err || !dc) return {std::move(w), dcFound.Err};
    finder->SetDatacenter(std::move(*dc));
    auto placed = validateKRPlacement(ctx, *this, *finder, *loc.KRDeployment);
    merge(w, placed.Notifications);
    if (placed.Err) return {std::move(w), placed.Err};
    merge(w, validateTargetDeploymentHostState(ctx, api, *loc.KRDeployment, *finder));
  } else {
    finder = finderFactory(api, std::nullopt);
    auto found = util::mob::GetHostsAndResourcePoolFromInventory(ctx, *finder, api, loc);
    w.Append(found.Notifications);
    if (w.HasErrors() || !found.Pool) return {std::move(w), std::nullopt};
    auto [dcFound, dc] = GetValidDatacenter(ctx, api, *found.Pool);
    merge(w, dcFound.Notifications);
    if (w.HasErrors()) return {std::move(w), dcFound.Err};
    if (dc) finder->SetDatacenter(std::move(*dc));
    const auto inv = loc.NODRDeployment.value_or(upgrade::datamodels::NodrInventory{});
    auto placed = validateNODRPlacement(ctx, *finder, inv);
    merge(w, placed.Notifications);
    if (w.HasErrors()) return {std::move(w), placed.Err};
  }
  w.Append(validateAlarms(ctx, *finder, loc, api));
  if (params.UpgradeState.StageStatus.IsPending()) {
    auto vm = ValidateVM(ctx, *finder, params.Deployment);
    merge(w, vm.Notifications);
    if (vm.Err) return {std::move(w), vm.Err};
  }
  return {std::move(w), std::nullopt};
}

Outcome DeploymentValidator::Validate(const Context& ctx, const Params& params) {
  auto out = Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto [w, err] = validateImpl(ctx, params);
    return {std::move(w), std::move(err)};
  });
  if (out.Notifications) util::notifications::Log(ctx, Name(), &*out.Notifications);
  return out;
}

std::shared_ptr<DeploymentValidator> NewDeploymentValidator() {
  auto v = std::make_shared<DeploymentValidator>();
  v->resourceFinder = std::make_shared<ud::resourceDeploymentFinder>();
  v->finderFactory = [](const DeploymentValidator::Api& api, std::optional<bool> all) {
    return all ? k::find::NewFinder(api, *all) : k::find::NewFinder(api);
  };
  v->datacenterGetter = std::make_shared<ud::datacenterInfo>();
  v->vmFinder = std::make_shared<krlib::vmFinder>();
  return v;
}

}  // namespace zelc::component::upgradeprecheck::config

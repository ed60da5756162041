#include <fmt/format.h>

#include "kaltolib/find/find.h"
#include "kaltolib/property/property.h"
#include "server/component/ha/cluster.h"
#include "server/logger/logger.h"
#include "server/upgrade/deployment/datacenter.h"
#include "server/upgrade/deployment/finder.h"
#include "server/upgrade/highavailability/database/database.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::component::ha {
namespace {

namespace k = kalto;
namespace deployment = upgrade::deployment;
namespace hadb = upgrade::highavailability::database;

std::mutex gHostsMu;
std::vector<Host> gHosts;  // the last list that held a host

Result<std::vector<Host>> CachedOr(const Context& ctx, const Error& e) {
  std::lock_guard l(gHostsMu);
  if (gHosts.empty()) return Fail(e);
  logger::WithCtxOpID(ctx).Info("Returning cached list of hosts");
  return gHosts;
}

class HAInventoryImpl : public HAInventory {
 public:
  Result<k::object::ClusterComputeResource> GetClusterComputeObject(const Context& ctx,
                                                                   const datamodels::Location& location) override {
    auto log = logger::WithCtxOpID(ctx);
    if (!location.KRDeployment ||
        (location.KRDeployment->ResourcePoolPath.empty() && location.KRDeployment->ClusterPath.empty())) {
      return Fail("ClusterPath or Resourcepool path is not present in the input spec");
    }
    const auto& inv = *location.KRDeployment;
    auto cr = upgrade::zor::client::CreateClient(ctx, location.Connection);
    if (cr.Err) {
      log.Errorf("Unable to connect to [{}]: {}", cr.Conn.Host, cr.Err->Text());
      return Fail(*cr.Err);
    }
    struct Release {
      const Context& ctx;
      util::kaltoclient::ClientPtr c;
      ~Release() { util::kaltoclient::Release(ctx, c); }
    } release{ctx, cr.Client};
    const auto& api = cr.Client->API();

    k::find::Finder f(api, true);
    auto placed = finder_.FindByKRInventory(ctx, f, inv);
    Result<k::object::Datacenter> dc = placed ? dcs_.Get(ctx, api, placed->Pool.Reference())
                                              : Result<k::object::Datacenter>(Fail(placed.error()));
    if (!dc) {
      log.Errorf("Unable to find the datacenter: {}", dc.error().Text());
      return Fail(dc.error());
    }
    f.SetDatacenter(*dc);

    if (!inv.ResourcePoolPath.empty()) {
      const auto& path = inv.ResourcePoolPath;
      auto cluster = [&]() -> Result<k::object::ClusterComputeResource> {
        auto rp = f.ResourcePool(ctx, path);
        if (!rp) {
          log.Errorf("Unable to find the resourcepool : {} with error {}", path, rp.error().Text());
          return Fail(rp.error());
        }
        auto owner = rp->Owner(ctx);
        if (!owner) {
          log.Errorf("Unable to find the cluster containing resourcepool : {} with error {}", path,
                     owner.error().Text());
          return Fail(owner.error());
        }
        if ((*owner)->Reference().Type != "ClusterComputeResource") {
          log.Errorf("Resourcepool : {} doesnt belong to a cluster ", path);
          return Fail("Resourcepool is not part of any cluster");
        }
        return k::object::ClusterComputeResource(api, (*owner)->Reference());
      }();
      if (!cluster) {
        log.Errorf("Unable to find the clusterComputeResource object for resourcepool : {} with error {}", path,
                   cluster.error().Text());
      }
      return cluster;
    }
    if (!inv.ClusterPath.empty()) {
      auto cl = f.ClusterComputeResource(ctx, inv.ClusterPath);
      if (!cl) {
        log.Errorf("Unable to find the cluster : {} with error {}", inv.ClusterPath, cl.error().Text());
        log.Errorf("Unable to find the clusterComputeResource objcet for cluster : {} with error {}", inv.ClusterPath,
                   cl.error().Text());
      }
      return cl;
    }
    return Fail("ClusterPath or Resourcepool path is not present in the input spec");  // not reached
  }

  Result<std::vector<Host>> GetHostList(const Context& ctx, const datamodels::Location& location) override {
    auto log = logger::WithCtxOpID(ctx);
    if (!location.KRDeployment) {
      log.Infof("Clusterpath does not point to kr :{}", location.NODRDeployment ? location.NODRDeployment->ResourcePoolPath : "");
      return std::vector<Host>();
    }
    auto path = ClusterPath(ctx, location);
    if (!path) {
      log.Errorf("failed to get clusterpath: {}", path.error().Text());
      return Fail(path.error());
    }
    log.Infof("Fetching list of hosts from cluster or resourcepool: {}", *path);
    auto cluster = GetClusterComputeObject(ctx, location);
    if (!cluster) {
      log.Errorf("failed to get clustercompute object : {}", cluster.error().Text());
      return CachedOr(ctx, cluster.error());
    }
    hadb::SetCachedClusterID(cluster->Reference().Value);

    auto pc = k::property::DefaultCollector(cluster->Client());
    k::mo::ClusterComputeResource cr;
    if (auto s = pc->RetrieveOne(ctx, cluster->Reference(), {"datastore", "host"}, &cr); !s) {
      log.Errorf("failed to get clustercompute object : {}", s.error().Text());
      return CachedOr(ctx, s.error());
    }
    // The collector refuses an empty object list: a cluster without hosts
    // is a failed read.
    if (cr.Host.empty()) {
      log.Errorf("failed to get clustercompute object : {}", "no hosts in the cluster");
      return CachedOr(ctx, Error("no hosts in the cluster"));
    }
    std::vector<k::mo::HostSystem> read;
    if (auto s = pc->Retrieve(ctx, cr.Host, {"name", "summary", "runtime"}, &read); !s) {
      log.Errorf("failed to get clustercompute object : {}", s.error().Text());
      return CachedOr(ctx, s.error());
    }
    std::vector<Host> hosts;
    hosts.reserve(read.size());
    for (const auto& h : read) {
      Host out{h.Name, std::string(h.Runtime.ConnectionState), std::nullopt};
      if (h.Runtime.DasHostState) out.DasHostState = h.Runtime.DasHostState->State;
      hosts.push_back(std::move(out));
    }
    std::lock_guard l(gHostsMu);
    if (!hosts.empty()) gHosts = std::move(hosts);
    return gHosts;
  }

 protected:
  Result<bool> IsHaEnabled(const Context& ctx, const datamodels::Location& location) override {
    auto log = logger::WithCtxOpID(ctx);
    if (!location.KRDeployment) {
      log.Info("Skip testing if HA is enabled because given location is not a Korvane");
      return false;
    }
    auto path = ClusterPath(ctx, location);
    if (!path) {
      log.Errorf("Failed to retrieve clusterpath: {}", path.error().Text());
      return Fail(path.error());
    }
    log.Info("Checking if provided cluster is DRS enabled");
    auto cluster = GetClusterComputeObject(ctx, location);
    if (!cluster) {
      log.Errorf("Failed to find cluster compute resource object, err: {}", cluster.error().Text());
      return Fail(cluster.error());
    }
    auto cfg = cluster->Configuration(ctx);
    if (!cfg) {
      log.Errorf("Failed to get cluster config information, err: {}", cfg.error().Text());
      return Fail(cfg.error());
    }
    // HA settings without the flag: not enabled.
    bool enabled = cfg->DasConfig && cfg->DasConfig->Enabled && *cfg->DasConfig->Enabled;
    log.Infof("Cluster Path {} has HA enabled={}", *path, enabled);
    return enabled;
  }

 private:
  deployment::resourceDeploymentFinder finder_;
  deployment::datacenterInfo dcs_;
};

}  // namespace

Result<k::object::ClusterComputeResource> HAInventory::GetClusterComputeObject(const Context&,
                                                                              const datamodels::Location&) {
  return Fail("no cluster inventory");
}

Result<std::string> ClusterPath(const Context& ctx, const datamodels::Location& location) {
  auto log = logger::WithCtxOpID(ctx);
  if (location.KRDeployment) {
    if (!location.KRDeployment->ResourcePoolPath.empty()) {
      log.Infof("ResourcePoolPath: {} present in the input spec.", location.KRDeployment->ResourcePoolPath);
      return location.KRDeployment->ResourcePoolPath;
    }
    if (!location.KRDeployment->ClusterPath.empty()) {
      log.Infof("ClusterPath: {} present in the input spec.", location.KRDeployment->ClusterPath);
      return location.KRDeployment->ClusterPath;
    }
  }
  return Fail("ClusterPath or Resourcepool path is not present in the input spec");
}

std::shared_ptr<HAInventory> NewHAInventory() { return std::make_shared<HAInventoryImpl>(); }

void ResetHostCacheForTest() {
  std::lock_guard l(gHostsMu);
  gHosts.clear();
}

}  // namespace zelc::component::ha

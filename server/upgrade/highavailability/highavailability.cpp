#include "server/upgrade/highavailability/highavailability.h"

#include <fmt/format.h>

#include "quarnlib/quarn/std/errors/errors.h"
#include "server/component/ha/kavd.h"
#include "server/component/ha/preemptible.h"
#include "server/component/kr/kr.h"
#include "server/helper/helper.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/kaltovm/kaltovm.h"

namespace zelc::upgrade::highavailability {
namespace {

namespace ha = component::ha;
namespace errors = ::quarn::standard::errors;

constexpr std::string_view kResolution = "kavd_api_call_failed.resolution";

// The client of the upgrade's source container, released when it goes.
struct SourceClient {
  const Context& ctx;
  zor::client::ClientResult r;
  ~SourceClient() {
    if (r.Client) util::kaltoclient::Release(ctx, r.Client);
  }
};

// The target VM by its instance UUID: none when the server does not have
// it, the error of the look-up otherwise.
Result<std::optional<kalto::object::VirtualMachine>> FindTargetVM(const Context& ctx,
                                                                 const datamodels::UpgradeContext& uc,
                                                                 const kalto::zyvo25::ClientPtr& api) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string& uuid = uc.TargetDeployment->InstanceUUID;
  auto vm = util::kaltovm::FindByInstanceUuid(ctx, api, uuid);
  if (vm) return std::optional<kalto::object::VirtualMachine>(std::move(*vm));
  log.Errorf("Failed to find TargetVm with instanceuuid = {} ", logger::Truncated(uuid));
  if (vm.error().Is(util::kaltovm::ErrNotFound().Kind())) return std::optional<kalto::object::VirtualMachine>();
  return Fail(vm.error());
}

Error NoInstanceUUID() {
  errors::Error e;
  e.ErrorType = errors::ErrorTypeEnum("ERROR");
  return e.ToError();
}

class HaSwitchoverImpl : public HaSwitchover {
 public:
  explicit HaSwitchoverImpl(HaSwitchoverDeps d) : d_(std::move(d)) {
    if (!d_.sourceVM) d_.sourceVM = component::kr::FindVirtualMachineZyvo;
  }

  Result<std::pair<std::string, std::string>> FindSourceAndTargetKR(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Finding source KR");
    std::string source;
    {
      auto uc = d_.store->Get();
      SourceClient c{ctx, zor::client::CreateClient(ctx, uc.UpgradeParameters.SourceContainer)};
      if (c.r.Err) {
        log.Errorf("Failed to create a zyvo client: {}", logger::TruncatedError(c.r.Err->Text()));
        return Fail(*c.r.Err);
      }
      auto vm = d_.sourceVM(ctx, c.r.Client->API());
      // No VM found is an error too: an empty source ID would only fail the
      // swap later, after the services are stopped.
      if (!vm || !*vm) {
        Error e = vm ? Error("the source Korvane VM was not found") : vm.error();
        log.Errorf("The search for the source Korvane VM failed: {}", logger::TruncatedError(e.Text()));
        return Fail(e);
      }
      source = (*vm)->Reference().Value;
      log.Infof("Source KR found is {}", logger::Truncated(source));
    }
    log.Infof("Source KR is {}", logger::Truncated(source));

    log.Info("Finding target KR");
    auto uc = d_.store->Get();
    SourceClient c{ctx, zor::client::CreateClient(ctx, uc.UpgradeParameters.SourceContainer)};
    if (c.r.Err) {
      log.Errorf("Failed to connect to deployment host or Korvane: {}", logger::TruncatedError(c.r.Err->Text()));
      return Fail(*c.r.Err);
    }
    uc = d_.store->Get();
    if (!uc.TargetDeployment || uc.TargetDeployment->InstanceUUID.empty()) {
      log.Info("InstanceUUID for targetVM doesn't exist");
      return Fail(NoInstanceUUID());
    }
    auto target = FindTargetVM(ctx, uc, c.r.Client->API());
    if (!target) return Fail(target.error());
    if (!*target) return std::pair<std::string, std::string>();
    log.Infof("Target KR is {}", logger::Truncated((*target)->Reference().Value));
    return std::pair<std::string, std::string>(source, (*target)->Reference().Value);
  }

  Status Switchover(const Context& ctx, const std::string& primary, const std::string& sourceID,
                    const std::string& targetID) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Updating preemptible pair information");
    if (sourceID.empty() || targetID.empty()) return Fail(HaError("failed_to_set_ha_cluster_config", kResolution));
    auto client = ha::GetKavdClientFactory()(ctx, primary);
    if (!client) {
      log.Errorf("Failed to get kavd client for {}: {}",
                 logger::Truncated(primary), logger::TruncatedError(client.error().Text()));
      // A deadline that ends while the credentials are read shows as the
      // killed reader; the caller is told of the deadline.
      if (auto done = helper::CheckContextCanceled(ctx); !done) return done;
      return Fail(client.error());
    }
    auto& c = **client;
    if (auto s = c.Login(ctx); !s) {
      log.Errorf("Failed to login to kavd instance: {}", logger::TruncatedError(s.error().Text()));
      if (auto done = helper::CheckContextCanceled(ctx); !done) return done;
      return Fail(Wrapped(HaError("failed_to_login_kavd", kResolution), s.error()));
    }
    // One logout on every way out after the login.
    struct Logout {
      ha::KavdClient& c;
      const Context& ctx;
      ~Logout() { (void)c.Logout(ctx); }
    } logout{c, ctx};

    auto read = c.GetClusterConfigInfoEx(ctx);
    if (!read) {
      // A cancelled or timed-out read ends the switchover with that error.
      if (helper::IsContextError(read.error())) return Fail(read.error());
      log.Errorf("Failed to get cluster config from kavd: {}", logger::TruncatedError(read.error().Text()));
      return Fail(Wrapped(HaError("failed_to_get_ha_cluster_config", kResolution), read.error()));
    }
    auto config = read->Copy();
    log.Infof("Cluster Config Ex: {}", logger::Truncated(config.String()));
    log.Infof("Source KR: {}", logger::Truncated(sourceID));
    log.Infof("Target KR: {}", logger::Truncated(targetID));
    if (config.PreemptibleVMPairList().size()) {
      auto list = config.PreemptibleVMPairList();
      for (const auto& p : list) {
        if (p.MonitoredVM.value == sourceID && p.PreemptibleVM.value == targetID) {
          log.Infof("Swapping preemptible pair info from {}", logger::Truncated(config.String()));
          break;
        }
      }
    }
    config.SwapPreemptiblePair(sourceID, targetID);

    log.Info("Fetching cluster versions before updating");
    auto uc = d_.store->Get();
    const auto& location = uc.UpgradeParameters.Location;
    ha::VersionMap confirmed;
    auto before = ha::UpdateHostVersionMap(ctx, *d_.inventory, *d_.hosts, location, confirmed);
    if (!before) {
      if (helper::IsContextError(before.error())) return Fail(before.error());
      log.Errorf("Failed to update host version map: {}", logger::TruncatedError(before.error().Text()));
      return Fail(Wrapped(HaError("kavd_api_call_failed", kResolution), before.error()));
    }
    log.Infof("Updating Cluster Config Ex to {}", logger::Truncated(config.String()));
    Status written = c.SetClusterConfig(ctx, config);
    if (!written) {
      log.Error("Failed to update cluster config");
    } else if (auto back = c.GetClusterConfigInfoEx(ctx); !back) {
      log.Error("Failed to fetch updated cluster config ex");
      written = Fail(back.error());
    }
    if (!written) {
      if (helper::IsContextError(written.error())) return Fail(written.error());
      log.Errorf("Failed to update cluster config: {}", logger::TruncatedError(written.error().Text()));
      return Fail(Wrapped(HaError("failed_to_set_ha_cluster_config", kResolution), written.error()));
    }
    auto done = ha::WaitForVersions(ctx, d_.poll, *d_.inventory, *d_.hosts, location, *before,
                                    ha::kSwitchoverPollTexts,
                                    [](Error e) { return Wrapped(HaError("kavd_api_call_failed", kResolution), std::move(e)); },
                                    [] {
      return HaError("deployer.failed_to_set_preemptible_pair_after_retries",
                     "deployer.failed_to_set_preemptible_pair.resolution");
    });
    if (!done) return Fail(done.error());
    log.Info("Source machine and target updated from preemptible pair list");
    return {};
  }

  Status UpdateHaClusterConfig(const Context& ctx, bool remove) override {
    auto log = logger::WithCtxOpID(ctx);
    if (auto s = helper::CheckContextCanceled(ctx); !s) return s;
    auto uc = d_.store->Get();
    const bool canceling = uc.StatusState == "CANCELING";
    if (remove) {
      log.Info("Removing Preemptable pair information");
      if (!uc.TargetDeployment) {
        log.Info("No target machine deployed.");
        return {};
      }
    }
    auto id = d_.clusterID(ctx);
    if (!id) {
      log.Errorf("Failed to find the cluster of the upgrade: {}", logger::TruncatedError(id.error().Text()));
      return Fail(id.error());
    }
    if (remove) {
      // A failed select is returned: the record is not silently left set.
      if (auto s = d_.db->SelectPreemtivePairInfo(ctx, *id); !s) return s;
      if (auto s = d_.db->UpdatePreemtivePairInfoToNull(ctx, *id); !s) {
        log.Errorf("Failed to remove HA cluster config in KRDB: {}", logger::TruncatedError(s.error().Text()));
        return s;
      }
      if (canceling && d_.removePair) {
        if (auto s = d_.removePair(ctx); !s) {
          log.Errorf("Failed to remove the preemptible pair from the cluster: {}",
                     logger::TruncatedError(s.error().Text()));
        }
      }
    }
    log.Info("Updating ClusterConfig version");
    if (auto s = d_.db->UpdateClusterConfigVersion(ctx, *id, canceling ? 2 : 1); !s) {
      log.Errorf("Failed to update HA cluster config version in KRDB: {}", logger::TruncatedError(s.error().Text()));
      return s;
    }
    return {};
  }

 private:
  // The standard error, with the failure that caused it kept reachable.
  static Error Wrapped(const Error& std, const Error& cause) {
    return Error::WithCause(std.Text(), cause).WithPayload(*std.Payload<::quarn::bindings::StructurePayload>());
  }
  HaSwitchoverDeps d_;
};

// The pair taken out of the cluster through the managed server: the target
// VM found by its instance UUID in the source container, then removed with
// the process's reconfiguration object.
Status RemovePairFromCluster(const Context& ctx, dataproviders::UpgradeContextProvider& store) {
  auto log = logger::WithCtxOpID(ctx);
  auto uc = store.Get();
  SourceClient c{ctx, zor::client::CreateClient(ctx, uc.UpgradeParameters.SourceContainer)};
  if (c.r.Err) return Fail(*c.r.Err);
  if (!uc.TargetDeployment || uc.TargetDeployment->InstanceUUID.empty()) {
    log.Info("InstanceUUID for targetVM doesn't exist");
    return {};
  }
  auto vm = FindTargetVM(ctx, uc, c.r.Client->API());
  if (!vm) return Fail(vm.error());
  if (!*vm) return {};
  return component::ha::GetClusterReconfigureObject()->ReconfigureCluster(ctx, c.r.Client->API(), **vm,
                                                                         uc.UpgradeParameters.Location, "remove");
}

}  // namespace

Error HaError(std::string_view message, std::string_view resolution) {
  errors::Error e;
  e.ErrorType = errors::ErrorTypeEnum("ERROR");
  e.Messages = {localization::NewMessage(std::string(kMsgPrefix) + std::string(message)),
                localization::NewMessage(std::string(kMsgPrefix) + std::string(resolution))};
  return e.ToError();
}

Result<std::shared_ptr<HaSwitchover>> NewHaSwitchover(const Context& ctx,
                                                      std::shared_ptr<dataproviders::UpgradeContextProvider> store,
                                                      std::shared_ptr<component::ha::HAInventory> inventory,
                                                      std::shared_ptr<database::HostDetails> hosts) {
  auto db = database::NewHaPreemtiveDB(ctx);
  if (!db) return Fail(db.error());
  HaSwitchoverDeps d;
  d.store = std::move(store);
  d.db = *db;
  d.inventory = std::move(inventory);
  d.hosts = hosts ? std::move(hosts) : database::NewHostDetails();
  d.poll = component::ha::GetPollSettings();
  d.clusterID = [](const Context&) { return database::ExtractClusterID(database::CachedClusterID()); };
  d.removePair = DefaultRemovePair(d.store);
  return NewHaSwitchoverWith(std::move(d));
}

std::function<Status(const Context&)> DefaultRemovePair(std::shared_ptr<dataproviders::UpgradeContextProvider> store) {
  return [store](const Context& ctx) { return RemovePairFromCluster(ctx, *store); };
}

std::shared_ptr<HaSwitchover> NewHaSwitchoverWith(HaSwitchoverDeps deps) {
  return std::make_shared<HaSwitchoverImpl>(std::move(deps));
}

}  // namespace zelc::upgrade::highavailability

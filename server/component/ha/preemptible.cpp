#include "server/component/ha/preemptible.h"

#include <mutex>

#include <fmt/format.h>

#include "server/component/kr/kr.h"
#include "server/logger/logger.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/kaltovm/kaltovm.h"

namespace zelc::component::ha {
namespace {

namespace types = kalto::types;

std::mutex gReconfMu;
std::shared_ptr<ClusterReconfigureIf> gObject;

std::string RefText(const MoRef& r) { return r.type + ":" + r.value; }

// The pairs with their field names:
// "[{ID:3 MonitoredVm:{Type:VirtualMachine Value:vm-1 ServerGUID:g} PreemptibleVm:{...}}]".
std::string PairsText(const std::vector<ZyvoDasPreemptibleInfo>& pairs) {
  auto ref = [](const MoRef& r) {
    return fmt::format("{{Type:{} Value:{} ServerGUID:{}}}", r.type, r.value, r.serverGuid);
  };
  std::string out = "[";
  for (const auto& p : pairs) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{ID:{} MonitoredVm:{} PreemptibleVm:{}}}", p.ID, ref(p.MonitoredVm), ref(p.PreemptibleVm));
    // The log keeps a bounded part of it anyway.
    if (out.size() > 4 * logger::kCallerTextLimit) break;
  }
  return out + "]";
}

class ClusterReconfigureImpl : public ClusterReconfigureIf {
 public:
  explicit ClusterReconfigureImpl(ClusterReconfigureDeps d) : d_(std::move(d)) {}

  Status ReconfigureCluster(const Context& ctx, const kalto::zyvo25::ClientPtr& client,
                            const kalto::object::VirtualMachine& target, const datamodels::Location& location,
                            const std::string& operation) override {
    auto log = logger::WithCtxOpID(ctx);
    if (auto s = d_.hosts->UpdateHostSecret(ctx); !s) {
      log.Errorf("Failed to update host secrets: {}", s.error().Text());
      return s;
    }
    log.Info("Updating the cluster version before reconfigure");
    auto before = UpdateHostVersionMap(ctx, location, {});
    if (!before) {
      log.Errorf("Failed to fetch host version map: {}", before.error().Text());
      return Fail(before.error());
    }
    if (auto s = ChangePair(ctx, client, target, location, operation); !s) return s;
    return WaitForVersions(
        ctx, d_.poll, *d_.inventory, *d_.hosts, location, *before, kReconfigurePollTexts, [](Error e) { return e; },
        [] { return Error("config version is not updated on the host even after retries"); });
  }

  Result<VersionMap> UpdateHostVersionMap(const Context& ctx, const datamodels::Location& location,
                                          const VersionMap& confirmed) override {
    return ha::UpdateHostVersionMap(ctx, *d_.inventory, *d_.hosts, location, confirmed);
  }

 private:
  Status ChangePair(const Context& ctx, const kalto::zyvo25::ClientPtr& client,
                    const kalto::object::VirtualMachine& target, const datamodels::Location& location,
                    const std::string& operation) {
    auto log = logger::WithCtxOpID(ctx);
    auto cluster = d_.cluster(ctx, location);
    if (!cluster) {
      log.Errorf("Could not get the cluster object: {}", cluster.error().Text());
      return Fail(cluster.error());
    }
    auto source = d_.sourceVM(ctx, client);
    if (!source) {
      log.Errorf("The search for the source machine failed: {}", source.error().Text());
      return Fail(source.error());
    }
    if (cluster->value.empty()) return Fail(Error("Cluster object is nil"));
    const auto& t = target.Reference();
    MoRef tgt{t.Type, t.Value, t.ServerGUID};
    // The pair calls go to this appliance's own server with the service's
    // token, not with the caller's credentials.
    auto local = upgrade::zor::client::CreateClient(ctx, std::nullopt);
    if (local.Err) {
      log.Errorf("Failed to get KR client: {}", local.Err->Text());
      return Fail(*local.Err);
    }
    struct Release {
      const Context& ctx;
      util::kaltoclient::ClientPtr c;
      ~Release() { util::kaltoclient::Release(ctx, c); }
    } release{ctx, local.Client};
    kalto::soap::Client& sc = *local.Client->API()->SoapClient;
    log.Info("Calling RetrievePreemptibleVmPairInfo to get preemptible pair");
    auto pairs = RetrievePreemptibleVmPairInfo(ctx, sc, *cluster);
    if (!pairs) {
      log.Errorf("Failed to fetch preemptible pairs: {}", pairs.error().Text());
      return Fail(pairs.error());
    }
    log.Infof("Fetched preemptible pairs: {}", logger::TruncatedError(PairsText(*pairs)));
    auto same = [](const MoRef& a, const MoRef& b) {
      return a.type == b.type && a.value == b.value && a.serverGuid == b.serverGuid;
    };
    std::optional<int32_t> id;
    for (const auto& p : *pairs) {
      if (same(p.MonitoredVm, *source) && same(p.PreemptibleVm, tgt)) id = p.ID;
    }
    std::optional<int32_t> removeKey;
    if (operation == "remove") {
      if (!id) {
        log.Info("Preemptible pair not found. No need to remove");
        return {};
      }
      removeKey = *id;
    } else if (id) {
      log.Info("Preemptible pair is already configured");
      return {};
    }
    log.Info("Generating the cluster reconfigure spec..");
    log.Info("Reconfiguring the cluster..");
    if (auto s = ApplyPreemptibleVmPairSpec(ctx, sc, *cluster, operation, removeKey,
                                            ZyvoDasPreemptibleInfo{0, *source, tgt});
        !s) {
      log.Errorf("Error during Apply: {}", s.error().Text());
      return s;
    }
    log.Infof("Pair {} / {} {} done", RefText(*source), RefText(tgt), operation);
    return {};
  }

  ClusterReconfigureDeps d_;
};

Status SetPreemptible(const Context& ctx, const kalto::object::VirtualMachine& vm, const std::string& value) {
  types::VirtualMachineConfigSpec spec;
  types::OptionValue o;
  o.Key = std::string(kPreemptibleKey);
  o.Value = kalto::xml::Any::Of(value);
  spec.ExtraConfig.emplace_back(std::move(o));
  if (auto s = util::kaltovm::Reconfigure(ctx, vm, std::move(spec)); !s) {
    return Fail(ErrExtraConfig().Wrap(s.error()).Msg("failed to set VM extra config"));
  }
  return {};
}

Error AsPreemptible(const Error& e) {
  if (e.Is(ErrPreemptible().Kind())) return e;
  return ErrPreemptible().Wrap(e);
}

}  // namespace

const errorx::ErrorKind& ErrPreemptible() {
  static const errorx::ErrorKind& k = errorx::New("preemptible");
  return k;
}
const errorx::ErrorKind& ErrExtraConfig() {
  static const errorx::ErrorKind& k = errorx::New("extraConfig");
  return k;
}
const errorx::ErrorKind& ErrInitialize() {
  static const errorx::ErrorKind& k = errorx::New("initialize");
  return k;
}

std::shared_ptr<ClusterReconfigureIf> NewClusterReconfigure(ClusterReconfigureDeps deps) {
  return std::make_shared<ClusterReconfigureImpl>(std::move(deps));
}

void SetClusterReconfigureObject(std::shared_ptr<ClusterReconfigureIf> obj) {
  std::lock_guard l(gReconfMu);
  gObject = std::move(obj);
}

ClusterReconfigureDeps DefaultClusterReconfigureDeps() {
  auto inv = NewHAInventory();
  ClusterReconfigureDeps d;
  d.inventory = inv;
  d.hosts = upgrade::highavailability::database::NewHostDetails();
  d.poll = GetPollSettings();
  d.cluster = [inv](const Context& ctx, const datamodels::Location& loc) -> Result<MoRef> {
    auto c = inv->GetClusterComputeObject(ctx, loc);
    if (!c) return Fail(c.error());
    const auto& r = c->Reference();
    return MoRef{r.Type, r.Value, r.ServerGUID};
  };
  d.sourceVM = [](const Context& ctx, const kalto::zyvo25::ClientPtr& client) -> Result<MoRef> {
    auto vm = kr::FindVirtualMachineZyvo(ctx, client);
    if (!vm) return Fail(vm.error());
    if (!*vm) return Fail("the source appliance's VM was not found");
    const auto& r = (*vm)->Reference();
    return MoRef{r.Type, r.Value, r.ServerGUID};
  };
  return d;
}

std::shared_ptr<ClusterReconfigureIf> GetClusterReconfigureObject() {
  std::lock_guard l(gReconfMu);
  if (!gObject) gObject = NewClusterReconfigure(DefaultClusterReconfigureDeps());
  return gObject;
}

Status AddPreemptible(const Context& ctx, const std::shared_ptr<upgrade::dataproviders::UpgradeContextProvider>& store,
                      const vm::config::Connection& conn, const vm::config::Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Add haPreemptible to {} @ {}", ref.String(), conn.String());
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    if (auto s = SetPreemptible(c, vm, "TRUE"); !s) return s;
    auto obj = GetClusterReconfigureObject();
    Status r = obj ? obj->ReconfigureCluster(c, vm.Client(), vm, store->Get().UpgradeParameters.Location, "add")
                   : Status(Fail("no cluster reconfiguration object"));
    if (!r) return Fail(ErrInitialize().Wrap(r.error()).Msg("failed to reconfigure cluster with preemptible pair"));
    return {};
  }, conn);
  if (!st) {
    Error e = AsPreemptible(st.error());
    log.Errorf("Add haPreemptible failed: {}", e.Text());
    return Fail(e);
  }
  log.Infof("Add haPreemptible to {} @ {} completed", ref.String(), conn.String());
  return {};
}

Status RemovePreemptible(const Context& ctx, const vm::config::Connection& conn, const vm::config::Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Remove haPreemptible from {} @ {}", ref.String(), conn.String());
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    return SetPreemptible(c, vm, "");
  }, conn);
  if (!st) {
    Error e = AsPreemptible(st.error());
    log.Errorf("Remove haPreemptible failed: {}", e.Text());
    return Fail(e);
  }
  log.Infof("Remove haPreemptible from {} @ {} completed", ref.String(), conn.String());
  return {};
}

}  // namespace zelc::component::ha

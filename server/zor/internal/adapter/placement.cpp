// Auto-population of placement: which filling steps the user's spec needs,
// and the placement of the target worked out from the source VM in its
// managed server or from a standalone host's inventory.
#include <fmt/format.h>

#include "kaltolib/find/find.h"
#include "quarnrt/bindings/binding_type.h"
#include "server/component/network/network.h"
#include "server/krlib/vm_client.h"
#include "server/logger/logger.h"
#include "server/util/kaltovm/kaltovm.h"
#include "server/util/message/message.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace vmc = component::vm::config;
namespace dm = zelc::upgrade::datamodels;

namespace {

// A character pointer: it can be added to a std::string directly, as plOwn does, but must be
// wrapped in one before a literal is added.
constexpr const char* kPlM = "korvane.deployment.migration_upgrade.";
// Init compares the type reported by the endpoint with these two names, and the match must be
// exact.
constexpr const char* kPlKR = "KorvaneHub";
constexpr const char* kPlNODR = "DeriZuder";

// What the user gets when the details are only for the log.
Error plGeneral() { return steps::Localized("com.tarvik.korvane.zelc.undetected.product.general.error", steps::kUR); }
// Message and resolution share one id: "auto_population.network" yields that name with ".error"
// and with ".resolution", both behind the common prefix.
Error plOwn(const std::string& id, std::vector<std::string> args = {}) {
  return steps::Localized(kPlM + id + ".error", kPlM + id + ".resolution", std::move(args));
}
// True when the error already carries a structured payload. Callers then hand it on unchanged, so
// that a more general message does not cover it.
bool plIsAPIError(const Error& e) { return e.Payload<quarn::bindings::StructurePayload>() != nullptr; }

// Also serves when the stored connection or the reference to the source VM cannot be loaded. The
// cause goes to the log in shortened form, and the user sees the general error.
steps::ExecResult plNoClient(const Context& ctx, const Error& e) {
  logger::WithCtxOpID(ctx).Errorf("Error occurred while getting the kalto client to target placement. {}",
                                  logger::TruncatedError(e.Text()));
  return steps::Failed(plGeneral());
}

// Init writes nothing but "yes": a value that needs no filling has its variable left unwritten.
Status plStoreYes(const Context& ctx, const Var<std::string>& v) { return v.Store(ctx, "yes"); }

// A returned value means failure and nullopt means saved, the reverse of testing a Status. Hence
// the callers' form "if (auto e = plSave(...)) return".
std::optional<Error> plSave(const Context& ctx, const Provider& ucp, const dm::UpgradeParameters& p) {
  if (auto s = ucp->UpdateUpgradeParameters(ctx, p); !s) {
    logger::WithCtxOpID(ctx).Errorf("Error occurred while updating the upgrade parameters. {}",
                                    logger::TruncatedError(s.error().Text()));
    return plGeneral();
  }
  return std::nullopt;
}

// The first ethernet interface's network; a failure as the network error.
Status plNetwork(const Context& ctx, const placementOps& ops, const placementOps::SourceVM& vm, std::string* out) {
  // `out` is written only on success; after a failure the caller's string is as it was.
  auto log = logger::WithCtxOpID(ctx);
  auto list = ops.interfaces ? ops.interfaces(ctx) : Result<std::vector<cfg::Interface>>(Fail("no interface list"));
  if (!list) {
    log.Errorf("Failed to get nic details for eth0: {}", logger::TruncatedError(list.error().Text()));
    return Fail(list.error());
  }
  // The list begins with the aggregate entry "all"; an appliance without
  // an ethernet interface has nothing to match.
  if (list->size() < 2 || !vm.networkOf) return Fail("failed to find the configured network for eth0");
  // Entry 0 is the aggregate, so entry 1 is the first real interface. The size check above makes
  // this index valid.
  auto net = vm.networkOf((*list)[1]);
  if (!net) return Fail(net.error());
  // `net` is a Result around an optional: the first * opens the Result, the second the optional. A
  // lookup that worked but found no network, or one without a name, counts as a failure here, so
  // an empty name never reaches the spec.
  if (!*net || (*net)->empty()) {
    log.Error("Unknown network found for eth0");
    return Fail("failed to find the configured network for eth0");
  }
  *out = **net;
  return Ok();
}

}  // namespace

// Decides which of the filling steps have work to do. It first makes sure that a placement is
// given and that the endpoint is of the matching type, then collects a variable for each gap in
// the spec and stores them together at the end. A spec rejected by the checks therefore leaves no
// "yes" behind.
Step autoPopulationImpl::Init(Provider ucp) const {
  auto apiType = placement.apiType;
  return NewStep(kPrefix, "Init", {}, [apiType, ucp](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    const dm::UpgradeParameters spec = ucp->Get().UpgradeParameters;
    const auto& loc = spec.Location;
    if (!loc.KRDeployment && !loc.NODRDeployment) {
      log.Error("Both KR and NODR placement configurations are empty. Please populate either one of them");
      util::message::Builder b(util::message::Definition{
          "korvane.deployment.migration_upgrade.missing_deployment_config.error",
          "korvane.deployment.migration_upgrade.missing_deployment_config.resolution"});
      return steps::Failed(b.InvalidArgumentErr());
    }
    auto conn = LoadConnection(ctx, cfg::VmConn.For("target"));
    if (!conn) return plNoClient(ctx, conn.error());
    // The endpoint is asked for its type before any field is looked at, so a placement meant for
    // the other kind of endpoint fails here and not in a later step.
    auto type = apiType ? apiType(ctx, *conn) : Result<std::string>(Fail("no inventory client"));
    if (!type) return plNoClient(ctx, type.error());
    // Only collects; nothing is stored yet, because wrongType can still end the step below.
    std::vector<const Var<std::string>*> yes;
    // Logs the mismatch and returns the finished result, so both branches can return it as it is.
    // It refers to conn and type of this run and is used only within it.
    auto wrongType = [&](const char* want) {
      log.Errorf("The placement container {} is of type {}, not {}",
                 logger::Truncated(conn->Host), logger::Truncated(*type), logger::Truncated(want));
      return steps::Failed(steps::Localized(std::string(kPlM) + "deployment_type.error",
                                            std::string(kPlM) + "deployment_type.resolution",
                                            {conn->Host, want, *type}, {want}));
    };
    // A managed-server placement wins when both are given.
    if (loc.KRDeployment) {
      if (*type != kPlKR) return wrongType(kPlKR);
      const auto& i = *loc.KRDeployment;
      // Complete means one of the three compute paths, a datastore or a datastore cluster, and a
      // network. A spec with ClusterPath and NetworkName but neither datastore name is incomplete
      // by the second test. A missing VM folder alone does not count, which matches the filling
      // step: it looks the folder up only along with the compute path.
      bool incomplete = (i.ResourcePoolPath.empty() && i.ClusterPath.empty() && i.HostPath.empty()) ||
                        (i.DatastoreName.empty() && i.DatastoreClusterName.empty()) || i.NetworkName.empty();
      if (incomplete) yes.push_back(&cfg::AutopopulationPopulateDeploymentViaKR);
      else log.Info("There are no missing params in KR placement path config");
    } else {
      if (*type != kPlNODR) return wrongType(kPlNODR);
      const auto& i = *loc.NODRDeployment;
      // For a standalone host these two fields alone decide; no compute path or folder is asked
      // for.
      if (!i.DatastoreName.empty() && !i.NetworkName.empty())
        log.Info("There are no missing params in NODR placement path config");
      else yes.push_back(&cfg::AutopopulationPopulateDeploymentViaNODR);
    }
    const auto& d = spec.Deployment;
    // One variable stands for both sizes, so "unknown" in either is enough to set it.
    if (d.Size == "unknown" || d.DiskSize == "unknown") yes.push_back(&cfg::AutopopulationPopulateTargetApplianceSize);
    else log.Infof("No need to populate size as it is provided: {}-{}", d.Size, d.DiskSize);
    if (!d.Name) yes.push_back(&cfg::AutopopulationPopulateTargetName);
    if (!d.ThinDiskMode) yes.push_back(&cfg::AutopopulationPopulateThinDiskMode);
    if (!d.CEIP) yes.push_back(&cfg::AutopopulationPopulateCEIP);
    // Likewise one variable for memory and CPU: a single missing allocation sets it.
    if (!d.MemoryAllocation || !d.CPUAllocation) yes.push_back(&cfg::AutopopulationPopulateReservations);
    // Reached only when all checks have passed. The first store that fails ends the step, and
    // those made before it remain.
    for (const auto* v : yes) {
      if (auto s = plStoreYes(ctx, *v); !s) return steps::Failed(s.error());
    }
    return steps::Done();
  });
}

// Fills the gaps of a managed-server placement with what the source VM uses. It works on a copy of
// the spec and saves the copy once at the end, so a failure on the way leaves the stored spec as
// it was. Values given by the user stay, since a field is filled only when it was found missing at
// the start.
Step autoPopulationImpl::PopulateDeploymentViaKR(Provider ucp) const {
  auto ops = placement;
  return NewStep(kPrefix, "PopulateDeploymentViaKR", {}, [ops, ucp](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Populating deployment information via KR");
    dm::UpgradeParameters spec = ucp->Get().UpgradeParameters;
    if (!spec.Location.KRDeployment) {
      log.Info("There is no KR placement to populate");
      return steps::Done();
    }
    // A reference into the copy: what is written through it is what plSave stores below.
    dm::KorvaneInventory& inv = *spec.Location.KRDeployment;
    // The gaps are determined before the lookup starts, since filling changes the very fields
    // tested here. After ResourcePoolPath is set, for instance, the same test would say that
    // nothing was missing.
    const bool computeMissing = inv.ResourcePoolPath.empty() && inv.ClusterPath.empty() && inv.HostPath.empty();
    const bool folderMissing = inv.VMFolderPath.empty();
    const bool datastoreMissing = inv.DatastoreName.empty() && inv.DatastoreClusterName.empty();
    const bool networkMissing = inv.NetworkName.empty();

    auto conn = LoadConnection(ctx, cfg::VmConn.For("target"));
    if (!conn) return plNoClient(ctx, conn.error());
    // The connection is the target's but the VM is the source's: the source VM is looked for in
    // the managed server that the target is to be placed in.
    auto ref = LoadReference(ctx, cfg::VmVirtualMachine.For("source"));
    if (!ref) return plNoClient(ctx, ref.error());

    // Each question's failure as its own error unless it already is one.
    auto failed = [&log](pkg::logger::FormatLoc<std::string> line, const char* id, const Error& e) -> Status {
      log.Errorf(line, logger::TruncatedError(e.Text()));
      // An error with its own payload goes through untouched. Anything else is replaced by the
      // question's error: a plain failure with the id "datastore" becomes
      // "auto_population.datastore", and its cause remains in the log.
      if (plIsAPIError(e)) return Fail(e);
      return Fail(plOwn(std::string("auto_population.") + id));
    };
    // Called by withSourceVM once the VM is found. It asks only for what is missing and stops at
    // the first failure. It works on this step's locals by reference, so it must not be kept
    // beyond that call.
    auto fill = [&](const placementOps::SourceVM& vm) -> Status {
      if (computeMissing) {
        log.Info("Placement path configurations are missing, trying to auto-populate");
        // A lookup that is not set is turned into an ordinary failure, as calling an empty
        // std::function would throw.
        auto p = vm.placementPath ? vm.placementPath() : Result<placementOps::Paths>(Fail("no placement lookup"));
        if (!p) {
          return failed("Failure occurred while retrieving source Korvane VM placement path; err: {}",
                        "placement_path", p.error());
        }
        // At most one path is stored, in the order resource pool, cluster, host. With no pool, a
        // cluster and a host, only ClusterPath is set. If all three are empty, nothing is set and
        // the filling goes on.
        if (!p->ResourcePool.empty()) {
          inv.ResourcePoolPath = p->ResourcePool;
          log.Infof("Resource pool placement path determined to: {}", logger::Truncated(p->ResourcePool));
        } else if (!p->Cluster.empty()) {
          inv.ClusterPath = p->Cluster;
          log.Infof("Cluster placement path determined to: {}", logger::Truncated(p->Cluster));
        } else if (!p->Host.empty()) {
          inv.HostPath = p->Host;
          log.Infof("Host placement path determined to: {}", logger::Truncated(p->Host));
        }
        // Nested on purpose under the missing compute path: a spec that names its compute path but
        // no folder keeps the folder empty.
        if (folderMissing) {
          auto f = vm.folderPath ? vm.folderPath() : Result<std::string>(Fail("no folder lookup"));
          if (!f) {
            return failed("Failure occurred while retrieving source Korvane VM folder path; err: {}",
                          "vm_folder_path", f.error());
          }
          inv.VMFolderPath = *f;
          log.Infof("Korvane VM folder path determined to: {}", logger::Truncated(*f));
        }
      }
      if (datastoreMissing) {
        log.Info("Datastore details are missing, trying to auto-populate");
        auto d = vm.datastoreInfo ? vm.datastoreInfo()
                                  : Result<std::pair<std::string, std::string>>(Fail("no datastore lookup"));
        if (!d) {
          return failed("Failure occurred while retrieving source Korvane VM datastore info; err: {}", "datastore",
                        d.error());
        }
        // A datastore name wins over a datastore cluster, and only one of the two is stored. The
        // log line below chooses in the same way.
        if (!d->first.empty()) inv.DatastoreName = d->first;
        else if (!d->second.empty()) inv.DatastoreClusterName = d->second;
        log.Infof("Datastore name determined to: {}", logger::Truncated(d->first.empty() ? d->second : d->first));
      }
      if (networkMissing) {
        log.Info("Network name is missing, trying to auto-populate");
        std::string name;
        // Needs both sources: `ops` lists the appliance's interfaces, and `vm` tells which network
        // the first of them is attached to.
        if (auto s = plNetwork(ctx, ops, vm, &name); !s) {
          return failed("Failure occurred while retrieving source Korvane VM network info; err: {}", "network",
                        s.error());
        }
        inv.NetworkName = name;
        log.Infof("Network: [{}] assigned to the kr eth0", logger::Truncated(name));
      }
      return Ok();
    };
    // The VM is identified by its UUID. The status is that of the search or of `fill`, and the
    // branches below have to tell the two apart.
    Status st = ops.withSourceVM ? ops.withSourceVM(ctx, *conn, ref->UUID, fill) : Fail("no inventory client");
    if (!st) {
      const Error& e = st.error();
      // Must come first: the errors chosen by `failed` keep their text only by passing this test,
      // since everything after it substitutes another message.
      if (plIsAPIError(e)) return steps::Failed(e);
      // Both kinds give the user the same answer, that the source VM was not found, with the
      // searched host as the argument.
      if (e.Is(vmc::ErrFind().Kind()) || e.Is(vmc::ErrNotFound().Kind())) {
        return steps::Failed(steps::Localized(std::string(kPlM) + "vm_not_found.source",
                                              std::string(kPlM) + "vm_not_found.source.resolution", {conn->Host}));
      }
      log.Errorf("Failed to populate the KR placement: {}", logger::TruncatedError(e.Text()));
      return steps::Failed(plGeneral());
    }
    if (auto e = plSave(ctx, ucp, spec)) return steps::Failed(*e);
    return steps::Done();
  });
}

// The same pattern of copying, filling gaps and saving once, but the answers come from the target
// host's inventory and not from the source VM, so no reference to that VM is loaded. With nothing
// missing the host is not asked, though the spec is still saved.
Step autoPopulationImpl::PopulateDeploymentViaNODR(Provider ucp) const {
  auto ops = placement;
  return NewStep(kPrefix, "PopulateDeploymentViaNODR", {}, [ops, ucp](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Populating deployment information via NODR");
    dm::UpgradeParameters spec = ucp->Get().UpgradeParameters;
    if (!spec.Location.NODRDeployment) {
      log.Info("There is no NODR placement to populate");
      return steps::Done();
    }
    dm::NodrInventory& inv = *spec.Location.NODRDeployment;
    const bool datastoreMissing = inv.DatastoreName.empty();
    const bool networkMissing = inv.NetworkName.empty();
    auto conn = LoadConnection(ctx, cfg::VmConn.For("target"));
    if (!conn) return plNoClient(ctx, conn.error());
    const std::string host = conn->Host;
    if (datastoreMissing) {
      log.Info("Datastore name is missing. Trying to auto-populate it");
      auto ds = ops.hostDatastore ? ops.hostDatastore(ctx, *conn) : Result<std::string>(Fail("no inventory client"));
      // An empty name is treated like a failed lookup; accepting it would save the spec with the
      // gap still in it.
      if (!ds || ds->empty()) {
        // The error may be read only when the Result holds one, hence the fixed text for the empty
        // name.
        log.Errorf("Failed to find datastore on the new Korvane deployment host {}; err: {}", host,
                   ds ? "empty name" : ds.error().Text());
        return steps::Failed(steps::Localized(std::string(kPlM) + "failed_to_find_datastore_on_host.error",
                                              std::string(kPlM) + "failed_to_find_datastore_on_host.resolution", {host}));
      }
      log.Infof("Found datastore {}", logger::Truncated(*ds));
      inv.DatastoreName = *ds;
    }
    if (networkMissing) {
      log.Info("Network name is missing. Trying to auto-populate it");
      auto nets = ops.hostStandardNetworks ? ops.hostStandardNetworks(ctx, *conn)
                                           : Result<std::vector<std::string>>(Fail("no inventory client"));
      // An empty list is a failure of its own here, which also makes front() valid further down.
      if (!nets || nets->empty()) {
        log.Errorf("Failed to find network on the new Korvane deployment host {}; err: {}", host,
                   nets ? "no standard network" : nets.error().Text());
        return steps::Failed(steps::Localized(std::string(kPlM) + "failed_to_find_network_on_host.error",
                                              std::string(kPlM) + "failed_to_find_network_on_host.resolution", {host}));
      }
      // With several networks nothing tells which one is meant, so the user has to name it;
      // exactly one is taken without asking. Returning here also drops a datastore found above,
      // because the copy has not been saved yet.
      if (nets->size() > 1) {
        log.Error("There is more than one network on the new Korvane deployment host. Please specify on which one you "
                  "want to deploy the new Korvane");
        return steps::Failed(steps::Localized(std::string(kPlM) + "multiple_networks_on_host.error",
                                              std::string(kPlM) + "multiple_networks_on_host.resolution", {host}));
      }
      log.Infof("Found Network name {} which would be used for deployment", logger::Truncated(nets->front()));
      inv.NetworkName = nets->front();
    }
    if (auto e = plSave(ctx, ucp, spec)) return steps::Failed(*e);
    return steps::Done();
  });
}

// ---- the inventory behind the questions

placementOps PlacementComponentOps() {
  namespace kc = util::kaltoclient;
  // The functions collected here keep nothing between calls: those that talk to an endpoint take a
  // client from the pool and give it back before they return.
  placementOps o;
  // A pooled client released on every way out.
  struct plClient {
    kc::ClientPtr c;
    Context ctx;
    // Releasing needs a context, so the guard keeps its own copy. The guard has to be a named
    // variable in the caller: an unnamed one would release the client at the end of its own
    // statement.
    ~plClient() {
      if (c) kc::Release(ctx, c);
    }
  };
  o.apiType = [](const Context& ctx, const placementOps::Conn& conn) -> Result<std::string> {
    auto c = kc::Get(ctx, conn);
    if (!c) return Fail(c.error());
    plClient hold{*c, ctx};
    // The returned value is built before `hold` is destroyed, so the client is still held while
    // the type is read.
    return (*c)->API()->ServiceContent.About.ApiType;
  };
  // Finds the VM by its UUID and calls `fill` with lookups bound to it. These refer to the VM, its
  // context and the client by reference, so they are usable only inside `fill`. `hold` lives until
  // Do has returned and so covers all of them.
  o.withSourceVM = [](const Context& ctx, const placementOps::Conn& conn, const std::string& uuid,
                      const std::function<Status(const placementOps::SourceVM&)>& fill) -> Status {
    auto c = kc::Get(ctx, conn);
    if (!c) return Fail(c.error());
    plClient hold{*c, ctx};
    std::shared_ptr<krlib::VMClient> vc = krlib::NewVMClient((*c)->API());
    return util::kaltovm::Do(
        ctx, uuid,
        [&](const Context& rctx, const kalto::object::VirtualMachine& vm) -> Status {
          placementOps::SourceVM q;
          q.placementPath = [&]() -> Result<placementOps::Paths> {
            auto p = vc->GetPlacementPath(rctx, vm);
            if (!p) return Fail(p.error());
            // The values are matched by position, so the order host, cluster, resource pool has to
            // follow the fields of Paths.
            return placementOps::Paths{p->HostPath, p->ClusterPath, p->ResourcePoolPath};
          };
          q.folderPath = [&]() { return vc->GetVMFolderPath(rctx, vm.Reference()); };
          // In the pair, the datastore comes first and the datastore cluster second; the filling
          // step relies on that order when it prefers the first.
          q.datastoreInfo = [&]() -> Result<std::pair<std::string, std::string>> {
            auto d = vc->GetDatastoreInfo(rctx, vm);
            if (!d) return Fail(d.error());
            return std::pair{d->DatastoreName, d->DatastoreClusterName};
          };
          // Two levels of answer: the Result says whether the lookup worked, the optional whether
          // a network was found. Just the one interface is passed in, so the first entry of the
          // reply belongs to it.
          q.networkOf = [&](const cfg::Interface& iface) -> Result<std::optional<std::string>> {
            auto nets = vc->GetNetworksForVM(rctx, vm, {iface});
            if (!nets) return Fail(nets.error());
            if (nets->empty()) return std::optional<std::string>{};
            const auto& a = nets->front();
            // As yields a null pointer when the network is of another kind, so the kinds are tried
            // in turn. One that fits none of them comes out as no value, which plNetwork reports
            // as not found.
            if (const auto* n = a.As<kalto::mo::Network>()) return std::optional<std::string>(n->Name);
            if (const auto* n = a.As<kalto::mo::DistributedVirtualPortgroup>())
              return std::optional<std::string>(n->Name);
            if (const auto* n = a.As<kalto::mo::OpaqueNetwork>()) return std::optional<std::string>(n->Name);
            return std::optional<std::string>{};
          };
          return fill(q);
        },
        conn);
  };
  // Takes no connection: the interfaces are those of the appliance itself.
  o.interfaces = [](const Context& ctx) { return component::network::GetInterfaces(ctx); };
  o.hostDatastore = [](const Context& ctx, const placementOps::Conn& conn) -> Result<std::string> {
    auto c = kc::Get(ctx, conn);
    if (!c) return Fail(c.error());
    plClient hold{*c, ctx};
    auto f = kalto::find::NewFinder((*c)->API(), false);
    auto ds = f.Datastore(ctx, "/...");
    if (!ds) return Fail(ds.error());
    return ds->Name();
  };
  // Only the standard networks are returned. A host with one standard network and others of
  // different kinds therefore counts as having a single one, and the step above accepts it without
  // asking the user.
  o.hostStandardNetworks = [](const Context& ctx, const placementOps::Conn& conn) -> Result<std::vector<std::string>> {
    auto c = kc::Get(ctx, conn);
    if (!c) return Fail(c.error());
    plClient hold{*c, ctx};
    auto nets = krlib::NewVMClient((*c)->API())->GetNetworks(ctx, nullptr, "/...");
    if (!nets) return Fail(nets.error());
    std::vector<std::string> out;
    for (const auto& n : nets->Standard) out.push_back(n.Name);
    return out;
  };
  return o;
}

}  // namespace zelc::zor::internal::adapter

// The function slots of the adapter set, read back for the assembly check
// of the process builders.
#include <fmt/format.h>

#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/internal/adapter/infra.h"

namespace zelc::zor::internal::adapter {

namespace {

class Lister {
 public:
  explicit Lister(std::vector<Slot>& out) : out_(out) {}

  // The adapter's slots when it is the implementation T, through add(impl).
  template <class T, class I, class F>
  void Of(const std::shared_ptr<I>& a, std::string_view prefix, F add) {
    if (!a) {
      out_.push_back({std::string(prefix), false});
      return;
    }
    prefix_ = prefix;
    if (auto impl = std::dynamic_pointer_cast<const T>(a)) add(*impl);
  }
  template <class V>
  Lister& operator()(const char* member, const V& v) {
    out_.push_back({fmt::format("{}{}", prefix_, member), static_cast<bool>(v)});
    return *this;
  }

 private:
  std::vector<Slot>& out_;
  std::string_view prefix_;
};

}  // namespace

std::vector<Slot> Slots(const Adapters& a) {
  std::vector<Slot> out;
  Lister s(out);
  if (!a.Workflow) out.push_back({"workflow", false});
  s.Of<zorImpl>(a.ZOR, ZOR::kPrefix, [&](const zorImpl& z) {
    s("validate", z.validate)("waitForSchedule", z.waitForSchedule)("service.readPNID", z.service.readPNID)(
        "service.renewTokenClient", z.service.renewTokenClient)("service.initConfig", z.service.initConfig)(
        "service.refreshConfig", z.service.refreshConfig)("service.currentConfig", z.service.currentConfig);
  });
  s.Of<fssImpl>(a.FSS, FSS::kPrefix, [&](const fssImpl& f) {
    s("enabled", f.port.enabled)("getOverrides", f.port.getOverrides)("setOverrides", f.port.setOverrides)(
        "applyOverrides", f.port.applyOverrides);
  });
  s.Of<dbReplicationImpl>(a.DBReplication, DBReplication::kPrefix, [&](const dbReplicationImpl& d) {
    s("monitor", d.monitor)("getDatabaseSize", d.ops.getDatabaseSize)("checkpoint", d.ops.checkpoint)(
        "isLogical", d.ops.isLogical)("holdFileFlush", d.holdFileFlush);
  });
  s.Of<dbupgradeImpl>(a.DBUpgrade, DBUpgrade::kPrefix,
                      [&](const dbupgradeImpl& d) { s("install", d.install)("uninstall", d.uninstall); });
  s.Of<deploymentImpl>(a.Deployment, Deployment::kPrefix, [&](const deploymentImpl& d) {
    const auto& o = d.ops;
    s("createDownloadParams", o.createDownloadParams)("getOvaPathInIso", o.getOvaPathInIso)(
        "getOvaVersion", o.getOvaVersion)("validateOvaVersion", o.validateOvaVersion)(
        "verifyOvaSignature", o.verifyOvaSignature)("createDeploySpec", o.createDeploySpec)(
        "updateDeploySpec", o.updateDeploySpec)("validateSameNetwork", o.validateSameNetwork);
  });
  if (!a.EnvoyProxy) out.push_back({std::string(EnvoyProxy::kPrefix), false});
  s.Of<fileReplicationImpl>(a.FileReplication, FileReplication::kPrefix,
                            [&](const fileReplicationImpl& f) { s("replicator", f.replicator); });
  s.Of<haImpl>(a.HA, HA::kPrefix, [&](const haImpl& h) {
    s("addPreemptible", h.ops.addPreemptible)("removePreemptible", h.ops.removePreemptible)(
        "updateClusterConfig", h.ops.updateClusterConfig);
  });
  s.Of<ndcImpl>(a.NDC, NDC::kPrefix, [&](const ndcImpl& n) { s("refresher", n.refresher); });
  if (!a.Network) out.push_back({std::string(Network::kPrefix), false});
  s.Of<netSwapAdapter>(a.NetworkSwap, NetworkSwap::kPrefix, [&](const netSwapAdapter& n) { s("wait", n.wait); });
  s.Of<cadrixAdapter>(a.CADRIX, CADRIX::kPrefix, [&](const cadrixAdapter& c) {
    // An unset limit takes the configured one.
    s("minimumVersion", c.ops.minimumVersion)("validateUnsupported", c.ops.validateUnsupported);
  });
  if (!a.NTP) out.push_back({std::string(NTP::kPrefix), false});
  if (!a.Appliance) out.push_back({std::string(Appliance::kPrefix), false});
  s.Of<patchRunnerImpl>(a.PatchRunner, PatchRunner::kPrefix, [&](const patchRunnerImpl& p) {
    s("disabledPrecheckIDs", p.ops.disabledPrecheckIDs)("discovery", p.ops.discovery)("run", p.ops.run);
  });
  s.Of<pluginImpl>(a.Plugin, Plugin::kPrefix, [&](const pluginImpl& p) {
    s("registerPlugin", p.registerPlugin)("sessionReadFromFile", p.sessionReadFromFile);
  });
  if (!a.Service) out.push_back({std::string(Service::kPrefix), false});
  s.Of<svcaccountImpl>(a.ServiceAccount, ServiceAccount::kPrefix, [&](const svcaccountImpl& v) {
    s("supported", v.supported)("recreateIfNeeded", v.recreateIfNeeded)("reload", v.reload)("clearFiles",
                                                                                           v.clearFiles);
  });
  if (!a.SSH) out.push_back({std::string(SSH::kPrefix), false});
  s.Of<upgradeRepoImpl>(a.UpgradeRepo, UpgradeRepo::kPrefix, [&](const upgradeRepoImpl& u) {
    const auto& o = u.ops;
    s("getDepot", o.getDepot)("metaDir", o.metaDir)("locateFile", o.locateFile)("downloadFile", o.downloadFile)(
        "downloadManifest", o.downloadManifest)("findPackage", o.findPackage)("calculateChecksum",
                                                                             o.calculateChecksum)(
        "getVersion", o.getVersion)("unzip", o.unzip);
  });
  s.Of<krImpl>(a.KR, KR::kPrefix, [&](const krImpl& k) {
    const auto& o = k.ops;
    s("getVersion", o.getVersion)("findVirtualMachine", o.findVirtualMachine)("waitConfigured", o.waitConfigured)(
        "removeSensitiveConfig", o.removeSensitiveConfig)("getYiq", o.getYiq)("getHVFOLD", o.getHVFOLD)(
        "getKRHA", o.getKRHA)("publicCertificate", o.publicCertificate)("setCeip", o.setCeip);
  });
  auto vm = [&](const vmOps& o, const char* in) {
    auto n = [in](const char* m) { return std::string(in) + m; };
    s(n("exists").c_str(), o.exists)(n("deploy").c_str(), o.deploy)(n("powerOn").c_str(), o.powerOn)(
        n("destroy").c_str(), o.destroy)(n("copyNetworkAdapters").c_str(), o.copyNetworkAdapters)(
        n("rename").c_str(), o.rename)(n("updateResourceAllocation").c_str(), o.updateResourceAllocation)(
        n("shouldUpdateVmHostRules").c_str(), o.shouldUpdateVmHostRules)(n("updateVmHostRules").c_str(),
                                                                        o.updateVmHostRules)(
        n("startProgram").c_str(), o.startProgram)(n("uploadFile").c_str(), o.uploadFile)(
        n("downloadFile").c_str(), o.downloadFile)(n("thinDiskMode").c_str(), o.thinDiskMode)(
        n("getResourceAllocation").c_str(), o.getResourceAllocation)(n("getCeip").c_str(), o.getCeip);
  };
  s.Of<vmImpl>(a.VM, VM::kPrefix, [&](const vmImpl& v) { vm(v.ops, ""); });
  s.Of<quarnAuthImpl>(a.QUARNAuth, QUARNAuth::kPrefix,
                      [&](const quarnAuthImpl& q) { s("getSessions", q.getSessions); });
  s.Of<telemetryImpl>(a.Telemetry, Telemetry::kPrefix, [&](const telemetryImpl& t) { s("send", t.send); });
  s.Of<plomVarImpl>(a.PlomVar, PlomVar::kPrefix, [&](const plomVarImpl& p) {
    s("setUpgradeInProgress", p.setUpgradeInProgress)("setUpgradeCompleted", p.setUpgradeCompleted)(
        "recordUpgradeHistory", p.recordUpgradeHistory);
  });
  if (!a.Operator) out.push_back({std::string(Operator::kPrefix), false});
  s.Of<mirvo>(a.Mirvo, Mirvo::kPrefix, [&](const mirvo& m) { s("resetMode", m.resetMode); });
  s.Of<autoPopulationImpl>(a.AutoPopulation, AutoPopulation::kPrefix, [&](const autoPopulationImpl& p) {
    s("getSourceDeploymentSize", p.getSourceDeploymentSize)("getTargetDeploymentSize", p.getTargetDeploymentSize);
    vm(p.ops, "ops.");
    const auto& o = p.placement;
    s("placement.apiType", o.apiType)("placement.withSourceVM", o.withSourceVM)("placement.interfaces", o.interfaces)(
        "placement.hostDatastore", o.hostDatastore)("placement.hostStandardNetworks", o.hostStandardNetworks);
  });
  return out;
}

}  // namespace zelc::zor::internal::adapter

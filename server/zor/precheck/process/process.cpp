#include "server/zor/precheck/process/process.h"

#include <map>
#include <mutex>

#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/process/appliance_steps.h"
#include "server/zor/upgrade/process/pool_kit.h"
#include "server/zor/upgrade/process/process.h"
#include "server/zor/upgrade/process/replication_steps.h"

namespace zelc::zor::precheck::process {

namespace cfg = internal::cfg;
using upgrade::process::Kit;
using upgrade::process::StepMaker;
using wf::ObjectPtr;

namespace {

std::mutex gStepsMu;
std::shared_ptr<StepMaker> gSteps;
bool gLocal = true;

constexpr const char* kDirMode = "0755";

template <class T>
std::string K(const cfg::Cfg<T>& v) {
  return v.String();
}

// Where the patch scripts come from: a custom script repository of the
// spec, else the local depot when the depot integration is on.
ObjectPtr scriptRepository(Kit& k, const Provider& ucp, const std::string& versionKey) {
  return k.upgradeRepo("IsCustomScriptRepoSet", {}, {ucp})
      ->When("yes", k.upgradeRepo("SetCustomScriptRepo", {}, {ucp}))
      ->When("no", k.fss("Enabled", {"KORVANE_PRELD_INTEGRATION"})
                       ->When("yes", k.upgradeRepo("GetDepot"),
                              k.upgradeRepo("DownloadManifest",
                                            {K(cfg::PvcFile), K(cfg::UpgRepoStageDir), K(cfg::UpgRepoDepot)}),
                              k.upgradeRepo("SetDepotScriptRepo", {versionKey})));
}

// The patch-script package: downloaded, or the manifest of a release of this
// service that is staged already.
ObjectPtr scriptPackage(Kit& k) {
  const std::string stage = K(cfg::UpgRepoStageDir), repo = K(cfg::UpgRepoRepository), pkg = K(cfg::PatchRunnerPackage);
  return k.op("IsOperatorStaged")
      ->When("no", k.upgradeRepo("DownloadManifest", {K(cfg::UpgRepoFileRPMManifest), stage, repo}),
             k.upgradeRepo("DownloadManifest", {K(cfg::UpgRepoFileManifest), stage, repo}),
             k.upgradeRepo("FindPackage", {pkg, stage}),
             k.upgradeRepo("DownloadFile", {pkg, K(cfg::PatchRunnerDir), repo}))
      ->When("yes", k.op("CopyManifestToStageDir", {stage}));
}

ObjectPtr when(const cfg::Cfg<cfg::Text>& v, ObjectPtr o) { return cfg::Value(v)->When("yes", std::move(o)); }

// The populate steps shared by "preCheck" and "populateSpec".
std::vector<ObjectPtr> populate(Kit& k, const Provider& ucp) {
  auto warning = [&ucp] { return upgrade::process::ConvertErrorTo("Warning", ucp); };
  return {
      when(cfg::AutopopulationPopulateDeploymentViaKR, k.autoPop("PopulateDeploymentViaKR", {}, {ucp})),
      when(cfg::AutopopulationPopulateDeploymentViaNODR, k.autoPop("PopulateDeploymentViaNODR", {}, {ucp})),
      when(cfg::AutopopulationPopulateTargetName, k.autoPop("PopulateTargetName", {}, {ucp})),
      when(cfg::AutopopulationPopulateTargetApplianceSize, k.autoPop("PopulateTargetApplianceSize", {}, {ucp})),
      when(cfg::AutopopulationPopulateThinDiskMode, k.autoPop("PopulateThinDiskMode", {}, {ucp})->With(warning())),
      when(cfg::AutopopulationPopulateCEIP, k.autoPop("PopulateCEIP", {}, {ucp})->With(warning())),
  };
}

void append(std::vector<ObjectPtr>& to, std::vector<ObjectPtr> more) {
  for (auto& o : more) to.push_back(std::move(o));
}

}  // namespace

void SetSteps(std::shared_ptr<StepMaker> steps, bool local) {
  std::lock_guard l(gStepsMu);
  gSteps = std::move(steps);
  gLocal = local;
}

std::shared_ptr<StepMaker> Steps() {
  std::lock_guard l(gStepsMu);
  if (!gSteps) gSteps = upgrade::process::NewStepRegistry();
  return gSteps;
}

Adapters CreateAdapters() {
  // The same implementations as the upgrade's; only the workflow adapter is
  // the controller's own.
  auto all = upgrade::process::CreateAdapters(nullptr);
  Adapters a;
  a.Workflow = std::make_shared<workflow::controller::Adapter>();
  a.AutoPopulation = all.AutoPopulation;
  a.FSS = all.FSS;
  a.NDC = all.NDC;
  a.ZOR = all.ZOR;
  a.Network = all.Network;
  a.Appliance = all.Appliance;
  a.PatchRunner = all.PatchRunner;
  a.UpgradeRepo = all.UpgradeRepo;
  a.KR = all.KR;
  a.VM = all.VM;
  a.Operator = all.Operator;
  a.Service = all.Service;
  all.Workflow = a.Workflow;
  a.All = std::move(all);
  return a;
}

std::vector<ObjectPtr> poolPreCheck(const Provider& ucp, const Adapters&, StepMaker& steps) {
  Kit k(steps);
  std::vector<ObjectPtr> withSpec = {
      k.vm("SetUpgradeSpec", {cfg::NetInterfaces.For("source").String()}, {ucp}),
      k.upgradeRepo("SetStageDir", {}, {ucp}),
      k.os("CreateDir", {K(cfg::UpgRepoStageDir), kDirMode}),
      scriptRepository(k, ucp, cfg::KrApplianceVersion.For("target").String()),
      k.patchRunner("SetUpgradeSpec", {}, {ucp}),
      k.ndc("ReloadCertificates"),
      k.kr("FindVirtualMachine", {"source"}),
      k.vm("SaveKorvaneNames", {}, {ucp}),
      k.autoPop("Init", {}, {ucp}),
  };
  append(withSpec, populate(k, ucp));
  append(withSpec, {
                       k.kr("GetVersion", {"source"}),
                       scriptPackage(k),
                       k.upgradeRepo("GetVersion", {K(cfg::UpgRepoStageDir)}),
                       k.upgradeRepo("Unzip", {K(cfg::PatchRunnerPackage), K(cfg::PatchRunnerDir)}),
                   });
  return {
      wf::Label("PHASE:Initialize"),
      k.zor("SetTargetVersion", {}, {ucp}),
      k.net("GetInterfaces", {"source"}),
      cfg::Value(cfg::ParamRequiresSpec)->When("yes", std::move(withSpec)),
      wf::End(),
      wf::Label("PHASE:Validate"),
      cfg::Value(cfg::ParamRequiresSpec)
          ->When("yes", k.patchRunner("Discovery", {}, {ucp, std::vector<std::string>{}})),
      wf::End(),
      wf::Label("PHASE:Cleanup"),
      cfg::Value(cfg::ParamRequiresSpec)
          ->When("yes", k.os("RemovePath", {K(cfg::PatchRunnerDir)})->With(wf::IgnoreError())),
      wf::End(),
  };
}

std::vector<ObjectPtr> poolReadiness(const Provider& ucp, const Adapters&, StepMaker& steps) {
  Kit k(steps);
  return {
      wf::Label("PHASE:Initialize"),
      k.kr("GetVersion", {"source"}),
      k.service("GetZELCVersion"),
      k.upgradeRepo("SetStageDir", {}, {ucp}),
      k.os("CreateDir", {K(cfg::UpgRepoStageDir), kDirMode}),
      scriptRepository(k, ucp, K(cfg::ServiceZELCVersion)),
      k.patchRunner("SetUpgradeSpec", {}, {ucp}),
      scriptPackage(k),
      k.upgradeRepo("GetVersion", {K(cfg::UpgRepoStageDir)}),
      k.upgradeRepo("Unzip", {K(cfg::PatchRunnerPackage), K(cfg::PatchRunnerDir)}),
      wf::End(),
      wf::Label("PHASE:Validate"),
      k.patchRunner("Discovery", {}, {ucp, std::vector<std::string>{"krha.target.placement.validation"}}),
      wf::End(),
      wf::Label("PHASE:Cleanup"),
      k.os("RemovePath", {K(cfg::PatchRunnerDir)})->With(wf::IgnoreError()),
      wf::End(),
  };
}

std::vector<ObjectPtr> poolPopulateSpec(const Provider& ucp, const Adapters&, StepMaker& steps) {
  Kit k(steps);
  auto notes = std::make_shared<internal::status::Notifications>(cfg::AutopopulationAutopopulateNotifications, ucp);
  std::vector<ObjectPtr> out = {
      wf::Label("PHASE:Initialize"),
      k.zor("SetTargetVersion", {}, {ucp}),
      k.net("GetInterfaces", {"source"}),
      k.vm("SetUpgradeSpec", {cfg::NetInterfaces.For("source").String()}, {ucp}),
      k.kr("GetVersion", {"source"}),
      k.zor("ClearNotifications", {K(cfg::AutopopulationAutopopulateNotifications)}, {notes}),
      k.autoPop("Init", {}, {ucp}),
      k.ndc("ReloadCertificates"),
      k.kr("FindVirtualMachine", {"source"}),
      k.vm("SaveKorvaneNames", {}, {ucp}),
  };
  append(out, populate(k, ucp));
  append(out, {
                  when(cfg::AutopopulationPopulateReservations, k.autoPop("PopulateReservations", {}, {notes, ucp})),
                  wf::End(),
                  wf::Label("PHASE:Cleanup"),
                  wf::End(),
              });
  return out;
}

Result<wf::Process> CreateProcess(const std::string& name, const Provider& ucp, const Adapters& adapters) {
  using Build = std::vector<ObjectPtr> (*)(const Provider&, const Adapters&, StepMaker&);
  static const std::map<std::string, std::pair<const char*, Build>> kinds = {
      {kPreCheck, {"ZOR:PreCheck", poolPreCheck}},
      {kReadiness, {"ZOR:Readiness", poolReadiness}},
      {kPopulateSpec, {"ZOR:PopulateSpec", poolPopulateSpec}},
  };
  auto it = kinds.find(name);
  if (it == kinds.end()) return wf::Process{};
  auto steps = Steps();
  bool local;
  {
    std::lock_guard l(gStepsMu);
    local = gLocal;
  }
  std::vector<ObjectPtr> objects;
  if (local) {
    // The same chain as the upgrade's pools: the upgrade-control steps
    // ("zor.SetTargetVersion", "zor.ClearNotifications") come from the
    // replication maker.
    if (auto s = upgrade::process::CheckAdapters(adapters.All); !s) return Fail(s.error());
    upgrade::process::ApplianceSteps appliance(adapters.All, *steps);
    upgrade::process::ReplicationSteps m(adapters.All, ucp, appliance);
    objects = it->second.second(ucp, adapters, m);
  } else {
    objects = it->second.second(ucp, adapters, *steps);
  }
  auto pool = wf::CreatePool(name, std::move(objects));
  if (!pool) return Fail(pool.error());
  wf::Process p;
  p.Name = it->second.first;
  p.Pools.push_back(std::move(*pool));
  return p;
}

}  // namespace zelc::zor::precheck::process

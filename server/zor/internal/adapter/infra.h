// The deployment and infrastructure adapters' implementations with the
// component operations they call, kept out of adapter.h so that only the
// adapters, their tests and the service's assembly see the components'
// headers. Each New... of adapter.h binds the components; tests bind
// recording stand-ins.
//
//   deploymentImpl d;
//   d.ops.verifyOvaSignature = [](const Context&, const std::string&) { return Ok(); };
//   auto step = d.VerifyOvaSignature(cfg::DeploymentFileLocalPath);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/component/deployment/deployspec.h"
#include "server/component/deployment/ova.h"
#include "server/component/patchrunner/patchrunner.h"
#include "server/util/appliance/version.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/zor/internal/adapter/adapter.h"

namespace zelc::zor::internal::adapter {

// The deployment component and the same-network precheck.
struct deploymentOps {
  using Params = zelc::upgrade::datamodels::UpgradeParameters;
  using Version = util::appliance::Version;
  using RepoFile = component::upgraderepo::config::File;
  std::function<component::deployment::DownloadParams(const Context&, const Params&)> createDownloadParams;
  std::function<Result<RepoFile>(const Context&, const std::string&)> getOvaPathInIso;
  std::function<Result<Version>(const Context&, const std::string&)> getOvaVersion;
  std::function<util::notifications::Wrapper(const Context&, const Version&, const Version&)> validateOvaVersion;
  std::function<Status(const Context&, const std::string&)> verifyOvaSignature;
  std::function<component::deployment::CreateDeploySpecResult(const Context&, const component::vm::config::Connection&,
                                                              const zelc::upgrade::datamodels::UpgradeContext&)>
      createDeploySpec;
  std::function<Result<component::vm::config::Deploy>(const Context&, const component::vm::config::Reference&,
                                                      component::vm::config::Deploy,
                                                      component::deployment::UpdateDeploySpecParams)>
      updateDeploySpec;
  // The precheck "migration_upgrade.precheck.same_network", forced, with
  // the runner's default concurrency: its notifications. The service host
  // sets it where the precheck runner exists; unset fails the step.
  std::function<Result<util::notifications::Wrapper>(const Context&, const zelc::upgrade::datamodels::ValidationParams&)>
      validateSameNetwork;
};
// The ops of the deployment component itself.
deploymentOps DeploymentComponentOps();

struct deploymentImpl : Deployment {
  deploymentOps ops;

  Step CreateDeploySpec(std::string peer, std::shared_ptr<status::Notifications> n, Provider ucp) const override;
  Step GetOvaVersion(Var<util::appliance::Version> version, Var<std::string> ovaPath) const override;
  Step SetCustomFileLocation(Provider ucp) const override;
  Step SetDeploymentDir(std::string dir) const override;
  Step SetOvaFromIso(Var<std::string> mountDir) const override;
  Step UpdateDeploySpec(std::string peer, Provider ucp) const override;
  Step UpdateOvaSpec(Provider ucp) const override;
  Step ValidateOvaVersion(std::shared_ptr<status::Notifications> n, Var<util::appliance::Version> ova,
                          Var<util::appliance::Version> repository) const override;
  Step ValidateSameNetwork(std::shared_ptr<status::Notifications> n, Provider ucp) const override;
  Step VerifyOvaSignature(Var<std::string> ovaPath) const override;
};

// The cluster HA component.
struct haOps {
  using Conn = component::vm::config::Connection;
  using Ref = component::vm::config::Reference;
  std::function<Status(const Context&, const Provider&, const Conn&, const Ref&)> addPreemptible;
  std::function<Status(const Context&, const Conn&, const Ref&)> removePreemptible;
  // Through a new switchover object each time; remove drops the pair's
  // record first.
  std::function<Status(const Context&, const Provider&, bool remove)> updateClusterConfig;
};
haOps HAComponentOps();
struct haImpl : HA {
  haOps ops;

  Step AddPreemptible(std::string peer, Provider ucp) const override;
  Step RemovePreemptible(std::string peer) const override;
  Step SetUpgradeSpec(Provider ucp) const override;
  Step UpdateClusterConfig(bool removePair, Provider ucp) const override;
};

// The network-product check and the wait's pace.
struct cadrixOps {
  std::function<Result<util::appliance::SemVer>(const Context&)> minimumVersion;
  std::function<util::notifications::Wrapper(const Context&, const util::appliance::SemVer&,
                                             const component::vm::config::Connection&)>
      validateUnsupported;
  // The allowed period; unset: the service configuration's
  // "cadrix-upgraded-timeout", 24 hours by default. Zero or less: none.
  std::function<std::chrono::nanoseconds(const Context&)> limit;
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
};
cadrixOps CADRIXComponentOps();
struct cadrixAdapter : CADRIX {
  cadrixOps ops;

  Step WaitForCADRIXUpgrade(std::shared_ptr<status::Notifications> n, Provider ucp) const override;
};

// The patch runner component and the precheck selection.
struct patchRunnerOps {
  using Answers = component::patchrunner::Answers;
  std::function<Result<std::map<std::string, bool>>(const Context&)> disabledPrecheckIDs;
  std::function<Result<component::patchrunner::Found>(const Context&, const std::string& dir, const Answers&,
                                                      const std::vector<std::string>& skip)>
      discovery;
  std::function<Status(const Context&, const std::string& phase, const std::string& dir, const Answers&)> run;
  // The scripts package of the running release.
  std::string scriptsPackage = "/var/lib/tarvik-zelc/operator/current/package-pool/patch-metadata-scripts.zip";
};
patchRunnerOps PatchRunnerComponentOps();
struct patchRunnerImpl : PatchRunner {
  patchRunnerOps ops;

  Step Discovery(Provider ucp, std::vector<std::string> skip) const override;
  Step Run(std::string phase, Provider ucp) const override;
  Step SetUpgradeSpec(Provider ucp) const override;
};
// The discovery record in the form the hooks write it.
std::string DiscoveryJSON(const component::patchrunner::Found& f);

// The managed-server component.
struct krOps {
  using Conn = component::vm::config::Connection;
  using Ref = component::vm::config::Reference;
  std::function<std::pair<util::appliance::Version, Status>(const Context&)> getVersion;
  // An empty reference when the server holds no VM of this appliance.
  std::function<Result<Ref>(const Context&, const Conn&)> findVirtualMachine;
  // The address with what the guest reported filled in; on failure an
  // error of the component's kinds "canceled", "timeout", "unreachable" or
  // another.
  std::function<std::pair<cfg::Address, Status>(const Context&, const Conn&, const Ref&, cfg::Address)>
      waitConfigured;
  std::function<Status(const Context&, const Conn&, const Ref&)> removeSensitiveConfig;
  std::function<Result<bool>(const Context&)> getYiq;
  std::function<Result<bool>(const Context&, const Conn&)> getHVFOLD;
  std::function<Result<std::string>(const Context&, const Provider&)> getKRHA;
  std::function<Result<std::string>(const Context&, const Conn&, const Ref&)> publicCertificate;
  std::function<Status(const Context&, bool)> setCeip;
};
krOps KRComponentOps();
struct krImpl : KR {
  krOps ops;

  Step CollectPublicCertificate() const override;
  Step FindVirtualMachine(std::string peer) const override;
  Step GetYiq() const override;
  Step GetHVFOLD(std::string peer) const override;
  Step GetKRHA(Provider ucp) const override;
  Step GetVersion(std::string peer) const override;
  Step RemoveSensitiveConfig(std::string peer) const override;
  Step SetCeip(Provider ucp) const override;
  Step WaitConfigured(std::string peer) const override;
};

// The upgrade repository component.
struct upgradeRepoOps {
  using File = component::upgraderepo::config::File;
  using Repository = component::upgraderepo::config::Repository;
  using Version = util::appliance::Version;
  using Fetch = std::function<std::pair<File, Status>(const Context&, const std::string& dir, const Repository&, File)>;
  std::function<Repository()> getDepot;
  // The depot's metadata directory of the server product.
  std::function<std::string(const Context&)> metaDir;
  std::function<std::pair<File, Status>(const Context&, const std::string& dir, const std::string& pattern,
                                        const Version&)>
      locateFile;
  Fetch downloadFile, downloadManifest;
  std::function<std::pair<File, Status>(const Context&, const std::string& dir, const std::string& name)> findPackage;
  std::function<std::pair<File, Status>(const Context&, File)> calculateChecksum;
  std::function<Result<Version>(const Context&, const std::string& dir)> getVersion;
  std::function<Status(const Context&, const std::string& zip, const std::string& dir)> unzip;
};
upgradeRepoOps UpgradeRepoComponentOps();
struct upgradeRepoImpl : UpgradeRepo {
  upgradeRepoOps ops;

  Step CalculateChecksum(Var<cfg::File> file) const override;
  Step DownloadFile(Var<cfg::File> file, Var<std::string> dir, Var<cfg::Repository> repo) const override;
  Step DownloadManifest(Var<cfg::File> file, Var<std::string> dir, Var<cfg::Repository> repo) const override;
  Step FindPackage(Var<cfg::File> file, Var<std::string> dir) const override;
  Step GetDepot() const override;
  Step GetVersion(Var<std::string> dir) const override;
  Step IsCustomScriptRepoSet(Provider ucp) const override;
  Step SetCustomScriptRepo(Provider ucp) const override;
  Step SetDepotFileLocation(Var<cfg::File> file, Var<cfg::Repository> repo, Var<std::string> dir,
                            Var<std::string> pattern, Var<util::appliance::Version> version) const override;
  Step SetDepotScriptRepo(Var<util::appliance::Version> version) const override;
  Step SetStageDir(Provider ucp) const override;
  Step Unzip(Var<cfg::File> file, Var<std::string> dir) const override;
};

// The repository records of the catalogue and the repository component's.
cfg::File ToCatalogue(const component::upgraderepo::config::File& f);
component::upgraderepo::config::File FromCatalogue(const cfg::File& f);
cfg::Repository ToCatalogue(const component::upgraderepo::config::Repository& r);
Result<component::upgraderepo::config::Repository> FromCatalogue(const cfg::Repository& r);

}  // namespace zelc::zor::internal::adapter

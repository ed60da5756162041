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

// The repository records of the catalogue and the repository component's.
cfg::File ToCatalogue(const component::upgraderepo::config::File& f);
component::upgraderepo::config::File FromCatalogue(const cfg::File& f);
cfg::Repository ToCatalogue(const component::upgraderepo::config::Repository& r);
Result<component::upgraderepo::config::Repository> FromCatalogue(const cfg::Repository& r);

}  // namespace zelc::zor::internal::adapter

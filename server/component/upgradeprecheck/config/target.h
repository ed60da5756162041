// The prechecks of the target's placement and container: container kind,
// host management, resources, size, name, storage cluster health, alarms
// and the staged target's health. Each takes its pooled session with
// CreateClient and gives it back on every way out.
//
//   auto p = config::makeTargetPrecheck("Alarms", id);   // none: not one of these
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kaltolib/find/find.h"
#include "kaltolib/object/common.h"
#include "server/component/deployment/config/config.h"
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/krlib/vm_client.h"
#include "server/upgrade/deployment/datacenter.h"
#include "server/upgrade/deployment/finder.h"
#include "server/upgrade/zor/client/client.h"

namespace zelc::component::upgradeprecheck::config {

using ClientResult = upgrade::zor::client::ClientResult;
using CreateClientFunc =
    std::function<ClientResult(const Context&, const std::optional<upgrade::datamodels::Connection>&)>;

// Gives a pooled session back when the scope ends, on every way out.
class SessionGuard {
 public:
  SessionGuard(const Context& ctx, util::kaltoclient::ClientPtr c) : ctx_(ctx), c_(std::move(c)) {}
  ~SessionGuard() {
    if (c_) util::kaltoclient::Release(ctx_, c_);
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  const Context& ctx_;
  util::kaltoclient::ClientPtr c_;
};

// The container is of the kind the spec names: "KorvaneHub" with a server
// inventory, else "DeriZuder"; applies before the stage.
class ContainerTypeValidator : public Precheck {
 public:
  CreateClientFunc createClient = upgrade::zor::client::CreateClient;
  static constexpr std::string_view TypeName() { return "ContainerTypeValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "spec.location.container_type"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeStage(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// A standalone host chosen as container should not be managed by a server;
// applies before the stage.
class TargetHostManagement : public Precheck {
 public:
  CreateClientFunc createClient = upgrade::zor::client::CreateClient;
  static constexpr std::string_view TypeName() { return "TargetHostManagement"; }
  std::string ID() const override { return std::string(kIDPrefix) + "standalone_host.managed_by_kr"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeStage(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The staged target's lifecycle service answers its controller query;
// applies once staged and until the switchover has completed.
class TargetHealthValidator : public Precheck {
 public:
  upgrade::zor::client::ZorUpgradeProtocolClientFactory zorUpgradeProtocolClientFactory =
      upgrade::zor::client::NewZorUpgradeProtocolClient;
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(1);
  static constexpr int kAttempts = 3;
  static constexpr std::string_view TypeName() { return "TargetHealthValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "target.health"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// No VM of the target's name in the placement's datacenter; applies before
// the target is deployed.
class TargetVMNameValidator : public Precheck {
 public:
  using FindByName = std::function<Result<std::optional<kalto::object::VirtualMachine>>(
      const Context&, const std::string&, kalto::find::Finder&)>;
  CreateClientFunc createClient = upgrade::zor::client::CreateClient;
  FindByName findByName;
  static constexpr std::string_view TypeName() { return "TargetVMNameValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "spec.deployment.vmname"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return !IsTargetDeployed(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

using SizingFunc = std::function<std::pair<deployment::config::VMResource, Wrapper>(
    const Context&, const upgrade::datamodels::UpgradeParameters&)>;

// The chosen size is one the target offers; applies before the stage.
class DeploymentSizeValidator : public Precheck {
 public:
  SizingFunc validateTargetVMResources;
  static constexpr std::string_view TypeName() { return "DeploymentSizeValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "spec.deployment.size"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeStage(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The placement has the processor, memory and disk the chosen size needs;
// applies before the target is deployed.
class ResourcesValidator : public Precheck {
 public:
  using ClientPtr = kalto::zyvo25::ClientPtr;
  using Data = deployment::config::TargetResourcesData;
  using Collect = std::function<std::pair<Data, Wrapper>(const Context&, const ClientPtr&, const Params&,
                                                         const deployment::config::VMResource&)>;
  CreateClientFunc createClient = upgrade::zor::client::CreateClient;
  SizingFunc getTargetVMResourcesWithValidation;
  Collect collectTargetResourcesData;
  std::function<Wrapper(const Context&, const ClientPtr&, const Data&)> validateDRSResources;
  std::function<Wrapper(const Context&, const Data&)> validateNonDRSResources;
  std::function<Wrapper(const Context&, const std::string&, const upgrade::datamodels::Location&, const ClientPtr&,
                        const Data&)>
      validateDatastore;
  static constexpr std::string_view TypeName() { return "ResourcesValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "spec.location"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The storage cluster behind a placement on the storage product's
// datastore is not red; applies before the stage to a server placement.
class QuallHealthValidator : public Precheck {
 public:
  CreateClientFunc createClient = upgrade::zor::client::CreateClient;
  static constexpr std::string_view TypeName() { return "QuallHealthValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "spec.location.quall_cluster_health"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override {
    return IsBeforeStage(params) && params.Location.KRDeployment.has_value();
  }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// No blocking alarm on the pool, cluster and hosts of the placement; other
// red alarms are warnings; applies before the target is deployed.
class Alarms : public Precheck {
 public:
  CreateClientFunc createClient = upgrade::zor::client::CreateClient;
  static constexpr std::string_view TypeName() { return "Alarms"; }
  std::string ID() const override { return std::string(kIDPrefix) + "alarms"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return !IsTargetDeployed(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The placement the user chose for the target, checked before the target
// is deployed: the container's version, the pool and datacenter, the named
// network, datastore, folder and pool, the host's state, the alarms and,
// while the stage is pending, the VM name. Not in the catalogue: the
// upgrade draft builds it and calls the operations below.
class DeploymentValidator : public Precheck {
 public:
  using Api = kalto::zyvo25::ClientPtr;
  using Finder = kalto::find::Finder;
  using Inventory = upgrade::datamodels::KorvaneInventory;
  std::shared_ptr<upgrade::deployment::ResourceDeploymentFinder> resourceFinder;
  std::function<Finder(const Api&, std::optional<bool>)> finderFactory;
  CreateClientFunc createClient = upgrade::zor::client::CreateClient;
  std::shared_ptr<upgrade::deployment::DatacenterInfo> datacenterGetter;
  std::shared_ptr<krlib::VMFinder> vmFinder;

  static constexpr std::string_view TypeName() { return "DeploymentValidator"; }
  std::string ID() const override { return "<dropped_precheck>"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return !IsTargetDeployed(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;

  struct Found {
    std::optional<Wrapper> Notifications;
    std::optional<Error> Err;
  };
  // None and a pool on success; a record means a wrong placement.
  std::pair<Found, std::optional<kalto::object::ResourcePool>> GetValidKrResourcePool(const Context& ctx, Finder& f,
                                                                                     const Inventory& inv) const;
  std::pair<Found, std::optional<kalto::object::Datacenter>> GetValidDatacenter(
      const Context& ctx, const Api& api, const kalto::object::ResourcePool& pool) const;
  Found ValidateDatastore(const Context& ctx, Finder& f, const Inventory& inv) const;
  Found ValidateVM(const Context& ctx, Finder& f, const upgrade::datamodels::ApplianceDeployment& d) const;
  Found ValidateContainerTargetVersion(const Context& ctx, const Api& api) const;
  std::pair<Wrapper, std::optional<Error>> validateImpl(const Context& ctx, const Params& params) const;
  Wrapper validateAlarms(const Context& ctx, Finder& f, const upgrade::datamodels::Location& loc,
                         const Api& api) const;
};

// The upgrade draft's placement validator, with the service's own parts.
std::shared_ptr<DeploymentValidator> NewDeploymentValidator();

// The placement's precheck of these types, built with the service's own
// functions; none for another type.
PrecheckPtr makeTargetPrecheck(std::string_view type);

}  // namespace zelc::component::upgradeprecheck::config

// The source appliance's state before an upgrade: its release may be
// upgraded to the target's, its VM is where the spec says, it is or is not
// in linked mode (and then its directory service is normal), the network
// product's extensions are recent enough, and its core services run.
//
//   YIQValidator v;   // the nodes client set, as the catalogue does
//   auto o = v.Validate(ctx, params);   // findings only, never an error
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kaltolib/object/common.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/quarn/sdk/korvane/topology/nodes.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/version.h"

namespace zelc::component::upgradeprecheck::config {

// The source release against the target release: order, change numbers,
// minimum source version and release dates. Applies before the switchover.
class SourceVersionValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "SourceVersionValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "source.version"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck, kDeclared, kReadinessCheck}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The appliance's VM on the source container the spec names (or on its
// own server), which keeping the VM's name and deleting the source need.
// Applies before the target is deployed.
class SourceContainerValidator : public Precheck {
 public:
  CreateClientFunc createClient = upgrade::zor::client::CreateClient;
  std::function<Result<std::optional<kalto::object::VirtualMachine>>(const Context&, const kalto::zyvo25::ClientPtr&)>
      findKorvaneVM;

  static constexpr std::string_view TypeName() { return "SourceContainerValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "spec.source_container"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return !IsTargetDeployed(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
  Wrapper validateImpl(const Context& ctx, const Params& params) const;
};

// Linked mode: a server with replication partners needs a backup of the
// whole group and its directory service in normal mode. Applies until the
// stage has completed; never returns an error.
class YIQValidator : public Precheck {
 public:
  std::function<Result<topology::NodesClientPtr>(const Context&)> nodesYiqClient;
  std::function<std::string()> pnid;
  // The state script and what runs it; the script and the folder of its
  // output file are named as the appliance names them (under the file root).
  std::string python = "/usr/bin/python";
  std::string stateScript = "/usr/lib/tarvik-zelc/scripts/mirvo_state_wrapper.py";
  std::string stateDir = "/tmp";
  // Largest state file read.
  static constexpr size_t kMaxStateBytes = 4096;

  static constexpr std::string_view TypeName() { return "YIQValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "yiq"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override {
    return {kCheck, kGeneralReadiness, kDeclared, kReadinessCheck};
  }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return !IsStaged(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;

  Wrapper validateImpl(const Context& ctx) const;
  Result<bool> isYiq(const Context& ctx, const std::string& node) const;
  // A wrapper when the state is not normal; an error when it cannot be read.
  std::pair<std::optional<Wrapper>, std::optional<Error>> checkMirvoState(const Context& ctx) const;
};
// The local server's topology through its API with the service's token.
Result<topology::NodesClientPtr> nodesYiqClient(const Context& ctx);

// Every registered extension of the network product at this build's major
// and minor version or later. Applies before the switchover.
class CADRIXValidator : public Precheck {
 public:
  // The local server's port and this build's version.
  std::function<serviceconfig::ServiceConfig()> serviceConfig = serviceconfig::Get;
  static constexpr std::string_view TypeName() { return "CADRIXValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "cadrix.unsupported"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck, kGeneralReadiness, kDeclared}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The appliance's core services run. Applies before the switchover.
class CoreServicesHealthValidator : public Precheck {
 public:
  std::vector<std::string> coreServices;
  std::function<Wrapper(const Context&, const std::vector<std::string>&)> validateHealth;

  static constexpr std::string_view TypeName() { return "CoreServicesHealthValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "service_health"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override {
    return {kCheck, kGeneralReadiness, kDeclared, kReadinessCheck};
  }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};
// In the order they are read.
const std::vector<std::string>& CoreServices();

}  // namespace zelc::component::upgradeprecheck::config

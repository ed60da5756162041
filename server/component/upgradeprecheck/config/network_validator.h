// The precheck of the target's port groups: every network that will carry a
// dynamically addressed interface of this appliance must accept MAC address
// changes and forged transmits, and must exist where the target is placed.
//
//   NetworkValidator v;   // the three functions set, as the catalogue does
//   auto o = v.Validate(ctx, params);   // never an error; findings as notifications
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kaltolib/object/common.h"
#include "server/component/network/config/interface.h"
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/krlib/vm_client.h"
#include "server/upgrade/deployment/datacenter.h"

namespace zelc::component::upgradeprecheck::config {

// Applies before the target is deployed. A distributed port group is
// judged by its own default port setting, a standard one by the security
// policy that the placement's host (or each operational host of its
// cluster or compute resource) computes for it.
class NetworkValidator : public Precheck {
 public:
  using Interfaces = std::vector<network::config::Interface>;
  std::shared_ptr<const upgrade::deployment::DatacenterInfo> datacenterGetter;
  krlib::VMClientFactory vmClientFactory;
  std::function<Result<Interfaces>(const Context&)> getInterfaces;

  static constexpr std::string_view TypeName() { return "NetworkValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "spec.location.mac_changes"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return !IsTargetDeployed(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

}  // namespace zelc::component::upgradeprecheck::config

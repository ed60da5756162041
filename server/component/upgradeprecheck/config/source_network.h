// The precheck of the source appliance's network, whose identity the target
// takes over: its NTP servers answer and agree with its clock, its DNS
// servers answer, its primary network identifier is one of its addresses
// (or resolves to one) and matches its host name, "eth0" exists, and all
// network adapters of its VM are of one model.
//
//   SourceNetworkValidator v;   // the functions set, as the catalogue does
//   auto o = v.Validate(ctx, params);   // an error only from a called check (a cancellation)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kaltolib/object/common.h"
#include "server/component/network/network.h"
#include "server/component/ntp/config/ntp.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/krlib/vm_client.h"

namespace zelc::component::upgradeprecheck::config {

// Applies before the switchover. A setting that cannot be read is one
// error and ends the check; an unreachable source container is a warning
// and skips the adapter comparison.
class SourceNetworkValidator : public Precheck {
 public:
  using Interfaces = std::vector<network::config::Interface>;
  std::function<Result<ntp::config::NTP>(const Context&)> getNTP;
  std::function<Result<network::DNSConfig>(const Context&, const Interfaces&)> getDNS;
  std::function<Result<Interfaces>(const Context&)> getInterfaces;
  std::function<Result<network::HostNameConfig>(const Context&)> getHostName;
  std::function<Result<std::optional<Wrapper>>(const Context&, const network::config::DNS&, const std::string&)>
      validateDNS;
  std::function<Result<std::optional<Wrapper>>(const Context&, const ntp::config::NTP&)> validateNTP;
  std::function<std::pair<Wrapper, Status>(const Context&, const std::string&, const std::vector<std::string>&,
                                           const network::config::Interface&)>
      validatePNID;
  // The source container's session, the appliance's own VM in it and its
  // adapters.
  CreateClientFunc createClient = upgrade::zor::client::CreateClient;
  std::function<Result<std::optional<kalto::object::VirtualMachine>>(const Context&, const kalto::zyvo25::ClientPtr&)>
      findKorvaneVM;
  krlib::VMClientFactory vmClientFactory;
  std::function<std::string()> pnid;

  static constexpr std::string_view TypeName() { return "SourceNetworkValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "source.network"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;

  // The gathered settings that validate checks.
  struct Settings {
    network::DNSConfig DNS;
    Interfaces Interfaces_;
    network::HostNameConfig HostName;
    std::string PNID;
  };
  Outcome validateImpl(const Context& ctx, const Params& params) const;
  Outcome validate(const Context& ctx, const ntp::config::NTP& ntp,
                   const std::optional<upgrade::datamodels::Connection>& sourceContainer, const Settings& s) const;
  Outcome checkEthernetCardsCompatibility(const Context& ctx, const Interfaces& list,
                                          const std::optional<upgrade::datamodels::Connection>& sourceContainer) const;
};

}  // namespace zelc::component::upgradeprecheck::config

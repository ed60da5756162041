// The validators the catalogue builds. Those whose checks exist in the
// service call them through function fields (replaceable as a whole); the
// others are stand-ins that answer their identifier and perspectives and
// never apply, so that selection, the stored selection and the runner
// treat every precheck of the catalogue alike.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/component/network/config/interface.h"
#include "server/component/upgradeprecheck/config/config.h"

namespace zelc::component::upgradeprecheck::config {

inline constexpr std::string_view kIDPrefix = "migration_upgrade.precheck.";

// A precheck whose validator is not in this service.
class StandIn : public Precheck {
 public:
  StandIn(std::string id, std::string name, std::vector<Perspective> perspectives)
      : id_(std::move(id)), name_(std::move(name)), perspectives_(std::move(perspectives)) {}
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<Perspective> Perspectives() const override { return perspectives_; }
  // Not applicable, with a warning in the log.
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;

 private:
  std::string id_, name_;
  std::vector<Perspective> perspectives_;
};

// A check of the running appliance that needs nothing of the request.
class ApplianceCheck : public Precheck {
 public:
  using Check = std::function<Wrapper(const Context&)>;
  ApplianceCheck(std::string id, std::string name, std::vector<Perspective> perspectives, Check check)
      : id_(std::move(id)), name_(std::move(name)), perspectives_(std::move(perspectives)), check_(std::move(check)) {}
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<Perspective> Perspectives() const override { return perspectives_; }
  Result<bool> IsApplicable(const Context&, const Params&) override { return true; }
  Outcome Validate(const Context& ctx, const Params&) override { return {check_(ctx), std::nullopt}; }

 private:
  std::string id_, name_;
  std::vector<Perspective> perspectives_;
  Check check_;
};

// The root password given for the target appliance against the appliance's
// password rules; applies when one is given.
class TargetPasswordValidator : public Precheck {
 public:
  std::function<std::pair<Wrapper, Status>(const Context&, std::string_view)> validatePassword;

  std::string ID() const override { return std::string(kIDPrefix) + "spec.deployment.password"; }
  std::string Name() const override { return "TargetPasswordValidator"; }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The static network settings of the target: address and family, DNS
// server count, the address free, and its reverse name; applies to a
// static configuration. Stops at the first step that found an error.
class TargetStaticNetworkValidator : public Precheck {
 public:
  using Interfaces = std::vector<network::config::Interface>;
  std::function<Result<Interfaces>(const Context&)> getInterfaces;
  std::function<std::pair<Wrapper, Status>(const Context&, const std::string&, const std::string&,
                                           const std::vector<std::string>&)>
      validateTargetHostname;
  std::function<std::pair<std::optional<Wrapper>, std::optional<Error>>(const Context&, const network::config::IP&,
                                                                        const Interfaces&)>
      validateIPAvailability;
  std::function<Wrapper(const Context&, std::string_view, std::string_view)> validateIPAddress;
  std::function<Wrapper(const Context&, const std::vector<std::string>&)> validateDNSCount;

  std::string ID() const override { return std::string(kIDPrefix) + "spec.deployment.network.static"; }
  std::string Name() const override { return "TargetStaticNetworkValidator"; }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;
};

}  // namespace zelc::component::upgradeprecheck::config

// The validators the catalogue builds. Those whose checks exist in the
// service call them through function fields (replaceable as a whole); the
// others are stand-ins that answer their identifier and perspectives and
// never apply, so that selection, the stored selection and the runner
// treat every precheck of the catalogue alike.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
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

// Applicability by the upgrade's progress: while the stage, or the
// switchover, has not started.
bool BeforeStage(const Params& params);
bool BeforeSwitchover(const Params& params);

// A check of the running appliance that needs nothing of the request.
class ApplianceCheck : public Precheck {
 public:
  using Check = std::function<Wrapper(const Context&)>;
  using Applies = bool (*)(const Params&);
  ApplianceCheck(std::string id, std::string name, std::vector<Perspective> perspectives, Applies applies, Check check)
      : id_(std::move(id)),
        name_(std::move(name)),
        perspectives_(std::move(perspectives)),
        applies_(applies),
        check_(std::move(check)) {}
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<Perspective> Perspectives() const override { return perspectives_; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return applies_(params); }
  Outcome Validate(const Context& ctx, const Params&) override { return {check_(ctx), std::nullopt}; }

 private:
  std::string id_, name_;
  std::vector<Perspective> perspectives_;
  Applies applies_;
  Check check_;
};

// No in-place update of the appliance may be running; applies before the
// stage. An update state that cannot be read is a warning only.
class RunningUpgrade : public Precheck {
 public:
  std::function<std::pair<bool, std::optional<Error>>(const Context&)> isInPlaceUpgradeRunning;

  std::string ID() const override { return std::string(kIDPrefix) + "inplace_upgrade.running"; }
  std::string Name() const override { return "RunningUpgrade"; }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return BeforeStage(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// A recent successful file-based backup of the appliance; applies before the
// switchover. Linked servers are skipped (their whole group needs a
// backup, which the linked-mode precheck says); a list that cannot be read
// is an error.
class BackupValidator : public Precheck {
 public:
  using Jobs = std::map<std::string, std::optional<std::chrono::system_clock::time_point>>;  // id -> end of a SUCCEEDED job
  std::function<Result<bool>(const Context&)> getYiq;
  std::function<Result<Jobs>(const Context&)> listSucceededBackups;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  std::string ID() const override { return std::string(kIDPrefix) + "backup_present"; }
  std::string Name() const override { return "BackupValidator"; }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return BeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
  // Whether a job's age is above lower (when given) and at most upper (when
  // given).
  bool checkForBackupInTimePeriod(const Context& ctx, const Jobs& jobs, std::optional<std::chrono::nanoseconds> lower,
                                  std::optional<std::chrono::nanoseconds> upper) const;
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

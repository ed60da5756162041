// The validators the catalogue builds, each in a file of its own; they
// call their checks through function fields (replaceable as a whole).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/component/kr/facts.h"
#include "server/component/network/config/interface.h"
#include "server/component/upgradeprecheck/config/precheck.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/util/appliance/version.h"

namespace zelc::component::upgradeprecheck::config {

inline constexpr std::string_view kIDPrefix = "migration_upgrade.precheck.";

// Applicability by the upgrade's progress, from the parameters alone.
bool IsTargetDeployed(const Params& params);
bool IsBeforeStage(const Params& params);       // the stage reads PENDING
bool IsBeforeSwitchover(const Params& params);  // the switchover reads PENDING
bool IsStaged(const Params& params);            // the stage SUCCEEDED or FAILED
bool IsOnTarget(const Params& params);          // the switchover SUCCEEDED or FAILED

// The display name of a validator type in log lines and sub-operation IDs.
inline std::string DisplayName(std::string_view typeName) { return "*validator." + std::string(typeName); }

// The texts that parse as IP addresses, in their order, in canonical form.
std::vector<std::string> toIPs(const std::vector<std::string>& texts);

// Runs a validation; an exception from an injected function becomes an
// error notification instead of leaving the precheck.
Outcome Guarded(const Context& ctx, std::string_view name, const std::function<Outcome()>& body);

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
  std::string Name() const override { return DisplayName(name_); }
  std::vector<Perspective> Perspectives() const override { return perspectives_; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return applies_(params); }
  Outcome Validate(const Context& ctx, const Params&) override {
    return Guarded(ctx, name_, [&]() -> Outcome { return {check_(ctx), std::nullopt}; });
  }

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
  static constexpr std::string_view TypeName() { return "RunningUpgrade"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeStage(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// A recent successful file-based backup of the appliance; applies before the
// switchover. Linked servers are skipped (their whole group needs a
// backup, which the linked-mode precheck says), and a server whose mode is
// unknown gets a warning that nothing was checked; a list that cannot be
// read is an error.
class BackupValidator : public Precheck {
 public:
  // The ages when "backup-age-warning" or "backup-age-error" is not set.
  static constexpr std::chrono::hours kDefaultAgeWarning{24};
  static constexpr std::chrono::hours kDefaultAgeError{24 * 7};
  using Jobs = std::map<std::string, std::optional<std::chrono::system_clock::time_point>>;  // id -> end of a SUCCEEDED job
  std::function<Result<bool>(const Context&)> getYiq;
  std::function<Result<Jobs>(const Context&)> listSucceededBackups;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  std::string ID() const override { return std::string(kIDPrefix) + "backup_present"; }
  static constexpr std::string_view TypeName() { return "BackupValidator"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
  // Whether a job's age is above lower (when given) and at most upper (when
  // given).
  bool checkForBackupInTimePeriod(const Context& ctx, const Jobs& jobs, std::optional<std::chrono::nanoseconds> lower,
                                  std::optional<std::chrono::nanoseconds> upper) const;
};

// The root password given for the target appliance against the appliance's
// password rules; applies before the target is deployed.
class TargetPasswordValidator : public Precheck {
 public:
  std::function<std::pair<Wrapper, Status>(const Context&, std::string_view)> validatePassword;

  std::string ID() const override { return std::string(kIDPrefix) + "spec.deployment.password"; }
  static constexpr std::string_view TypeName() { return "TargetPasswordValidator"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The static temporary network of the target: address and family, DNS
// server count, the address free, and its reverse name; applies before the
// target is deployed. An address that does not parse is reported and ends
// the check; an error of the availability or name step is returned.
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
  static constexpr std::string_view TypeName() { return "TargetStaticNetworkValidator"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// Every server certificate of the spec with verification on must be one
// PEM X.509 certificate; applies before the target is deployed.
class CertificateValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "CertificateValidator"; }
  // Longest certificate text quoted in a notification.
  static constexpr size_t kMaxQuoted = 4096;
  std::string ID() const override { return std::string(kIDPrefix) + "spec.certificates"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;
  Wrapper validateCertificate(const Context& ctx, const std::string& text) const;
};

// The temporary address of the target must lie in a network of the
// source's "eth0"; applies before the switchover.
class SameNetworkValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "SameNetworkValidator"; }
  using Interfaces = std::vector<network::config::Interface>;
  std::function<Result<Interfaces>(const Context&)> getInterfaces;
  std::string ID() const override { return std::string(kIDPrefix) + "same_network"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// This service is the version the spec and the scripts' RPM manifest name;
// applies until the switchover has completed.
class ZELCVersionValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "ZELCVersionValidator"; }
  using Manifest = upgraderepo::config::RPMManifest;
  using Version = util::appliance::Version;
  std::function<Result<Manifest>(const std::string&)> getRPMManifest;
  std::function<Version(const Context&)> getZELCVersion;
  std::function<Wrapper(const Context&, const Manifest&, const Version&)> validateZELCVersion;
  std::function<Wrapper(const Context&, std::string_view, const Version&)> validateZelcVersionWithSpecVersion;
  std::string ID() const override { return std::string(kIDPrefix) + "upgrader.version"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck, kDeclared, kReadinessCheck}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// A direct source connection of the cancellation policy excludes shutting
// the source down during the upgrade; applies to a spec with a policy,
// before the switchover.
class CancellationPolicyValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "CancellationPolicyValidator"; }
  std::function<Result<std::vector<network::config::Interface>>(const Context&)> getInterfaces;  // not called
  std::string ID() const override { return std::string(kIDPrefix) + "spec.cancellation_policy"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override {
    return params.CancellationPolicy.has_value() && IsBeforeSwitchover(params);
  }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The shutdown policy against the cancellation policy's source connection
// and the deletion of the source; applies before the switchover.
class SourceShutdownPolicyValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "SourceShutdownPolicyValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "spec.shutdown_policy"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The appliance's deferred history import must not be in progress; applies
// until the stage has completed.
class DeferImportValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "DeferImportValidator"; }
  std::function<Result<kr::DeferImportState>(const Context&)> getDeferImportStatus;
  std::string ID() const override { return std::string(kIDPrefix) + "defer_import"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override {
    return {kCheck, kGeneralReadiness, kDeclared, kReadinessCheck};
  }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return !IsStaged(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// The answers must pass the staged scripts' own "validate" phase; applies
// before the switchover.
class AnswersValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "AnswersValidator"; }
  std::string ID() const override { return std::string(kIDPrefix) + "answers"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck, kReadinessCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

}  // namespace zelc::component::upgradeprecheck::config

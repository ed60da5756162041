// The source appliance's prechecks that read its own state: the server
// database's inventory, the root account, unexpected packages, SSH and
// network file systems. Programs and files are fields, so that tests point
// them at their own; the catalogue builds them with the appliance's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/component/appliance/config/filesystem.h"
#include "server/component/service/config/service.h"
#include "server/component/upgradeprecheck/config/precheck.h"
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/util/appliance/version.h"

namespace zelc::component::upgradeprecheck::config {

// What the server database holds that the target release refuses: hosts,
// host profiles and switches below their minimums, mirroring sessions and
// uplink groups of unsupported settings, clusters over the limits and
// mirror VLANs used by port groups. Every finding is an error; it never
// returns an error.
class KRDBValidator : public Precheck {
 public:
  using Rows = std::vector<std::vector<std::string>>;
  static constexpr std::string_view TypeName() { return "KRDBValidator"; }
  static constexpr std::string_view kConstantsFile = "yult_constants.yaml";
  // Largest constants file read.
  static constexpr size_t kMaxConstantsBytes = 64 * 1024;

  std::string psql = "/usr/bin/psql";
  std::function<Result<util::appliance::SemVer>(const Context&)> getMinHostVersion;
  // Each query's own bound, beside the request's.
  std::chrono::nanoseconds queryTimeout = std::chrono::minutes(5);
  // The most output a query may give; past it the query fails.
  size_t maxQueryOutput = size_t{16} << 20;

  std::string ID() const override { return std::string(kIDPrefix) + "database.inventory"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck, kDeclared, kReadinessCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;

  struct Limits {
    int64_t HostLimit = 0;
    int64_t DatastoreLimit = 0;
  };
  // A sub-check's findings and the error it returns.
  using Found = std::pair<Wrapper, std::optional<Error>>;

  Wrapper validateImpl(const Context& ctx) const;
  Result<Limits> readYULTConstants(const Context& ctx) const;
  Result<Rows> executeSQLQuery(const Context& ctx, const std::string& query) const;
  static Result<Rows> parseQueryResult(const Context& ctx, std::string_view text);
  Found validateNODRVersions(const Context& ctx, const util::appliance::SemVer& min) const;
  Found validateHostProfileVersions(const Context& ctx, const util::appliance::SemVer& min) const;
  Found validateDVSVersion(const Context& ctx, const util::appliance::SemVer& min) const;
  Found validatePortMirroringSessions(const Context& ctx) const;
  Found validateUplinkIpfix(const Context& ctx) const;
  Result<std::vector<std::string>> getClustersOverTheLimit(const Context& ctx, std::string_view head,
                                                           int64_t limit) const;
  Found validateClusterHostLimit(const Context& ctx, int64_t limit) const;
  Found validateClusterDatastoreLimit(const Context& ctx, int64_t limit) const;
  Found validateMirrorVlanConflict(const Context& ctx) const;
};

// The root account: its password expired or about to, the account expired,
// or locked after failed logins. Each unreadable input is a notification
// or a log line; it never returns an error.
class RootPasswordValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "RootPasswordValidator"; }
  std::function<std::chrono::system_clock::time_point()> currentTime = [] {
    return std::chrono::system_clock::now();
  };
  std::string chage = "/usr/bin/chage";
  std::string faillock = "/usr/sbin/faillock";
  std::string pamTally2 = "/usr/sbin/pam_tally2";
  // Fixed paths, under the file root.
  std::string faillockConf = "/etc/security/faillock.conf";
  std::string systemAuth = "/etc/pam.d/system-auth";
  // Largest PAM configuration read.
  static constexpr size_t kMaxConfBytes = 1024 * 1024;

  std::string ID() const override { return std::string(kIDPrefix) + "source.root_account"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck, kGeneralReadiness, kReadinessCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;

  Wrapper validatePasswordExpiration(const Context& ctx) const;
  Wrapper validateAccountExpiration(const Context& ctx) const;
  Wrapper validateLocked(const Context& ctx) const;
  Result<std::string> getValueFromChageOutput(const Context& ctx, std::string_view field) const;
  bool supportsFaillock() const;
  Result<int64_t> getDenyLimit(bool faillock) const;
  Result<int64_t> getRootDeny(const Context& ctx, bool faillock) const;
};

// A chage date ("Mar 05, 2025") as midnight UTC; a one-digit day is none.
std::optional<std::chrono::system_clock::time_point> ParseChageDate(std::string_view text);

// Installed packages in neither the allowed nor the ignore list of this
// release, as one warning; applies to sources of 8.0.0 and later before
// the stage.
class ThirdPartyProductsValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "ThirdPartyProductsValidator"; }
  // Largest list file read.
  static constexpr size_t kMaxListBytes = 16 * 1024 * 1024;
  std::string allowedPackagesJSONFile;
  std::string ignoredPackagesJSONFile;
  std::string rpm = "/usr/bin/rpm";
  std::function<Result<util::appliance::Version>(const Context&)> getVersion;

  std::string ID() const override { return std::string(kIDPrefix) + "source.unknown_packages"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck, kDeclared}; }
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;

  Result<std::vector<std::string>> getInstalledRPMs(const Context& ctx) const;
  static std::vector<std::string> filterUnknownRPMs(const std::vector<std::string>& installed,
                                                    const std::vector<std::string>& expected);
};
// The two lists of the current operator directory.
std::shared_ptr<ThirdPartyProductsValidator> NewThirdPartyProductsValidator();
// A list file: one JSON array of strings (null: empty), what follows the
// first value ignored.
Result<std::vector<std::string>> ReadPackageList(const std::string& path);

// Tells, for information, when "sshd" is deactivated or stopped.
class SSHValidator : public Precheck {
 public:
  static constexpr std::string_view TypeName() { return "SSHValidator"; }
  std::function<Result<service::config::Service>(const Context&, const std::string&)> getService;

  std::string ID() const override { return std::string(kIDPrefix) + "ssh"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override {
    return {kCheck, kGeneralReadiness, kDeclared, kReadinessCheck};
  }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

// One warning per mounted network file system (nfs, nfs4).
class SourceFileSystemValidator : public Precheck {
 public:
  using FileSystems = std::vector<appliance::config::FileSystem>;
  static constexpr std::string_view TypeName() { return "SourceFileSystemValidator"; }
  std::function<Result<FileSystems>(const Context&, const std::string&, const std::vector<std::string>&)>
      getFileSystems;

  std::string ID() const override { return std::string(kIDPrefix) + "source.file_system"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override {
    return {kCheck, kGeneralReadiness, kDeclared, kReadinessCheck};
  }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return IsBeforeSwitchover(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;
};

}  // namespace zelc::component::upgradeprecheck::config

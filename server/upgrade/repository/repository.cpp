/*
 * Keeps the settings of the upgrade repository in one YAML policy file and decides which
 * repository applies. Setting them runs through address check, local path check, certificate
 * parsing and a trial by the ValidateRepository hook, and the file is written only after all of
 * these pass. Reading and deleting treat a missing file as nothing configured, not as an error.
 * The manager caches nothing and takes no lock, so each call works on the file as it finds it.
 * GetDefaultRepo builds on the read and falls back to a feature switch when nothing is stored.
 */
#include "server/upgrade/repository/repository.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>

#include "quarnrt/bindings/uri.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/logger/logger.h"
#include "server/upgrade/datamodels/repository_yaml.h"
#include "server/util/certificates/certificates.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::repository {

// Has to be assigned before Set can succeed: while it is empty, Set refuses settings with the
// download failure.
RepositoryCheck ValidateRepository;

namespace {

namespace upgraderepo = component::upgraderepo;

using datamodels::RepositorySettings;

// Pairs the id of an error with the id of its resolution, as the definitions below do. Failures to
// read, write or delete the file share the general resolution.
constexpr util::message::Definition kNotReadable{"korvane.deployment.migration_upgrade.repository.not_readable_error",
                                                 "korvane.deployment.migration_upgrade.general_resolution"};
constexpr util::message::Definition kNotPersisted{
    "korvane.deployment.migration_upgrade.repository.not_persisted_error",
    "korvane.deployment.migration_upgrade.general_resolution"};
constexpr util::message::Definition kUnableToDelete{
    "korvane.deployment.migration_upgrade.repository.unable_to_delete_error",
    "korvane.deployment.migration_upgrade.general_resolution"};
constexpr util::message::Definition kNotSet{"korvane.deployment.migration_upgrade.repository.not_set_error",
                                            "korvane.deployment.migration_upgrade.repository.not_set_resolution"};
// Covers a trial that failed as well as a hook that was not assigned.
constexpr util::message::Definition kDownloadFail{"korvane.deployment.migration_upgrade.repository.download_fail_error",
                                                  "korvane.deployment.migration_upgrade.repository.download_fail_resolution"};
constexpr util::message::Definition kCertificateParse{
    "korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.error",
    "korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.resolution"};
constexpr util::message::Definition kInvalidURI{
    "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_error",
    "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_resolution"};
constexpr std::string_view kPreld = "KORVANE_PRELD_INTEGRATION";

// A "file" or plain-path repository is copied from as root: its path must
// lie below the appliance's storage folder and climb nowhere.
Status ConfineLocal(const Context& ctx, const std::string& url) {
  auto u = quarn::bindings::Uri::Parse(url);
  if (!u) return Ok();  // the address check has refused it already
  std::string scheme = u->Scheme();
  // Makes FILE and file the same scheme. The cast to unsigned char is needed because tolower is
  // undefined for negative char values.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only local paths are confined; an address with another scheme passes through.
  if (!scheme.empty() && scheme != "file") return Ok();
  const std::string path = u->Path();
  bool climbs = false;
  // Looks at whole path components, so /a/../b is caught while a name like ..b is not. The last
  // component ends at the end of the path, which puts at one past the size and stops the loop.
  for (size_t at = 0; at <= path.size();) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    climbs = climbs || path.substr(at, next - at) == "..";
    at = next + 1;
  }
  // The trailing slash keeps a sibling folder whose name merely begins with the root's name from
  // matching. The size check below also refuses the root itself.
  const std::string root = std::string(kLocalRepositoryRoot) + "/";
  if (!climbs && path.starts_with(root) && path.size() > root.size()) return Ok();
  logger::WithCtxOpID(ctx).Errorf("Repository URI '{}' names a local path outside {}", logger::Truncated(upgraderepo::RedactURL(url)),
                                  root);
  return Fail(kInvalidURI.MsgArgs(url).InvalidArgumentErr());
}

// The parsed certificate in DER form, none for an empty text.
Result<std::optional<std::string>> getCertificate(const Context& ctx, const std::string& pem) {
  // No certificate is a valid setting and gives an empty optional, distinct from the error for a
  // text that does not parse.
  if (pem.empty()) return std::optional<std::string>();
  auto cert = util::certificates::Parse(pem);
  if (!cert) {
    logger::WithCtxOpID(ctx).Errorf("Failed to parse certificate: {}", logger::TruncatedError(cert.error().Text()));
    return Fail(kCertificateParse.MsgArgs(pem).Err());
  }
  return std::optional<std::string>(util::certificates::EncodeDER(cert->get()));
}

// Only a path that does not exist counts as missing. With any other stat error, such as denied
// permission, this is false, so the caller goes on and the read or removal reports the problem.
bool Missing(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

class manager final : public Manager {
 public:
  explicit manager(std::string policyFile) : policyFile_(std::move(policyFile)) {}

  // Three outcomes: an empty optional when there is no file, the settings, or a not readable
  // error. The cause of that error goes to the log, not to the caller.
  Result<std::optional<RepositorySettings>> Get(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    if (Missing(policyFile_)) {
      log.Info("No upgrade repository is configured on the system");
      return std::optional<RepositorySettings>();
    }
    RepositorySettings r;
    YAML::Node n;
    Status s = util::file::ReadYAML(policyFile_, &n);
    if (s) {
      // yaml-cpp reports values of the wrong type by throwing, while decode can also return false.
      // Both become a failed status here, so one branch below handles them along with read errors.
      try {
        if (!YAML::convert<RepositorySettings>::decode(n, r)) s = Fail("yaml: settings are not a mapping");
      } catch (const std::exception& e) {
        s = Fail(std::string("yaml: ") + e.what());
      }
    }
    if (!s) {
      log.Errorf("Unable to retrieve the configuration details. Error:{}", logger::TruncatedError(s.error().Text()));
      return Fail(kNotReadable.Err());
    }
    log.Infof("Successfully retrieved the configuration details. URL: {} and Username: {}",
              logger::Truncated(upgraderepo::RedactURL(r.URL)), logger::Truncated(r.Username));
    return std::optional<RepositorySettings>(std::move(r));
  }

  Status Set(const Context& ctx, RepositorySettings settings) override {
    auto log = logger::WithCtxOpID(ctx);
    const std::string shown = upgraderepo::RedactURL(settings.URL);
    if (auto s = upgraderepo::ValidateRepositoryURI(ctx, settings.URL); !s) return s;
    // Must follow the address check, since ConfineLocal lets an address that it can't parse pass.
    if (auto s = ConfineLocal(ctx, settings.URL); !s) return s;
    auto cert = getCertificate(ctx, settings.Certificate);
    if (!cert) return Fail(cert.error());
    // The trial uses the settings as they would be stored, with two conversions: SSLVerify is
    // inverted into InsecureSkipVerify, and the certificate is in DER form. The file keeps the
    // certificate as it was given.
    upgraderepo::Repository trial{.URL = settings.URL,
                                  .Username = settings.Username,
                                  .Password = settings.Password,
                                  .InsecureSkipVerify = !settings.SSLVerify,
                                  .Certificate = *cert};
    // A missing hook counts as a failed check, so nothing is stored without a trial.
    Status checked = ValidateRepository ? ValidateRepository(ctx, trial) : Fail("no repository check is configured");
    if (!checked) {
      // The error text may quote the repository address, so it goes through the same redaction as
      // an address before it is logged.
      log.Errorf("Set Repo failed with :{}", logger::Truncated(upgraderepo::RedactURL(checked.error().Text())));
      return Fail(kDownloadFail.MsgArgs(settings.URL).Err());
    }
    Status s = Ok();
    // Encoding may throw, so it sits inside the try and ends in the same not persisted error as a
    // failed write.
    try {
      s = util::file::WriteYAML(policyFile_, YAML::convert<RepositorySettings>::encode(settings), 0644);
    } catch (const std::exception& e) {
      s = Fail(std::string("yaml: ") + e.what());
    }
    if (!s) {
      log.Errorf("Error while persisting the repository settings {}", logger::TruncatedError(s.error().Text()));
      return Fail(kNotPersisted.Err());
    }
    log.Infof("Successfully configured repository information. URL: {} and Username: {}",
              logger::Truncated(shown), logger::Truncated(settings.Username));
    return Ok();
  }

  Status Delete(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    // Deleting when nothing is configured succeeds, so the call can be repeated.
    if (Missing(policyFile_)) {
      log.Infof("[{}] does not exist, nothing to delete", logger::Truncated(policyFile_));
      return Ok();
    }
    if (auto r = util::file::Remove(policyFile_); !r) {
      log.Errorf("Unable to delete the repository configuration: {}", logger::TruncatedError(r.error().Text()));
      return Fail(kUnableToDelete.Err());
    }
    log.Info("Successfully deleted the repository configuration");
    return Ok();
  }

 private:
  std::string policyFile_;
};

}  // namespace

// Does not touch the file, so a manager can be made before any repository is configured.
ManagerPtr NewManager(std::string policyFile) { return std::make_shared<manager>(std::move(policyFile)); }

// Returns the stored settings if there are some. Otherwise an empty optional means that the switch
// is on and PRELD is assumed, and with the switch off the caller gets the not set error.
Result<std::optional<RepositorySettings>> GetDefaultRepo(const Context& ctx, Manager& m) {
  auto log = logger::WithCtxOpID(ctx);
  auto stored = m.Get(ctx);
  // A file that exists but can't be read ends here with its error and does not fall through to the
  // switch.
  if (!stored) return stored;
  // The test above asks whether the read worked; this one asks whether it found settings.
  if (*stored) {
    log.Info("Using Repository set settings");
    return stored;
  }
  auto on = util::fss::Enabled(ctx, std::string(kPreld));
  // A failed lookup of the switch counts as off and leads to the not set error below.
  if (on && *on) {
    log.Info("No custom repository is set.. Assuming PRELD");
    return std::optional<RepositorySettings>();
  }
  log.Error("No repository is set");
  return Fail(kNotSet.Err());
}

}  // namespace zelc::upgrade::repository

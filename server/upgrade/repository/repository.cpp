#include "server/upgrade/repository/repository.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>

#include "server/logger/logger.h"
#include "server/util/crypto/sensitive_yaml.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::repository {

namespace {

using datamodels::RepositorySettings;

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
constexpr std::string_view kPreld = "KORVANE_PRELD_INTEGRATION";

bool Missing(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string Str(const YAML::Node& n, const char* key) {
  auto v = n[key];
  return v && !v.IsNull() ? v.as<std::string>() : std::string();
}

class manager final : public Manager {
 public:
  explicit manager(std::string policyFile) : policyFile_(std::move(policyFile)) {}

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
      try {
        if (!n.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "settings are not a mapping");
        r.URL = Str(n, "url");
        r.Username = Str(n, "username");
        if (auto p = n["password"]; p && !p.IsNull()) r.Password = p.as<util::crypto::Sensitive>();
        if (auto v = n["sslverify"]; v && !v.IsNull()) r.SSLVerify = v.as<bool>();
        r.Certificate = Str(n, "certificate");
      } catch (const std::exception& e) {
        s = Fail(std::string("yaml: ") + e.what());
      }
    }
    if (!s) {
      log.Errorf("Unable to retrieve the configuration details. Error:{}", s.error().Text());
      return Fail(kNotReadable.Err());
    }
    log.Infof("Successfully retrieved the configuration details. URL: {} and Username: {}", r.URL, r.Username);
    return std::optional<RepositorySettings>(std::move(r));
  }

  // Writes the record as given; the address and the trial download are
  // checked by the repository API before it calls this.
  Status Set(const Context& ctx, RepositorySettings settings) override {
    auto log = logger::WithCtxOpID(ctx);
    Status s = Ok();
    try {
      YAML::Node n;
      n["url"] = settings.URL;
      n["username"] = settings.Username;
      n["password"] = settings.Password;
      n["sslverify"] = settings.SSLVerify;
      n["certificate"] = settings.Certificate;
      s = util::file::WriteYAML(policyFile_, n, 0644);
    } catch (const std::exception& e) {
      s = Fail(std::string("yaml: ") + e.what());
    }
    if (!s) {
      log.Errorf("Error while persisting the repository settings {}", s.error().Text());
      return Fail(kNotPersisted.Err());
    }
    log.Infof("Successfully configured repository information. URL: {} and Username: {}", settings.URL,
              settings.Username);
    return Ok();
  }

  Status Delete(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    if (Missing(policyFile_)) {
      log.Infof("[{}] does not exist, nothing to delete", policyFile_);
      return Ok();
    }
    if (auto r = util::file::Remove(policyFile_); !r) {
      log.Errorf("Unable to delete the repository configuration: {}", r.error().Text());
      return Fail(kUnableToDelete.Err());
    }
    log.Info("Successfully deleted the repository configuration");
    return Ok();
  }

 private:
  std::string policyFile_;
};

}  // namespace

ManagerPtr NewManager(std::string policyFile) { return std::make_shared<manager>(std::move(policyFile)); }

Result<std::optional<RepositorySettings>> GetDefaultRepo(const Context& ctx, Manager& m) {
  auto log = logger::WithCtxOpID(ctx);
  auto stored = m.Get(ctx);
  if (!stored) return stored;
  if (*stored) {
    log.Info("Using Repository set settings");
    return stored;
  }
  auto on = util::fss::Enabled(ctx, std::string(kPreld));
  if (on && *on) {
    log.Info("No custom repository is set.. Assuming PRELD");
    return std::optional<RepositorySettings>();
  }
  log.Error("No repository is set");
  return Fail(kNotSet.Err());
}

}  // namespace zelc::upgrade::repository

// The service configuration: one immutable snapshot, replaced whole.
//
//   if (auto s = serviceconfig::Initialize(ctx); !s) fatal(...);
//   auto d = serviceconfig::GetTimeout(ctx, "rsync-timeout", std::chrono::seconds(60));
//
// The snapshot is assembled from the database properties file, the reverse
// proxy's port, the version record and "zelc_config.yaml" (timeouts per
// deployment size laid over the "default" ones). The update, policy and
// proxy files are read afresh at every call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/util/crypto/sensitive.h"

namespace zelc::serviceconfig {

using Duration = std::chrono::nanoseconds;
using TimeoutTable = std::map<std::string, Duration>;

struct DbConfig {
  std::string Username;
  std::string Password;  // stays empty; a password lives only in ConnectionString
  int MaxDBConnections = 0;
  std::string DbName;
  std::string Host;
  int Port = 0;
  std::string UDSHost;
  std::string ConnectionString;  // never logged
};

struct BuildConfig {
  std::string Version;      // "VERSION"
  std::string BuildNumber;  // "BUILDNUMBER"
  std::string ChangeSet;    // "CHANGESET"
};

struct UpgradeConfig {
  std::optional<bool> RemoveTargetOnCancel;
  bool DisableAutoCancellation = false;
  std::optional<int> MinimumFreeResources;
  std::optional<int> RecommendedFreeResources;
  Duration KavdRetryInterval{0};
  int KavdMaxRetryCount = 0;
  Duration KavdRetryIntervalStep{0};
  int PrecheckMaxConcurrency = 0;
  std::string ZpostgresCheckpointType;
  bool PGBasebackupVerbose = false;
  std::string ScheduledUpgradeUnpreparedBehavior;
  Duration ScheduledUpgradeReadinessCheckOffset{0};
  Duration TimeSyncTolerance{0};
  Duration OptimalDowntimeCheckInterval{0};
  Duration SwitchoverBaseEstimatedDuration{0};
  Duration RduOnPremSourceSwitchoverSessionExpiry{0};
  Duration RduOnPremTargetSwitchoverSessionExpiry{0};
  int CertificateMinExpiryDays = 0;
  Duration BackupAgeWarning{0};
  Duration BackupAgeError{0};
  int PasswordExpirationDaysWarning = 0;
  Duration InteropReportTimeout{0};
};

struct InteropConfig {
  std::string BundleDownloadHostname;  // "bundle-download-hostname"
  std::string BundleName;              // "bundle-name"
  std::string BeximAuthUrl;            // "bexim-auth-url"
  // "bexim-client-secret": the versioning service's client secret, stored
  // encrypted; empty when it cannot be decrypted.
  util::crypto::Sensitive BeximClientSecret;
};

// "zelc_config.yaml".
struct ConfigFile {
  std::map<std::string, TimeoutTable> Timeouts;
  UpgradeConfig Upgrade;
  InteropConfig Interoperability;
};

struct ServiceConfig {
  int KrPort = 0;
  int TaskQueue = 0;
  int TaskWorkers = 0;
  unsigned Sessions = 0;
  std::string LocalesFolder;
  DbConfig Db;
  BuildConfig Build;
  // Shared between copies; never changed once stored.
  std::shared_ptr<const TimeoutTable> Timeouts;
  UpgradeConfig Upgrade;
  InteropConfig Interoperability;
};

struct UpdateConfig {
  std::string DefaultURL, Version, Build, ChangeSet, ReleaseDate;
};

struct PolicyConfig {
  bool AutoStage = false;
  std::optional<bool> CertificateCheck;
  std::string CustomURL, Username, Password;
};

struct ProxyConfig {
  bool Enabled = true;
  std::map<std::string, std::string> Mappings;  // "http", "https", "ftp", "no_proxy"
};

Status Initialize(const Context& ctx);
Status RefreshConfig(const Context& ctx);
// A copy of the current snapshot; an empty record before Initialize.
ServiceConfig Get();
Duration GetTimeout(const Context& ctx, const std::string& key, Duration def);
std::string CurrentZelcVersion();
Result<BuildConfig> GetOperatorBuildConfig(const Context& ctx);
Result<UpdateConfig> GetUpdateConfig(const Context& ctx, const std::string& path);
Result<PolicyConfig> GetPolicyConfig(const Context& ctx, const std::string& path);
Result<ProxyConfig> GetProxyConfig(const Context& ctx, const std::string& path);

// Decodes "zelc_config.yaml" text; exposed for tests.
Result<ConfigFile> ParseConfigFile(const std::string& yamlText);
// "tiny" (<=2 processors), "small" (<=4), "medium" (<=8), "large" (<=16), "xlarge".
std::string DeploymentTypeFor(int processors);
// Replaceable source of the deployment size.
void SetDeploymentTypeFunc(std::function<std::string()> f);
// For tests: empty the slot.
void ResetForTest();

}  // namespace zelc::serviceconfig

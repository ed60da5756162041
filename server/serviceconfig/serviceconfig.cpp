#include "server/serviceconfig/serviceconfig.h"

#include <sched.h>

#include <mutex>

#include <yaml-cpp/yaml.h>

#include "base/gotext.h"
#include "base/shared_slot.h"
#include "server/logger/logger.h"
#include "server/util/edgeproxy/edgeproxy.h"
#include "server/util/file/file.h"
#include "server/util/file/file_json.h"

namespace zelc::serviceconfig {

namespace {

constexpr const char* kPropertiesFile = "/etc/tarvik-zelc/zelc_db/zelc.properties";
constexpr const char* kVersionFile = "/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml";
constexpr const char* kConfigFile = "/var/lib/tarvik-zelc/operator/current/zelc_config.yaml";
constexpr const char* kPgHbaFile = "/storage/db/zpostgres/pg_hba.conf";
constexpr const char* kUpdateFile = "/etc/plomvar/appliance/update.conf";
constexpr const char* kSocketDir = "/var/run/zpostgres";
constexpr const char* kPolicyFile = "/etc/plomvar/appliance/software_update_policy.conf";
constexpr const char* kProxyFile = "/etc/sysconfig/proxy";
constexpr const char* kLocalesFolder = "/var/lib/tarvik-zelc/operator/current/locale/";
constexpr const char* kDbUser = "zelcuser";

SharedSlot<const ServiceConfig> slot;

int ProcessorsAtStart() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return 1;
  }();
  return n;
}

std::mutex deploymentMu;
std::function<std::string()>& DeploymentFunc() {
  static std::function<std::string()> f = [] { return DeploymentTypeFor(ProcessorsAtStart()); };
  return f;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// yaml decoding, with Go-like strictness on the types of known keys.
struct YamlError {
  std::string msg;
};

Duration ToDuration(const YAML::Node& n, const std::string& where) {
  if (!n.IsScalar()) throw YamlError{"cannot unmarshal " + where + " into time.Duration"};
  const std::string& text = n.Scalar();
  auto d = ParseDuration(text);
  if (!d) throw YamlError{"cannot unmarshal !!" + std::string(text.empty() ? "str" : "int") + " `" + text +
                          "` into time.Duration (" + where + ")"};
  return *d;
}

template <class T>
T Scalar(const YAML::Node& n, const std::string& where) {
  try {
    return n.as<T>();
  } catch (const YAML::Exception&) {
    throw YamlError{"cannot unmarshal `" + (n.IsScalar() ? n.Scalar() : std::string("value")) + "` into " + where};
  }
}

template <class T>
void Opt(const YAML::Node& m, const char* key, std::optional<T>* out) {
  if (auto v = m[key]; v && !v.IsNull()) *out = Scalar<T>(v, key);
}
template <class T>
void Val(const YAML::Node& m, const char* key, T* out) {
  if (auto v = m[key]; v && !v.IsNull()) *out = Scalar<T>(v, key);
}
void Dur(const YAML::Node& m, const char* key, Duration* out) {
  if (auto v = m[key]; v && !v.IsNull()) *out = ToDuration(v, key);
}

ConfigFile Decode(const YAML::Node& root) {
  ConfigFile cf;
  if (!root.IsMap()) {
    if (root.IsNull()) return cf;
    throw YamlError{"cannot unmarshal document into ConfigFile"};
  }
  if (auto t = root["timeouts"]; t && !t.IsNull()) {
    if (!t.IsMap()) throw YamlError{"timeouts: not a mapping"};
    for (auto it = t.begin(); it != t.end(); ++it) {
      std::string size = it->first.as<std::string>();
      TimeoutTable table;
      if (!it->second.IsNull()) {
        if (!it->second.IsMap()) throw YamlError{"timeouts." + size + ": not a mapping"};
        for (auto kv = it->second.begin(); kv != it->second.end(); ++kv) {
          std::string key = kv->first.as<std::string>();
          table[key] = ToDuration(kv->second, "timeouts." + size + "." + key);
        }
      }
      cf.Timeouts[size] = std::move(table);
    }
  }
  if (auto u = root["upgrade"]; u && u.IsMap()) {
    UpgradeConfig& c = cf.Upgrade;
    Opt(u, "remove-target-on-cancel", &c.RemoveTargetOnCancel);
    Val(u, "disable-auto-cancellation", &c.DisableAutoCancellation);
    Opt(u, "minimum-free-resources", &c.MinimumFreeResources);
    Opt(u, "recommended-free-resources", &c.RecommendedFreeResources);
    Dur(u, "kavd-retry-interval", &c.KavdRetryInterval);
    Val(u, "kavd-max-retry-count", &c.KavdMaxRetryCount);
    Dur(u, "kavd-retry-interval-step", &c.KavdRetryIntervalStep);
    Val(u, "precheck-max-concurrency", &c.PrecheckMaxConcurrency);
    Val(u, "zpostgres-checkpoint-type", &c.ZpostgresCheckpointType);
    Val(u, "pgbasebackup-verbose", &c.PGBasebackupVerbose);
    Val(u, "scheduled-upgrade-unprepared-behavior", &c.ScheduledUpgradeUnpreparedBehavior);
    Dur(u, "scheduled-upgrade-readiness-check-offset", &c.ScheduledUpgradeReadinessCheckOffset);
    Dur(u, "time-sync-tolerance", &c.TimeSyncTolerance);
    Dur(u, "optimal-downtime-check-interval", &c.OptimalDowntimeCheckInterval);
    Dur(u, "switchover-base-estimated-duration", &c.SwitchoverBaseEstimatedDuration);
    Dur(u, "rdu-on-prem-source-switchover-session-expiry", &c.RduOnPremSourceSwitchoverSessionExpiry);
    Dur(u, "rdu-on-prem-target-switchover-session-expiry", &c.RduOnPremTargetSwitchoverSessionExpiry);
    Val(u, "certificate-min-expiry-days", &c.CertificateMinExpiryDays);
    Dur(u, "backup-age-warning", &c.BackupAgeWarning);
    Dur(u, "backup-age-error", &c.BackupAgeError);
    Val(u, "password-expiration-days-warning", &c.PasswordExpirationDaysWarning);
    Dur(u, "interop-report-timeout", &c.InteropReportTimeout);
  } else if (u && !u.IsNull()) {
    throw YamlError{"upgrade: not a mapping"};
  }
  if (auto i = root["interoperability"]; i && i.IsMap()) {
    Val(i, "bundle-download-hostname", &cf.Interoperability.BundleDownloadHostname);
    Val(i, "bundle-name", &cf.Interoperability.BundleName);
    Val(i, "bexim-auth-url", &cf.Interoperability.BeximAuthUrl);
    std::string secret;
    Val(i, "bexim-client-secret", &secret);
    // A secret that cannot be decrypted is left empty: the token request
    // then fails at the service, which is logged there.
    IgnoreError(cf.Interoperability.BeximClientSecret.Unmarshal(secret));
  } else if (i && !i.IsNull()) {
    throw YamlError{"interoperability: not a mapping"};
  }
  return cf;
}

Result<std::map<std::string, std::string>> ExtractProperties(const std::string& path) {
  auto lines = util::file::ReadWithFilter(path);
  if (!lines) return Fail(lines.error());
  std::map<std::string, std::string> props;
  for (const auto& raw : *lines) {
    std::string line = Trim(raw);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    props[Trim(std::string_view(line).substr(0, eq))] = Trim(std::string_view(line).substr(eq + 1));
  }
  return props;
}

bool SupportsUDS(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = util::file::Name(kPgHbaFile);
  auto found = util::file::ReadWithFilter(path, [](std::string_view l, bool* keep, bool* stop) {
    *keep = *stop = l.find(kDbUser) != std::string_view::npos && l.find("peer map") != std::string_view::npos;
  });
  if (!found) {
    log.Errorf("Unable to read {}: {}", logger::Truncated(path), logger::TruncatedError(found.error().Text()));
    return false;
  }
  if (!found->empty()) {
    log.Infof("Assuming that UDS support is present for '{}'", logger::Truncated(kDbUser));
    return true;
  }
  log.Infof("No UDS support for '{}' found in {}", logger::Truncated(kDbUser), logger::Truncated(path));
  return false;
}

// A libpq keyword value: quoted, with \ and ' escaped, when it is empty or
// holds a blank, a quote or a backslash, so no value can add keywords.
std::string PgValue(const std::string& v) {
  if (!v.empty() && v.find_first_of(" \t\n\r\v\f'\\") == std::string::npos) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string FormConnectionStr(const Context& ctx, const std::string& user, const std::string& password,
                              const std::string& host, int port, const std::string& db) {
  if (SupportsUDS(ctx)) {
    // The socket's folder is the appliance's, under the file root.
    return "user=" + PgValue(user) + " dbname=" + PgValue(db) + " host=" + PgValue(util::file::Name(kSocketDir)) +
           " sslmode=disable";
  }
  logger::WithCtxOpID(ctx).Warn("Zelc DB user is still reliant on pw based connections");
  return "user=" + PgValue(user) + " dbname=" + PgValue(db) + " host=" + PgValue(host) +
         " password=" + PgValue(password) + " port=" + std::to_string(port) + " sslmode=disable";
}

Result<DbConfig> GetDbConfig(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Extracting properties from {}", logger::Truncated(path));
  auto props = ExtractProperties(path);
  if (!props) {
    log.Errorf("Unable to extract properties {}", logger::TruncatedError(props.error().Text()));
    return Fail(props.error());
  }
  auto user = props->find("username");
  if (user == props->end()) {
    log.Errorf("Properties file ({}) username key does not exist", logger::Truncated(path));
    return Fail("unable to find key entry for username");
  }
  std::string password;
  if (auto pw = props->find("password"); pw == props->end()) {
    log.Warnf("Properties file ({}) password key does not exist", logger::Truncated(path));
    if (!SupportsUDS(ctx)) {
      log.Errorf("Neither password nor UDS authentication is available for {}", logger::Truncated(user->second));
      return Fail("unable to find db authentication method");
    }
  } else {
    password = pw->second;
  }
  DbConfig db;
  db.MaxDBConnections = 3;
  db.DbName = "KRDB";
  db.Host = "localhost";
  db.Port = 5432;
  db.UDSHost = kSocketDir;
  db.Username = user->second;
  db.ConnectionString = FormConnectionStr(ctx, db.Username, password, "localhost", 5432, "KRDB");
  return db;
}

Result<BuildConfig> ReadBuildConfig(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = util::file::Name(kVersionFile);
  log.Infof("Extracting zelc plugin version info from {}", logger::Truncated(path));
  YAML::Node n;
  Status s = util::file::ReadYAML(path, &n);
  BuildConfig b;
  if (s) {
    try {
      if (!n.IsMap()) throw YamlError{"cannot unmarshal document into BuildConfig"};
      Val(n, "VERSION", &b.Version);
      Val(n, "BUILDNUMBER", &b.BuildNumber);
      Val(n, "CHANGESET", &b.ChangeSet);
    } catch (const YamlError& e) {
      s = Fail("yaml: " + e.msg);
    }
  }
  if (!s) {
    log.Errorf("Failed to unmarshall {}", logger::Truncated(path));
    log.Errorf("Plugin Version extraction failed {}", logger::TruncatedError(s.error().Text()));
    return Fail(s.error());
  }
  return b;
}

void Store(ServiceConfig c) { slot.Store(std::make_shared<const ServiceConfig>(std::move(c))); }

}  // namespace

std::string DeploymentTypeFor(int n) {
  if (n <= 2) return "tiny";
  if (n <= 4) return "small";
  if (n <= 8) return "medium";
  if (n <= 16) return "large";
  return "xlarge";
}

void SetDeploymentTypeFunc(std::function<std::string()> f) {
  std::lock_guard l(deploymentMu);
  DeploymentFunc() = std::move(f);
}

void ResetForTest() { slot.Store(nullptr); }

Result<ConfigFile> ParseConfigFile(const std::string& text) {
  try {
    // The first document only: a broken one after it must not fail the file.
    YAML::Node first = YAML::Load(text);
    if (!first.IsDefined() || first.IsNull()) return Fail(Error(ErrEOF));
    return Decode(first);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  } catch (const YamlError& e) {
    return Fail("yaml: " + e.msg);
  }
}

Status Initialize(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto db = GetDbConfig(ctx, util::file::Name(kPropertiesFile));
  if (!db) {
    log.Errorf("Unable to initialize dbConfig {}", logger::TruncatedError(db.error().Text()));
    return Fail(db.error());
  }
  log.Info("Getting edgeproxy port for ServiceConfig");
  auto proxy = util::edgeproxy::Get();
  if (!proxy) {
    log.Errorf("Unable to retrieve edgeproxy port {}", logger::TruncatedError(proxy.error().Text()));
    return Fail(proxy.error());
  }
  log.Infof("Returned edgeproxy port number is {}", proxy->proxy.HTTPSPort);
  auto build = ReadBuildConfig(ctx);
  if (!build) return Fail(build.error());

  ServiceConfig c;
  c.TaskQueue = 252;
  c.TaskWorkers = 32;
  c.Sessions = 1000;
  c.LocalesFolder = kLocalesFolder;
  c.KrPort = proxy->proxy.HTTPSPort;
  c.Db = std::move(*db);
  c.Build = std::move(*build);
  Store(std::move(c));

  if (auto s = RefreshConfig(ctx); !s) {
    log.Errorf("Unable to load zelc configuration {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  log.Info("ServiceConfig initialized successfully!");
  return Ok();
}

Status RefreshConfig(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = util::file::Name(kConfigFile);
  auto text = util::file::ReadBytes(path);
  Result<ConfigFile> cf = text ? ParseConfigFile(*text) : Result<ConfigFile>(Fail(text.error()));
  if (!cf) {
    log.Errorf("Failed to unmarshall {}", logger::Truncated(path));
    return Fail(cf.error());
  }
  auto def = cf->Timeouts.find("default");
  if (def == cf->Timeouts.end()) {
    log.Errorf("Failed to find default section in {}", logger::Truncated(path));
    return Fail("failed to find default timeouts section");
  }
  std::string size;
  {
    std::lock_guard l(deploymentMu);
    size = DeploymentFunc()();
  }
  log.Infof("Getting timeout properties for deployment type: {}", size);
  auto table = std::make_shared<TimeoutTable>(def->second);
  if (auto sized = cf->Timeouts.find(size); sized != cf->Timeouts.end()) {
    for (const auto& [k, v] : sized->second) {
      log.Infof("Replacing default key timeout property {} with value {}", logger::Truncated(k), FormatDuration(v));
      (*table)[k] = v;
    }
  }
  auto cur = slot.Load();
  ServiceConfig c = cur ? *cur : ServiceConfig{};
  c.Timeouts = std::move(table);
  c.Upgrade = cf->Upgrade;
  c.Interoperability = cf->Interoperability;
  Store(std::move(c));
  return Ok();
}

ServiceConfig Get() {
  auto cur = slot.Load();
  return cur ? *cur : ServiceConfig{};
}

Duration GetTimeout(const Context& ctx, const std::string& key, Duration def) {
  auto cur = slot.Load();
  if (cur && cur->Timeouts) {
    if (auto it = cur->Timeouts->find(key); it != cur->Timeouts->end()) return it->second;
  }
  logger::WithCtxOpID(ctx).Infof("Failed to find timeout value for key {}. Returning the default one: {}", key,
                                 FormatDuration(def));
  return def;
}

std::string CurrentZelcVersion() {
  auto cur = slot.Load();
  return cur ? cur->Build.Version : "";
}

Result<BuildConfig> GetOperatorBuildConfig(const Context& ctx) { return ReadBuildConfig(ctx); }

namespace {

template <class T, class F>
Result<T> ReadJSONRecord(const std::string& path, F fill) {
  nlohmann::json j;
  if (auto s = util::file::ReadJSONValue(path, &j); !s) return Fail(s.error());
  T out;
  try {
    if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal into object");
    fill(j, out);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

void Str(const nlohmann::json& j, const char* k, std::string* out) {
  if (auto it = j.find(k); it != j.end() && !it->is_null()) *out = it->get<std::string>();
}

}  // namespace

Result<UpdateConfig> GetUpdateConfig(const Context& ctx, const std::string& path) {
  std::string p = path.empty() ? util::file::Name(kUpdateFile) : path;
  auto r = ReadJSONRecord<UpdateConfig>(p, [](const nlohmann::json& j, UpdateConfig& u) {
    Str(j, "defaultURL", &u.DefaultURL);
    Str(j, "version", &u.Version);
    Str(j, "build", &u.Build);
    Str(j, "changeset", &u.ChangeSet);
    Str(j, "releasedate", &u.ReleaseDate);
  });
  if (!r) {
    logger::WithCtxOpID(ctx).Errorf("Error while reading update configs {}", logger::TruncatedError(r.error().Text()));
    return Fail("error while reading update configs");
  }
  return r;
}

Result<PolicyConfig> GetPolicyConfig(const Context& ctx, const std::string& path) {
  std::string p = path.empty() ? util::file::Name(kPolicyFile) : path;
  auto r = ReadJSONRecord<PolicyConfig>(p, [](const nlohmann::json& j, PolicyConfig& c) {
    if (auto it = j.find("auto_stage"); it != j.end() && !it->is_null()) c.AutoStage = it->get<bool>();
    if (auto it = j.find("certificate_check"); it != j.end() && !it->is_null()) c.CertificateCheck = it->get<bool>();
    Str(j, "custom_url", &c.CustomURL);
    Str(j, "username", &c.Username);
    Str(j, "password", &c.Password);
  });
  if (!r) {
    // The parser quotes the text it read last, which may be the password.
    std::string why = r.error().Text();
    if (why.starts_with("json: " + p + ": ")) why = "json: " + p + ": not a valid JSON document";
    logger::WithCtxOpID(ctx).Errorf("Error while reading Policy configs {}", logger::Truncated(why));
    return Fail("error reading policy file");
  }
  return r;
}

Result<ProxyConfig> GetProxyConfig(const Context& ctx, const std::string& path) {
  static const std::map<std::string, std::string> proxyKeyMap = {
      {"HTTP_PROXY", "http"}, {"HTTPS_PROXY", "https"}, {"FTP_PROXY", "ftp"}, {"NO_PROXY", "no_proxy"}};
  auto log = logger::WithCtxOpID(ctx);
  std::string p = path.empty() ? util::file::Name(kProxyFile) : path;
  ProxyConfig cfg;
  bool disabled = false;
  auto lines = util::file::ReadWithFilter(p, [&](std::string_view line, bool* keep, bool* stop) {
    *keep = false;
    std::string t = Trim(line);
    if (t.empty() || line.front() == '#') return;
    if (line.rfind("PROXY_ENABLED=\"no\"", 0) == 0) {
      disabled = true;
      *stop = true;
      return;
    }
    // Lines without "=" give no pair.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    size_t eq2 = line.find('=', eq + 1);
    auto clean = [](std::string_view s) {
      std::string out;
      for (char c : Trim(s)) {
        if (c != '"') out += c;
      }
      return out;
    };
    std::string name = clean(line.substr(0, eq));
    std::string value = clean(line.substr(eq + 1, eq2 == std::string_view::npos ? std::string_view::npos : eq2 - eq - 1));
    if (auto it = proxyKeyMap.find(name); it != proxyKeyMap.end()) cfg.Mappings[it->second] = value;
  });
  if (!lines) {
    log.Errorf("Error while reading proxy config {}", logger::TruncatedError(lines.error().Text()));
    return Fail("error while reading proxy configs");
  }
  if (disabled) {
    log.Info("Proxy is disabled");
    cfg.Enabled = false;
  }
  return cfg;
}

}  // namespace zelc::serviceconfig

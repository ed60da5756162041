#include "server/upgrade/patcher/patcher.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "server/component/upgraderepo/upgraderepo.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/sensitive.h"
#include "server/util/file/file.h"
#include "server/util/file/file_json.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::patcher {

namespace {

namespace repo = component::upgraderepo;
using util::message::Definition;

constexpr Definition kGeneral{"com.tarvik.korvane.zelc.undetected.product.general.error",
                              "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kManifestLoad{"korvane.deployment.migration_upgrade.repository.manifest.load.error",
                                   "korvane.deployment.migration_upgrade.repository.manifest.load.resolution"};
constexpr Definition kRduNotAvailable{"korvane.deployment.rdu_not_available.error",
                                      "korvane.deployment.rdu_not_available.resolution"};
constexpr Definition kUpdateConfigRead{"korvane.deployment.patcher.update_config.read.error",
                                       "korvane.deployment.migration_upgrade.general_resolution"};

Result<nlohmann::json> ReadObject(std::string_view fixed) {
  nlohmann::json j;
  if (auto s = util::file::ReadJSONValue(util::file::Name(fixed), &j); !s) return Fail(s.error());
  if (!j.is_object()) return Fail(fmt::format("{}: not a JSON object", fixed));
  return j;
}

// A value as text: a string as it is, anything else as its JSON.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string MajorVersion(std::string_view v) {
  size_t first = v.find('.');
  if (first == std::string_view::npos) return "";
  size_t second = v.find('.', first + 1);
  return std::string(v.substr(0, second));
}

bool Greater(std::string_view a, std::string_view b) { return CompareVersionText(a, b) > 0; }

// The call's own folder, removed with everything in it on the way out.
struct ScriptLocation {
  std::string fixed, real;
  ~ScriptLocation() {
    if (real.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(real, ec);
  }
};

Status MakeScriptLocation(ScriptLocation* loc) {
  const std::string parent = util::file::Name(kScriptsParent);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Fail(fmt::format("creating {}: {}", parent, ec.message()));
  std::string pattern = parent + "/" + std::string(kScriptsPrefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return Fail(Error::FromErrno("mkdtemp", pattern, errno));
  loc->real = pattern;
  loc->fixed = std::string(kScriptsParent) + "/" + std::filesystem::path(pattern).filename().string();
  return Ok();
}

class patcherUpgrade : public Zelc {
 public:
  explicit patcherUpgrade(ManifestLoader loader) : manifestLoader_(std::move(loader)) {}

  Answer IsUpgradableAndCompatible(const Context& ctx, const std::string& r) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Check for patcher started");
    const auto build = serviceconfig::Get().Build;
    Answer a{.SourceVersion = build.Version};
    const std::string& vs = build.Version;
    const std::string& cs = build.ChangeSet;
    // Without the appliance's own version no answer is sound.
    auto conf = ReadObject(kUpdateConfigFile);
    if (!conf) {
      log.Errorf("Error reading update config: {}", logger::TruncatedError(conf.error().Text()));
      a.Err = kUpdateConfigRead.MsgArgs(conf.error().Text()).Err();
      return a;
    }
    const std::string as = Text(*conf, "version"), bs = Text(*conf, "build");

    ScriptLocation loc;
    if (auto s = MakeScriptLocation(&loc); !s) {
      log.Errorf("Error generating Scripts Location {}", logger::TruncatedError(s.error().Text()));
      a.Err = kGeneral.Err();
      return a;
    }
    log.Infof("Stage directory: {} created", logger::Truncated(loc.fixed));
    auto m = GenerateManifest(ctx, loc, *conf);
    if (!m) {
      log.Errorf("Failed to load the manifest: {}", logger::TruncatedError(m.error().Text()));
      a.Err = kManifestLoad.Err();
      return a;
    }
    const bool allowPtp = fetchAllowPtp(ctx);
    const std::string& at = m->Header.Version;
    const std::string& bt = m->Header.BuildNumber;
    std::string ct;
    for (const auto& [name, f] : m->Files)
      if (name == kZelcPackage) ct = f.Release;
    log.Infof("The target KR version : {}, target KR build number : {},target patcher changeset : {}",
              logger::Truncated(at), logger::Truncated(bt), logger::Truncated(ct));
    log.Infof("The Allowed SourceUpgradable versions are {}",
              fmt::join(m->Header.SupportedMajorVersions, " "));
    const std::string ms = MajorVersion(as), mt = MajorVersion(at);

    if (m->Header.OnPremRduAvailable == std::optional<bool>(false) && !allowPtp) {
      log.Errorf("RDU on-prem not supported for the selected target kr {}-{}",
                 logger::Truncated(at), logger::Truncated(bt));
      a.Err = kRduNotAvailable.Err();
      return a;
    }
    if (Greater(as, at) || (as == at && !Greater(bt, bs))) {
      log.Infof("Checking if source KR version : {} is greater equal to target KR version : {} and sourceBuildNumber : "
                "{} greater than targetBuildNumber: {}",
                as, at, bs, bt);
      return a;
    }
    const auto& majors = m->Header.SupportedMajorVersions;
    if (ms != mt && std::find(majors.begin(), majors.end(), ms) == majors.end()) return a;
    log.Info("Checking if Source Version is lesser than target Versions");
    if (Greater(vs, r) || (vs == r && Greater(cs, ct))) {
      log.Infof("Checking if source patcher version is {} greater than target patcher version {}",
                logger::Truncated(vs), logger::Truncated(r));
      log.Infof("The source cln is {} and target cln is {}", logger::Truncated(cs), logger::Truncated(ct));
      a.Upgradable = true;
      return a;
    }
    if (vs == r && cs == ct) {
      log.Infof("The source cln is {} and target cln is {}", logger::Truncated(cs), logger::Truncated(ct));
      log.Infof("The source and target patcher version is {} ", logger::Truncated(vs));
      a.Compatible = true;
      return a;
    }
    log.Info("Checking if source is lesser than target but not less than n-2 releases");
    log.Infof("The source cln is {} and target cln is {}", logger::Truncated(cs), logger::Truncated(ct));
    a.Upgradable = true;
    return a;
  }

 private:
  Result<repo::Repository> getRepositoryInfo(const Context& ctx, const nlohmann::json& update) {
    auto log = logger::WithCtxOpID(ctx);
    repo::Repository r;
    auto policy = ReadObject(kUpdatePolicyFile);
    if (policy && !Text(*policy, "custom_url").empty()) {
      r = {.URL = Text(*policy, "custom_url"), .Username = Text(*policy, "username"),
           .Password = util::crypto::Sensitive(Text(*policy, "password"))};
    } else {
      log.Warn("Error Reading the Software Update Policy Configuration");
      r = {.URL = Text(update, "defaultURL"), .Username = Text(update, "username"),
           .Password = util::crypto::Sensitive(Text(update, "password"))};
    }
    log.Infof("The repository url is {} username is {} ",
              logger::Truncated(repo::RedactURL(r.URL)), logger::Truncated(r.Username));
    return r;
  }

  Status downloadPatchBundleImpl(const Context& ctx, const ScriptLocation& d, const repo::Repository& r) {
    if (::chmod(d.real.c_str(), 0755) != 0) return Fail(Error::FromErrno("chmod", d.real, errno));
    if (auto [f, s] = repo::DownloadManifest(ctx, d.fixed, r, {.Path = "package-pool/rpm-manifest.json"}); !s) return s;
    if (auto [f, s] = repo::DownloadManifest(ctx, d.fixed, r, {.Path = "manifest/manifest-latest.xml"}); !s) return s;
    auto [pkg, ps] = repo::FindPackage(ctx, d.fixed, std::string(kScriptsPackage));
    if (!ps) return ps;
    if (pkg.Path.empty()) return Fail(fmt::format("package {} is not in the repository's manifest", kScriptsPackage));
    auto [got, gs] = repo::DownloadFile(ctx, d.fixed, r, std::move(pkg));
    if (!gs) return gs;
    return repo::Unzip(ctx, got.LocalPath, d.real, kMaxScriptsBytes);
  }

  Result<repo::config::RPMManifest> GenerateManifest(const Context& ctx, const ScriptLocation& d,
                                                      const nlohmann::json& update) {
    auto log = logger::WithCtxOpID(ctx);
    auto r = getRepositoryInfo(ctx, update);
    if (!r) {
      log.Errorf("Couldn't retrieve the url to fetch the manifest: {}", logger::TruncatedError(r.error().Text()));
      return Fail(kGeneral.Err());
    }
    if (auto s = downloadPatchBundleImpl(ctx, d, *r); !s) {
      log.Errorf("Cannot download the manifest files {}", logger::TruncatedError(s.error().Text()));
      return Fail(kGeneral.Err());
    }
    auto m = manifestLoader_(d.fixed);
    if (!m) {
      log.Errorf("failed to load the manifest json {}", logger::TruncatedError(m.error().Text()));
      return Fail(kGeneral.Err());
    }
    return m;
  }

  static bool fetchAllowPtp(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    auto j = ReadObject(kOverrideFile);
    if (!j) {
      log.Info("Error reading rdu override conf file, assuming ALLOW_PTP isn't present");
      return false;
    }
    auto it = j->find("ALLOW_PTP");
    const bool on = it != j->end() && it->is_boolean() && it->get<bool>();
    log.Infof("The value of config ALLOW_PTP is {}", on);
    return on;
  }

  ManifestLoader manifestLoader_;
};

}  // namespace

std::strong_ordering CompareVersionText(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) <=> static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (auto c = (a.size() - i) <=> (b.size() - j); c != 0) return c;
  // Equal as numbers but written differently ("01", "1"): by the bytes.
  return a.compare(b) <=> 0;
}

std::shared_ptr<Zelc> New(ManifestLoader loader) {
  if (!loader) loader = [](const std::string& dir) { return repo::config::ReadRPMManifest(dir); };
  return std::make_shared<patcherUpgrade>(std::move(loader));
}

}  // namespace zelc::upgrade::patcher

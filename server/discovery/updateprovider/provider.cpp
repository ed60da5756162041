#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <regex>
#include <thread>

#include "server/component/upgraderepo/upgraderepo.h"
#include "server/discovery/error.h"
#include "server/discovery/updateprovider/updateprovider.h"
#include "server/logger/logger.h"
#include "server/util/preld/preld.h"

namespace zelc::discovery::updateprovider {

namespace {

using component::upgraderepo::RedactURL;

// The local depot's address: scheme, host and port of its URL.
constexpr std::string_view kDepotAddress = "http://localhost:1080";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool DepotSupported(const Context& ctx) {
  auto on = util::preld::Supported(ctx);
  if (!on) {
    logger::WithCtxOpID(ctx).Warnf("Could not tell whether the depot integration is on, taking it as off: {}",
                                   on.error().Text());
    return false;
  }
  return *on;
}

std::string getDefaultDepotURL(const Context& ctx, const config::KrConfig& kr) {
  if (!DepotSupported(ctx)) return kr.DefaultURL;
  std::string url = component::upgraderepo::GetDepot().URL + util::preld::GetKorvaneMetaDir(ctx);
  logger::WithCtxOpID(ctx).Infof("Using depot: {} for listing updates", logger::Truncated(url));
  return url;
}

class provider : public Provider {
 public:
  provider(std::shared_ptr<UpdateRepo> def, std::shared_ptr<UpdateRepo> custom,
           std::function<Result<std::string>(const Context&)> exec)
      : defaultRepo_(std::move(def)), customRepo_(std::move(custom)), getExecuteURLFunc_(std::move(exec)) {}

  Result<Updates> ListPendingUpdates(const Context& ctx, const config::KrConfig& kr) override {
    auto log = logger::WithCtxOpID(ctx);
    auto url = internal::GetUpdateRepoURL(ctx, kr);
    if (!url) return Fail(url.error());
    Result<Updates> list;
    std::string unified;
    const bool custom = kr.CustomURLType == config::kUpgradeRepo;
    if (custom) {
      log.Info("Fetching updates from custom repo");
      list = customRepo_->List(ctx, *url, kr, {});
    } else {
      unified = internal::GetUnifiedRepoURL(ctx, *url);
      log.Info("Fetching updates from default repo");
      list = defaultRepo_->List(ctx, unified, kr, {});
    }
    if (!list) {
      log.Errorf("Error while fetching updates : {}", logger::TruncatedError(list.error().Text()));
      return Fail(list.error());
    }
    if (auto s = processUpdates(*list, kr.Version); !s) return Fail(s.error());
    auto kept = filterUnsupportedUpdates(ctx, *list, kr);
    if (!kept) return Fail(kept.error());
    if (!custom) setRebootRequiredForUpdates(ctx, unified, kr, *kept);
    return kept;
  }

  Result<Update> GetUpdate(const Context& ctx, const std::string& version, const config::KrConfig& kr) override {
    auto log = logger::WithCtxOpID(ctx);
    auto url = internal::GetUpdateRepoURL(ctx, kr);
    if (!url) return Fail(url.error());
    const std::string lookup =
        kr.CustomURLType == config::kUpgradeRepo ? *url : internal::GetUnifiedRepoURL(ctx, *url) + "/" + version;
    auto got = customRepo_->List(ctx, lookup, kr, {{std::string(kTargetVersion), version}});
    if (!got) return Fail(got.error());
    if (got->empty() || got->front().Version != version) {
      log.Errorf("The repository answered with another version than {}", logger::Truncated(version));
      return Fail(NewError(UpdateNotFoundError, "could not find requested update in the repo"));
    }
    Updates one{got->front()};
    if (auto s = processUpdates(one, kr.Version); !s) return Fail(s.error());
    auto kept = filterUnsupportedUpdates(ctx, one, kr);
    if (!kept) return Fail(kept.error());
    if (kept->empty()) return Fail(NewError(UpdateNotFoundError, "could not find any supported updates in the repo"));
    return kept->front();
  }

 private:
  static Status processUpdates(Updates& list, std::string_view source) {
    for (auto& u : list) {
      u.SetDefaultCategoryIfInvalid();
      u.SetDefaultPayloadTypeIfInvalid();
      u.SetDefaultSeverityIfInvalid();
      if (auto s = u.SetType(source); !s)
        return Fail(NewError(MetadataParseError, fmt::format("error while checking update support: {}", s.error().Text())));
    }
    return Ok();
  }

  Result<Updates> filterUnsupportedUpdates(const Context& ctx, const Updates& list, const config::KrConfig& kr) {
    auto log = logger::WithCtxOpID(ctx);
    Updates out;
    for (const auto& in : list) {
      Update u = in;
      auto ok = u.Type == "UPGRADE" ? u.SupportsMajorUpgradeFromSource(ctx, kr.Version, kr.ReleaseDate)
                                    : u.SupportsPatchingFromSource(ctx, kr.Version, kr.Build, kr.ReleaseDate);
      if (!ok)
        return Fail(NewError(MetadataParseError, fmt::format("error while checking update support: {}", ok.error().Text())));
      if (!*ok) {
        log.Infof("Update to version {} is not supported from source {}",
                  logger::Truncated(u.Version), logger::Truncated(kr.Version));
        continue;
      }
      if (u.Type == "UPDATE" || u.Type == "PATCH") {
        auto exec = getExecuteURLFunc_(ctx);
        if (!exec) return Fail(NewError(GeneralError, fmt::format("failed to get WELVI execute URL: {}", exec.error().Text())));
        u.ExecuteURL = *exec;
      }
      log.Infof("Update to version {} is supported from source {}",
                logger::Truncated(u.Version), logger::Truncated(kr.Version));
      out.push_back(std::move(u));
    }
    return out;
  }

  // A few readers at a time share the list; each writes only the element
  // it took.
  void setRebootRequiredForUpdates(const Context& ctx, const std::string& unified, const config::KrConfig& kr,
                                   Updates& list) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < list.size();) {
        const std::string version = list[i].Version;
        auto got = customRepo_->List(ctx, unified + "/" + version, kr, {{std::string(kTargetVersion), version}});
        if (!got || got->empty()) {
          logger::WithCtxOpID(ctx).Warnf(
              "Error while getting details for update version {}. Defaulting the Reboot required to true. Error: {}",
              version, got ? std::string("no update") : got.error().Text());
          list[i].RebootRequired = true;
          continue;
        }
        list[i].RebootRequired = got->front().RebootRequired;
      }
    };
    std::vector<std::jthread> workers;
    const size_t n = std::min(list.size(), kRebootMarkingWorkers);
    for (size_t w = 1; w < n; ++w) workers.emplace_back(work);
    work();
  }

  std::shared_ptr<UpdateRepo> defaultRepo_;
  std::shared_ptr<UpdateRepo> customRepo_;
  std::function<Result<std::string>(const Context&)> getExecuteURLFunc_;
};

}  // namespace

namespace internal {

Status ValidateURL(const Context& ctx, std::string_view url, bool insecureAllowed) {
  if (url.empty()) return Fail("URL cannot be empty");
  const std::string l = Lower(url);
  auto depot = [&] {
    if (!l.starts_with(kDepotAddress)) return false;
    return l.size() == kDepotAddress.size() || l[kDepotAddress.size()] == '/';
  };
  if (l.starts_with("https://") || l.starts_with("ftps://") || depot()) return Ok();
  if (insecureAllowed && (l.starts_with("http://") || l.starts_with("ftp://"))) return Ok();
  logger::WithCtxOpID(ctx).Errorf("URL {} has an unsupported protocol (insecure allowed: {})", logger::Truncated(RedactURL(url)),
                                  insecureAllowed);
  return Fail("URL has an unsupported protocol");
}

Result<std::string> GetUpdateRepoURL(const Context& ctx, const config::KrConfig& kr) {
  auto log = logger::WithCtxOpID(ctx);
  std::string url = getDefaultDepotURL(ctx, kr);
  if (kr.IsCustomURL) {
    log.Info("Custom Repo URL is set");
    url = kr.PolicyConfig.CustomURL;
  }
  const bool insecure = kr.PolicyConfig.CertificateCheck.has_value() && !*kr.PolicyConfig.CertificateCheck;
  if (insecure) log.Info("Insecure URL is supported");
  if (auto s = ValidateURL(ctx, url, insecure); !s)
    return Fail(NewError(InvalidURLFormatError, fmt::format("Update url is not valid because {}", s.error().Text())));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool IsSemanticVersion(std::string_view text) {
  static const std::regex re(
      R"(v?[0-9]+(\.[0-9]+)*(-[0-9A-Za-z~-]+(\.[0-9A-Za-z~-]+)*)?(\+[0-9A-Za-z~-]+(\.[0-9A-Za-z~-]+)*)?)");
  if (text.size() > 256) return false;
  return std::regex_match(text.begin(), text.end(), re);
}

std::string GetUnifiedRepoURL(const Context& ctx, const std::string& url) {
  auto log = logger::WithCtxOpID(ctx);
  const size_t slash = url.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : url.substr(0, slash);
  const std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
  if (!DepotSupported(ctx)) return parent;
  if (IsSemanticVersion(last)) {
    log.Infof("URL has version {} appended to it's end. Removing the appended version from URL",
              logger::Truncated(last));
    return parent;
  }
  log.Info("URL does not seem to have a version appended to it. Returning the URL as it is.");
  return url;
}

}  // namespace internal

std::shared_ptr<Provider> New(std::function<Result<std::string>(const Context&)> getExecuteURL) {
  if (!getExecuteURL) getExecuteURL = [](const Context& ctx) { return config::GetWELVIURI(ctx); };
  return std::make_shared<provider>(NewDefaultRepo(), NewCustomRepo(), std::move(getExecuteURL));
}

}  // namespace zelc::discovery::updateprovider

// The single-release reader: "package-pool/rpm-manifest.json" (a patch of
// the installed release) and "package-pool/upgrade-manifest.json" (a
// major upgrade) of one release's repository.
#include <fmt/format.h>

#include <optional>

#include "server/component/upgraderepo/upgraderepo.h"
#include "server/discovery/error.h"
#include "server/discovery/updateprovider/common.h"
#include "server/discovery/updateprovider/internal/rpm/rpm.h"
#include "server/discovery/updateprovider/updateprovider.h"
#include "server/logger/logger.h"

namespace zelc::discovery::updateprovider {

namespace {

using upgrade::manifest::kRPMManifestFile;
using upgrade::manifest::kUpgradeManifestFile;

std::string MajorMinor(std::string_view v) {
  size_t first = v.find('.');
  if (first == std::string_view::npos) return std::string(v);
  size_t second = v.find('.', first + 1);
  return std::string(v.substr(0, second));
}

class customRepo : public UpdateRepo {
 public:
  Result<Updates> List(const Context& ctx, const std::string& url, const config::KrConfig& kr,
                       const Options& options) override {
    std::string target;
    if (auto t = options.find(std::string(kTargetVersion)); t != options.end()) target = t->second;
    auto u = target.empty() ? getPendingUpdate(ctx, url, kr) : getUpdateByVersion(ctx, url, kr, target);
    if (!u) return Fail(u.error());
    return Updates{*u};
  }

 private:
  Result<Update> getPendingUpdate(const Context& ctx, const std::string& url, const config::KrConfig& kr) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Getting details from patch manifest file: {}", logger::Truncated(kRPMManifestFile));
    auto patch = getUpdate(ctx, url, kr, kRPMManifestFile);
    if (!patch) return Fail(patch.error());
    if (*patch) return **patch;
    log.Infof("Getting details from upgrade manifest file: {}", logger::Truncated(kUpgradeManifestFile));
    auto upgrade = getUpdate(ctx, url, kr, kUpgradeManifestFile);
    if (!upgrade) return Fail(upgrade.error());
    return **upgrade;  // the upgrade manifest always yields its release
  }

  Result<Update> getUpdateByVersion(const Context& ctx, const std::string& url, const config::KrConfig& kr,
                                    const std::string& target) {
    auto log = logger::WithCtxOpID(ctx);
    const bool minor = MajorMinor(target) == MajorMinor(kr.Version);
    if (minor) log.Infof("Update to {} from {} is a minor update",
                         logger::Truncated(target), logger::Truncated(kr.Version));
    else log.Infof("Update to {} from {} is a major upgrade", logger::Truncated(target), logger::Truncated(kr.Version));
    auto u = getUpdate(ctx, url, kr, minor ? kRPMManifestFile : kUpgradeManifestFile);
    if (!u) {
      log.Errorf("Error while getting update details for targetVersion {} from url {}: {}", logger::Truncated(target),
                 logger::Truncated(component::upgraderepo::RedactURL(url)), logger::TruncatedError(u.error().Text()));
    } else if (*u) {
      return **u;
    }
    return Fail(NewError(UpdateNotFoundError, fmt::format("update with the requested version {} was not found", target)));
  }

  // Nothing: a patch the installed release cannot take.
  Result<std::optional<Update>> getUpdate(const Context& ctx, const std::string& url, const config::KrConfig& kr,
                                          std::string_view name) {
    auto log = logger::WithCtxOpID(ctx);
    auto dir = detail::MakeTempDir("custom-repo-updates-");
    if (!dir) {
      log.Errorf("Could not create the temp directory: {}", logger::TruncatedError(dir.error().Text()));
      return Fail(NewError(DirectoryError, "error while creating directory for downloading updates from custom repo"));
    }
    auto [f, s] = component::upgraderepo::DownloadManifest(
        ctx, dir->fixed, detail::RepositoryOf(url, kr),
        component::upgraderepo::File{.Path = "package-pool/" + std::string(name)});
    if (!s) {
      log.Errorf("Could not download {}: {}", logger::Truncated(name), logger::TruncatedError(s.error().Text()));
      detail::RemoveTempDir(ctx, *dir);
      return Fail(s.error());
    }
    const std::string local = dir->real + "/" + std::string(name);
    auto m = upgrade::manifest::DecodeFile(local);
    detail::RemoveTempDir(ctx, *dir);
    if (!m) {
      log.Errorf("Could not parse {}: {}", logger::Truncated(local), logger::TruncatedError(m.error().Text()));
      return Fail(NewError(RepositoryCorruptedError,
                           fmt::format("Could not parse update details from manifest file {}", dir->fixed + "/" + std::string(name))));
    }
    if (auto p = m->ParseUpdate(ctx); !p) {
      log.Errorf("Could not normalise {}: {}", logger::Truncated(local), logger::TruncatedError(p.error().Text()));
      return Fail(NewError(RepositoryCorruptedError, "error while parsing manifest file"));
    }
    if (name == kRPMManifestFile) {
      auto ok = m->Header.SupportsPatchingFromSource(ctx, kr.Version, kr.Build, kr.ReleaseDate);
      if (!ok) return Fail(ok.error());
      if (!*ok) {
        log.Infof("Patch {} is not supported from source {}",
                  logger::Truncated(m->Header.Version), logger::Truncated(kr.Version));
        return std::optional<Update>{};
      }
    }
    Update u = static_cast<const Update&>(m->Header);
    u.RebootRequired = m->Header.LeafService.empty() ? internal::IsRebootRequiredForRPMs(ctx, m->Files) : false;
    return std::optional<Update>{std::move(u)};
  }
};

}  // namespace

namespace internal {

bool IsRebootRequiredForRPMs(const Context& ctx, const std::map<std::string, upgrade::manifest::RpmFile>& files) {
  auto log = logger::WithCtxOpID(ctx);
  for (const auto& [name, f] : files) log.Infof("Reboot requirement for updating RPM {} to {} will be checked ",
                                                logger::Truncated(name), logger::Truncated(f.Version));
  auto list = rpm::GetRebootRPMs(ctx);
  if (!list) {
    log.Warnf("Error while getting reboot RPM list. Defaulting to true: {}",
              logger::TruncatedError(list.error().Text()));
    return true;
  }
  for (const auto& e : *list) {
    auto f = files.find(e.RPMName);
    if (f == files.end()) continue;
    log.Infof("Checking if RPM {} requires reboot on update to {} ",
              logger::Truncated(e.RPMName), logger::Truncated(f->second.Version));
    auto need = rpm::RequiresRebootOnUpdate(ctx, f->second.Version, e.RPMName, e.Command);
    if (!need) {
      log.Warnf("Error while checking if update requires reboot for rpm: {}, Defaulting to true: {}", e.RPMName,
                need.error().Text());
      return true;
    }
    log.Infof("Reboot required for updating rpm {} to version {} is {}",
              logger::Truncated(e.RPMName), logger::Truncated(f->second.Version), *need);
    if (*need) return true;
  }
  return false;
}

}  // namespace internal

std::shared_ptr<UpdateRepo> NewCustomRepo() { return std::make_shared<customRepo>(); }

}  // namespace zelc::discovery::updateprovider

// The upgrade repository adapter: where the upgrade scripts come from (the
// user's repository or the local depot), manifests and files downloaded and
// verified, the OVA located in the depot's catalogue, the scripts package
// found and unpacked, checksums and the repository's version.
#include <cmath>

#include <fmt/format.h>

#include "server/component/upgraderepo/upgraderepo.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/certificates/certificates.h"
#include "server/util/preld/preld.h"
#include "server/zor/internal/adapter/infra.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace repo = component::upgraderepo;
constexpr const char* kUrM = "korvane.deployment.migration_upgrade.";

std::string urM(std::string_view rest) { return std::string(kUrM) + std::string(rest); }

Error urUnset(const char* what) { return Error(std::string("the repository operation ") + what + " is not available"); }

Error urManifestLoad() { return steps::Localized(urM("repository.manifest.load.error"), urM("repository.manifest.load.resolution")); }

// The version as the locate errors name it: the build only when there is one.
std::string urVersionText(const util::appliance::Version& v) {
  return v.Build == 0 ? v.Version : fmt::format("{}.{}", v.Version, v.Build);
}

// Minutes to the nearest whole one, without decimals.
std::string urMinutes(std::chrono::nanoseconds d) {
  return fmt::format("{}", std::llround(std::chrono::duration<double, std::ratio<60>>(d).count()));
}

// The file, directory and repository of a transfer.
struct urInputs {
  repo::File file;
  std::string dir;
  repo::Repository repository;
};
Result<urInputs> urLoad(const Context& ctx, const Var<cfg::File>& file, const Var<std::string>& dir,
                        const Var<cfg::Repository>* repository) {
  urInputs in;
  auto f = file.Load(ctx);
  if (!f) return Fail(f.error());
  in.file = FromCatalogue(*f);
  auto d = dir.Load(ctx);
  if (!d) return Fail(d.error());
  in.dir = std::move(*d);
  if (repository) {
    auto r = repository->Load(ctx);
    if (!r) return Fail(r.error());
    auto rr = FromCatalogue(*r);
    if (!rr) return Fail(rr.error());
    in.repository = std::move(*rr);
  }
  return in;
}

// A transfer's failure as the user reads it: the time-out names its length
// in minutes, any other failure the address that was asked.
Error urDownloadError(const Status& s, const repo::Repository& r, const repo::File& f) {
  if (s.error().Is(repo::config::ErrTimeout))
    return steps::Localized(urM("download_file_timeout"), urM("download_file_timeout.resolution"), {f.Path, r.URL},
                            {urMinutes(f.DownloadTimeout), f.Path, r.URL});
  return steps::Localized(urM("download_file_failed"), urM("download_file_failed.resolution"), {f.Path, r.URL},
                          {f.RemotePath ? f.RemotePath->String() : std::string()});
}

Step urTransfer(const char* method, const upgradeRepoOps::Fetch& fetch, Var<cfg::File> file, Var<std::string> dir,
                Var<cfg::Repository> repository) {
  return NewStep(UpgradeRepo::kPrefix, method, {file.String(), dir.String(), repository.String()},
                 [method, fetch, file, dir, repository](const Context& ctx) -> steps::ExecResult {
                   auto in = urLoad(ctx, file, dir, &repository);
                   if (!in) return steps::Failed(in.error());
                   auto [got, s] = fetch ? fetch(ctx, in->dir, in->repository, in->file)
                                         : std::pair{in->file, Status(Fail(urUnset(method)))};
                   if (!s) {
                     logger::WithCtxOpID(ctx).Errorf("{} of {} failed: {}",
                                                     logger::Truncated(method), logger::Truncated(got.Path),
                                                     logger::TruncatedError(s.error().Text()));
                     return steps::Failed(urDownloadError(s, in->repository, got));
                   }
                   if (auto st = file.Store(ctx, ToCatalogue(got)); !st) return steps::Failed(st.error());
                   return steps::Done(got.LocalPath);
                 });
}

}  // namespace

upgradeRepoOps UpgradeRepoComponentOps() {
  upgradeRepoOps o;
  o.getDepot = repo::GetDepot;
  o.metaDir = util::preld::GetKorvaneMetaDir;
  o.locateFile = [](const Context& ctx, const std::string& dir, const std::string& pattern,
                    const util::appliance::Version& v) { return repo::LocateFile(ctx, dir, pattern, v); };
  o.downloadFile = repo::DownloadFile;
  o.downloadManifest = repo::DownloadManifest;
  o.findPackage = repo::FindPackage;
  o.calculateChecksum = repo::CalculateChecksum;
  o.getVersion = repo::GetVersion;
  // The folder is the appliance's: unpacked under the file root.
  o.unzip = [](const Context& ctx, const std::string& zip, const std::string& dest) {
    return repo::Unzip(ctx, zip, util::file::Name(dest));
  };
  return o;
}

std::shared_ptr<UpgradeRepo> NewUpgradeRepo() {
  auto u = std::make_shared<upgradeRepoImpl>();
  u->ops = UpgradeRepoComponentOps();
  return u;
}

Step upgradeRepoImpl::GetDepot() const {
  auto f = ops.getDepot;
  return NewStep(kPrefix, "GetDepot", {}, [f](const Context& ctx) -> steps::ExecResult {
    repo::Repository d = f ? f() : repo::GetDepot();
    if (auto s = cfg::UpgRepoDepot.Store(ctx, ToCatalogue(d)); !s) return steps::Failed(s.error());
    return steps::Done(d.URL);
  });
}

Step upgradeRepoImpl::SetStageDir(Provider ucp) const {
  return NewStep(kPrefix, "SetStageDir", {}, [ucp](const Context& ctx) -> steps::ExecResult {
    std::string dir = ucp ? ucp->Get().UpgradeParameters.ScriptsLocation.LocalPath : std::string();
    if (auto s = cfg::UpgRepoStageDir.Store(ctx, dir); !s) return steps::Failed(s.error());
    return steps::Done(dir);
  });
}

Step upgradeRepoImpl::IsCustomScriptRepoSet(Provider ucp) const {
  return NewStep(kPrefix, "IsCustomScriptRepoSet", {}, [ucp](const Context&) -> steps::ExecResult {
    bool set = ucp && !ucp->Get().UpgradeParameters.ScriptsLocation.RepositorySettings.URL.empty();
    return steps::Done(steps::YesNo(set));
  });
}

Step upgradeRepoImpl::SetCustomScriptRepo(Provider ucp) const {
  return NewStep(kPrefix, "SetCustomScriptRepo", {}, [ucp](const Context& ctx) -> steps::ExecResult {
    zelc::upgrade::datamodels::RepositorySettings rs;
    if (ucp) rs = ucp->Get().UpgradeParameters.ScriptsLocation.RepositorySettings;
    repo::Repository r{.URL = rs.URL, .Username = rs.Username, .Password = rs.Password,
                       .InsecureSkipVerify = !rs.SSLVerify};
    // Without verification the certificate would pin nothing.
    if (rs.SSLVerify && !rs.Certificate.empty()) {
      auto c = util::certificates::Parse(rs.Certificate);
      if (!c) {
        logger::WithCtxOpID(ctx).Errorf("Failed to parse provided certificate: {}",
                                        logger::TruncatedError(c.error().Text()));
        return steps::Failed(steps::Localized(urM("certificate_validations.failed_to_parse.error"),
                                              urM("certificate_validations.failed_to_parse.resolution"),
                                              {rs.Certificate}));
      }
      r.Certificate = util::certificates::EncodeDER(c->get());
    }
    if (auto s = cfg::UpgRepoRepository.Store(ctx, ToCatalogue(r)); !s) return steps::Failed(s.error());
    return steps::Done(r.URL);
  });
}

Step upgradeRepoImpl::SetDepotScriptRepo(Var<util::appliance::Version> version) const {
  auto meta = ops.metaDir;
  return NewStep(kPrefix, "SetDepotScriptRepo", {version.String()},
                 [meta, version](const Context& ctx) -> steps::ExecResult {
                   auto v = version.Load(ctx);
                   if (!v) return steps::Failed(v.error());
                   auto d = cfg::UpgRepoDepot.Load(ctx);
                   if (!d) return steps::Failed(d.error());
                   const std::string dir = meta ? meta(ctx) : std::string();
                   const std::string url = d->URL + dir + v->Version + "/";
                   logger::WithCtxOpID(ctx).Infof("Setting depot script repo URL: {} (using korvane_meta_dir: {})", url,
                                                  dir);
                   cfg::Repository r;
                   r.URL = url;
                   if (auto s = cfg::UpgRepoRepository.Store(ctx, r); !s) return steps::Failed(s.error());
                   return steps::Done(url);
                 });
}

Step upgradeRepoImpl::SetDepotFileLocation(Var<cfg::File> file, Var<cfg::Repository> repository, Var<std::string> dir,
                                           Var<std::string> pattern, Var<util::appliance::Version> version) const {
  auto f = ops.locateFile;
  return NewStep(kPrefix, "SetDepotFileLocation", {file.String(), dir.String()},
                 [f, file, repository, dir, pattern, version](const Context& ctx) -> steps::ExecResult {
                   auto d = dir.Load(ctx);
                   if (!d) return steps::Failed(d.error());
                   auto p = pattern.Load(ctx);
                   if (!p) return steps::Failed(p.error());
                   auto v = version.Load(ctx);
                   if (!v) return steps::Failed(v.error());
                   auto [found, s] = f ? f(ctx, *d, *p, *v) : std::pair{repo::File{}, Status(Fail(urUnset("LocateFile")))};
                   if (!s) {
                     logger::WithCtxOpID(ctx).Errorf("Failed to locate {} for {}: {}",
                                                     logger::Truncated(*p), logger::Truncated(v->String()),
                                                     logger::TruncatedError(s.error().Text()));
                     if (s.error().Is(repo::config::ErrPVC))
                       return steps::Failed(
                           steps::Localized(urM("preld_pvc_not_found.text"), urM("preld_pvc_not_found.resolution")));
                     const std::string vt = urVersionText(*v);
                     return steps::Failed(steps::Localized(urM("preld_file_not_found.text"),
                                                           urM("preld_file_not_found.resolution"), {*p, vt}, {*p, vt}));
                   }
                   auto depot = cfg::UpgRepoDepot.Load(ctx);
                   if (!depot) return steps::Failed(depot.error());
                   if (auto st = file.Store(ctx, ToCatalogue(found)); !st) return steps::Failed(st.error());
                   if (auto st = repository.Store(ctx, *depot); !st) return steps::Failed(st.error());
                   return steps::Done(found.Path);
                 });
}

Step upgradeRepoImpl::DownloadManifest(Var<cfg::File> file, Var<std::string> dir, Var<cfg::Repository> r) const {
  return urTransfer("DownloadManifest", ops.downloadManifest, file, dir, r);
}

Step upgradeRepoImpl::DownloadFile(Var<cfg::File> file, Var<std::string> dir, Var<cfg::Repository> r) const {
  return urTransfer("DownloadFile", ops.downloadFile, file, dir, r);
}

Step upgradeRepoImpl::FindPackage(Var<cfg::File> file, Var<std::string> dir) const {
  auto f = ops.findPackage;
  return NewStep(kPrefix, "FindPackage", {file.String(), dir.String()},
                 [f, file, dir](const Context& ctx) -> steps::ExecResult {
                   auto in = urLoad(ctx, file, dir, nullptr);
                   if (!in) return steps::Failed(in.error());
                   const std::string name = in->file.PackageName;
                   auto [found, s] = f ? f(ctx, in->dir, name) : std::pair{repo::File{}, Status(Fail(urUnset("FindPackage")))};
                   if (!s) {
                     logger::WithCtxOpID(ctx).Errorf("Failed to read the repository manifest in {}: {}", in->dir,
                                                     s.error().Text());
                     return steps::Failed(urManifestLoad());
                   }
                   if (found.Path.empty())
                     return steps::Failed(steps::Localized(urM("repository.package.missing.error"),
                                                           urM("repository.package.missing.resolution"), {name}, {name}));
                   // The record keeps what it held (its time-out, its flags);
                   // the package's place and checksum come from the manifest.
                   repo::File out = in->file;
                   out.Path = found.Path;
                   out.Checksum = found.Checksum;
                   out.ChecksumAlgorithm = found.ChecksumAlgorithm;
                   if (auto st = file.Store(ctx, ToCatalogue(out)); !st) return steps::Failed(st.error());
                   return steps::Done(name);
                 });
}

Step upgradeRepoImpl::CalculateChecksum(Var<cfg::File> file) const {
  auto f = ops.calculateChecksum;
  return NewStep(kPrefix, "CalculateChecksum", {file.String()}, [f, file](const Context& ctx) -> steps::ExecResult {
    auto loaded = file.Load(ctx);
    if (!loaded) return steps::Failed(loaded.error());
    if (!loaded->Checksum.empty()) return steps::Done(loaded->Checksum);
    auto [done, s] = f ? f(ctx, FromCatalogue(*loaded))
                       : std::pair{FromCatalogue(*loaded), Status(Fail(urUnset("CalculateChecksum")))};
    if (!s) {
      logger::WithCtxOpID(ctx).Errorf("Failed to compute the checksum of {}: {}",
                                      logger::Truncated(loaded->LocalPath), logger::TruncatedError(s.error().Text()));
      return steps::Failed(BareError());
    }
    if (auto st = file.Store(ctx, ToCatalogue(done)); !st) return steps::Failed(st.error());
    return steps::Done(done.Checksum);
  });
}

Step upgradeRepoImpl::GetVersion(Var<std::string> dir) const {
  auto f = ops.getVersion;
  return NewStep(kPrefix, "GetVersion", {dir.String()}, [f, dir](const Context& ctx) -> steps::ExecResult {
    auto d = dir.Load(ctx);
    if (!d) return steps::Failed(d.error());
    auto v = f ? f(ctx, *d) : Result<util::appliance::Version>(Fail(urUnset("GetVersion")));
    if (!v) {
      logger::WithCtxOpID(ctx).Errorf("Failed to read the repository version in {}: {}",
                                      logger::Truncated(*d), logger::TruncatedError(v.error().Text()));
      return steps::Failed(urManifestLoad());
    }
    if (auto s = cfg::UpgRepoRepositoryVersion.Store(ctx, *v); !s) return steps::Failed(s.error());
    return steps::Done(v->String());
  });
}

Step upgradeRepoImpl::Unzip(Var<cfg::File> file, Var<std::string> dir) const {
  auto f = ops.unzip;
  return NewStep(kPrefix, "Unzip", {file.String(), dir.String()}, [f, file, dir](const Context& ctx) -> steps::ExecResult {
    auto in = urLoad(ctx, file, dir, nullptr);
    if (!in) return steps::Failed(in.error());
    Status s = f ? f(ctx, in->file.LocalPath, in->dir) : Fail(urUnset("Unzip"));
    if (s) return steps::Done();
    logger::WithCtxOpID(ctx).Errorf("Failed to unpack {} into {}: {}",
                                    logger::Truncated(in->file.LocalPath), logger::Truncated(in->dir),
                                    logger::TruncatedError(s.error().Text()));
    return steps::Failed(BareError());
  });
}

}  // namespace zelc::zor::internal::adapter

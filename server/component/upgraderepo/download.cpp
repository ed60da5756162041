/*
 * Fetches files and manifests from a repository, checks them against checksums, and looks up what
 * to fetch in the catalogues. Work passes through DownloadFile: it completes the paths, reuses a
 * local copy that matches its checksum, else copies or runs curl, then verifies the result. The
 * manifest functions build on it by fetching a companion file beside the manifest, before or after
 * it. LocateFile and FindPackage only fill in a File's path and checksum; the local path and
 * remote URL are set later by SetPaths. Functions returning a File hand one back beside the Status
 * even on failure.
 */
#include <arpa/inet.h>

#include <fmt/format.h>

#include "server/component/upgraderepo/internal/curl/curl.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/logger/logger.h"
#include "server/util/checksum/checksum.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/retry/retry.h"

namespace zelc::component::upgraderepo {

namespace {

namespace curl = internal::curl;
using config::MakeError;

// Covers "file" URLs and plain paths, which have no scheme. The remote path is set by SetPaths, so
// the answer is false for a File that has not been through it.
bool IsLocal(const File& f) {
  if (!f.RemotePath) return false;
  const std::string& s = f.RemotePath->Scheme();
  return s.empty() || s == "file";
}

// With SkipLocalCopy the local path can be the repository's own file, such as
// /storage/repo/p/f.iso. Removing it would destroy the source, so cleanup leaves it alone and
// reports success.
Status RemoveLocalFile(const File& f) {
  if (IsLocal(f) && f.LocalPath == f.RemotePath->Path()) return Ok();
  auto r = util::file::Remove(f.LocalPath);
  if (!r) return Fail(r.error());
  return Ok();
}

// A local repository's file is copied only from beneath the repository's
// own folder, no link or ".." leading out of it; a listed path whose clean
// form leaves the folder is refused. A folder below the storage folder is
// one of the appliance's (under the root prefix), another one is taken as
// it is named.
Status DownloadLocal(const config::Repository& r, const File& f) {
  const std::string src = f.RemotePath->Path();
  if (f.LocalPath == src) return Ok();
  auto u = quarn::bindings::Uri::Parse(r.URL);
  // A URL that does not parse gives an empty folder, which the test for a leading "/" below then
  // refuses.
  const std::string folder = u ? util::file::Clean(u->Path()) : std::string();
  // The closing slash makes the prefix test stop at a folder border: "/storage/repo2/x" does not
  // lie beneath "/storage/repo". The root folder already ends in a slash, and a second one would
  // match nothing.
  const std::string beneath = folder == "/" ? folder : folder + "/";
  if (!folder.starts_with('/') || !src.starts_with(beneath) || src.size() == beneath.size()) {
    return Fail(fmt::format("the file {} leaves the repository folder {}", logger::Truncated(src),
                            logger::Truncated(folder)));
  }
  // The slash added to the folder lets "/storage" itself count as below the storage root, while
  // "/storagex" does not.
  const bool appliance = (folder + "/").starts_with(std::string(config::kLocalRepositoryRoot) + "/");
  // The source is passed relative to the folder, for example "p/f.iso", so that the copy can
  // resolve it beneath that folder.
  return util::file::CopyBeneath(appliance ? util::file::Name(folder) : folder, src.substr(beneath.size()),
                                 f.LocalPath);
}

// A run stopped by its time limit: the retry loop's deadline, or curl's
// own "--max-time" (exit status 28).
bool TimedOut(const Error& e) {
  // Decides whether DownloadFile reports ErrTimeout or ErrDownload. The payload pointer is null
  // when the error carries no exit status, hence the test before reading the code.
  if (e.Is(util::retry::ErrTimeoutReached)) return true;
  const auto* st = e.Payload<util::exec::ExitStatus>();
  return st && st->code == 28;
}

// Without user info: the text goes to logs and error texts.
std::string RemoteText(const File& f) { return f.RemotePath ? RedactURL(f.RemotePath->String()) : std::string(); }

bool IsLoopbackHost(std::string h) {
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// A ".sha256" file beside a manifest proves nothing against whoever serves
// both, and the manifest names the scripts that run as root: it is taken
// only from a server whose identity TLS proved, from this appliance's own
// loopback depot, or from a local path.
bool ChecksumChannelTrusted(const Repository& r, const File& m) {
  if (IsLocal(m)) return true;
  if (!m.RemotePath) return false;
  // With https the answer hangs on certificate checks being on; InsecureSkipVerify turns it to
  // false. Schemes other than https and http are refused by the last line unless the file is
  // local.
  if (m.RemotePath->Scheme() == "https") return !r.InsecureSkipVerify;
  return m.RemotePath->Scheme() == "http" && IsLoopbackHost(m.RemotePath->Host());
}

// The refusal of a checksummed manifest from an unproven server; none when
// the channel is trusted (or the URL does not parse: the download reports that).
std::optional<std::pair<File, Status>> RefuseUntrustedChecksum(const Context& ctx, const std::string& dir,
                                                               const Repository& r, const File& m) {
  // The paths are completed on a copy only to learn the scheme and host, before anything is
  // fetched.
  auto [probe, ps] = r.SetPaths(m, dir);
  if (!ps || ChecksumChannelTrusted(r, probe)) return std::nullopt;
  Error e = MakeError(config::ErrVerify, fmt::format("a '.sha256' manifest is accepted only over verified TLS or "
                                                     "from the local depot: {}",
                                                     RemoteText(probe)));
  logger::WithCtxOpID(ctx).Errorf("Download manifest [{}] failed: {}",
                                  logger::Truncated(RemoteText(probe)), logger::TruncatedError(e.Text()));
  return std::pair<File, Status>{std::move(probe), Fail(e)};
}

}  // namespace

// Errors carry a class: ErrDownload for a bad URL or failed fetch, ErrTimeout for a run out of
// time, ErrVerify for a wrong checksum. The returned File has its paths filled in, so callers
// should go on with that one instead of the File they passed.
std::pair<File, Status> DownloadFile(const Context& ctx, const std::string& dir, const Repository& r, File f) {
  auto log = logger::WithCtxOpID(ctx);
  auto [done, ps] = r.SetPaths(std::move(f), dir);
  f = std::move(done);
  if (!ps) {
    log.Errorf("Download file failed: invalid URL ({}, {}): {}",
               logger::Truncated(RedactURL(r.URL)), logger::Truncated(f.Path),
               logger::Truncated(RedactURL(ps.error().Text())));
    return {std::move(f), Fail(MakeError(config::ErrDownload, ps.error().Text()))};
  }
  const std::string remote = RemoteText(f);
  log.Infof("Download file [{}] to [{}]", logger::Truncated(remote), logger::Truncated(f.LocalPath));
  // A local file that already matches is kept and nothing is fetched. A missing or different file
  // simply falls through to the download. Without a checksum there is nothing to compare, so the
  // file is fetched again each time.
  if (!f.Checksum.empty() && util::checksum::VerifyFile(ctx, f.LocalPath, f.Checksum, f.ChecksumAlgorithm)) {
    log.Infof("Download file [{}] already downloaded", logger::Truncated(remote));
    return {std::move(f), Ok()};
  }
  // Clears an old copy before the fetch. Failing to do so is only a warning, since the fetch and
  // the check after it decide the outcome.
  if (auto s = RemoveLocalFile(f); !s)
    log.Warnf("Download file [{}] failed to cleanup [{}]: {}",
              logger::Truncated(remote), logger::Truncated(f.LocalPath), logger::TruncatedError(s.error().Text()));

  std::optional<Error> err;
  Status fetched = IsLocal(f) ? DownloadLocal(r, f) : curl::Run(ctx, curl::Params{r, f});
  if (!fetched) {
    const Error& e = fetched.error();
    err = MakeError(TimedOut(e) ? config::ErrTimeout : config::ErrDownload, e.Text());
  } else if (!f.Checksum.empty()) {
    // A checksum that is only separators is refused here, not skipped.
    if (auto v = util::checksum::VerifyFile(ctx, f.LocalPath, f.Checksum, f.ChecksumAlgorithm); !v)
      err = MakeError(config::ErrVerify, v.error().Text());
  }
  // A failed fetch or check must not leave a partial or wrong file at the local path for a later
  // step to pick up. If the cleanup fails as well, that is logged and the first error is still the
  // one returned.
  if (err) {
    if (auto s = RemoveLocalFile(f); !s)
      log.Errorf("Download file [{}] failed to cleanup [{}]: {}",
                 logger::Truncated(remote), logger::Truncated(f.LocalPath), logger::TruncatedError(s.error().Text()));
    log.Errorf("Download file [{}] failed: {}", logger::Truncated(remote), logger::TruncatedError(err->Text()));
    return {std::move(f), Fail(*err)};
  }
  log.Infof("Download file [{}] completed", logger::Truncated(remote));
  return {std::move(f), Ok()};
}

// Fetches the manifest first, then its companion file, and compares the two last. An empty
// ValidationType means ".sha256".
std::pair<File, Status> DownloadManifest(const Context& ctx, const std::string& dir, const Repository& r, File m) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Download manifest");
  // Runs before the first fetch, so a refused server is not asked for the manifest at all.
  if (m.ValidationType.empty() || m.ValidationType == ".sha256") {
    if (auto refused = RefuseUntrustedChecksum(ctx, dir, r, m)) return std::move(*refused);
  }
  auto [got, s] = DownloadFile(ctx, dir, r, std::move(m));
  m = std::move(got);
  if (!s) {
    log.Errorf("Download manifest [{}] failed: {}",
               logger::Truncated(RemoteText(m)), logger::TruncatedError(s.error().Text()));
    return {std::move(m), s};
  }
  File sig = m;
  if (m.ValidationType.empty() || m.ValidationType == ".sha256") {
    sig.Path = m.Path + ".sha256";
  } else if (m.ValidationType == ".sig") {
    // Replaces the extension: "/manifest/manifest-latest.xml" becomes
    // "/manifest/manifest-latest.sig". A dot counts only after the last slash; otherwise
    // "/v1.2/manifest" would be cut to "/v1" instead of becoming "/v1.2/manifest.sig".
    auto slash = m.Path.rfind('/');
    auto dot = m.Path.rfind('.');
    sig.Path = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? m.Path.substr(0, dot) : m.Path) +
               ".sig";
  } else {
    Error e = MakeError(config::ErrVerify, fmt::format("invalid signature pattern: '{}'", m.ValidationType));
    log.Errorf("Download manifest [{}] failed: {}", logger::Truncated(RemoteText(m)), logger::TruncatedError(e.Text()));
    return {std::move(m), Fail(e)};
  }
  sig.LocalPath = m.Path + ".sha256";
  // The companion starts as a copy of the manifest's File, so the manifest's checksum has to go,
  // or DownloadFile would hold the companion to it. The remote path is worked out anew from
  // sig.Path.
  sig.Checksum.clear();
  sig.ChecksumAlgorithm.clear();
  sig.RemotePath.reset();
  auto [sigFile, ss] = DownloadFile(ctx, dir, r, std::move(sig));
  if (!ss) {
    log.Errorf("Download manifest signature [{}] failed: {}",
               logger::Truncated(RemoteText(sigFile)), logger::TruncatedError(ss.error().Text()));
    return {std::move(m), ss};
  }
  if (auto v = util::checksum::Signature(ctx, m.LocalPath, "sha256"); !v) {
    Error e = MakeError(config::ErrVerify, v.error().Text());
    log.Errorf("Download manifest [{}] failed: {}", logger::Truncated(RemoteText(m)), logger::TruncatedError(e.Text()));
    return {std::move(m), Fail(e)};
  }
  log.Infof("Download manifest [{}] completed", logger::Truncated(RemoteText(m)));
  return {std::move(m), Ok()};
}

// Takes the checksum file first, unlike DownloadManifest. The digest is then known when the
// manifest's turn comes, so DownloadFile can keep a local manifest that still matches and remove a
// fetched one that does not.
std::pair<File, Status> DownloadManifestWithChecksum(const Context& ctx, const std::string& dir, const Repository& r,
                                                     File m) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Download manifest with checksum");
  if (auto refused = RefuseUntrustedChecksum(ctx, dir, r, m)) return std::move(*refused);
  File sum = m;
  sum.Path += ".sha256";
  sum.Checksum.clear();
  sum.ChecksumAlgorithm.clear();
  auto [sumFile, s] = DownloadFile(ctx, dir, r, std::move(sum));
  if (!s) {
    log.Errorf("Download manifest [{}] with checksum failed: {}",
               logger::Truncated(m.Path), logger::TruncatedError(s.error().Text()));
    return {std::move(m), s};
  }
  // Only the first line matters; a checksum file is small.
  constexpr size_t kMaxLines = 1;
  size_t seen = 0;
  // Keeps the first line and stops there: seen goes from 0 to 1, which reaches kMaxLines.
  auto lines = util::file::ReadWithFilter(sumFile.LocalPath, [&](std::string_view, bool* keep, bool* stop) {
    *keep = true;
    *stop = ++seen >= kMaxLines;
  });
  if (!lines) {
    Error e = MakeError(config::ErrVerify, lines.error().Text());
    log.Errorf("Download manifest [{}] with checksum failed to read {}: {}",
               logger::Truncated(m.Path), logger::Truncated(sumFile.LocalPath),
               logger::TruncatedError(lines.error().Text()));
    return {std::move(m), Fail(e)};
  }
  // An empty digest must be refused here, because DownloadFile takes an empty Checksum to mean
  // that no check is wanted and would accept any manifest.
  if (lines->empty() || (*lines)[0].empty()) {
    Error e = MakeError(config::ErrVerify, fmt::format("missing checksum in {} for {}", sumFile.LocalPath, m.Path));
    log.Errorf("Download manifest [{}] with checksum failed: {}",
               logger::Truncated(m.Path), logger::TruncatedError(e.Text()));
    return {std::move(m), Fail(e)};
  }
  // The digest just read replaces any checksum the caller had put in m.
  File want = m;
  want.Checksum = (*lines)[0];
  want.ChecksumAlgorithm = "sha256";
  auto [got, gs] = DownloadFile(ctx, dir, r, std::move(want));
  if (!gs) {
    log.Errorf("Download manifest [{}] with checksum failed: {}",
               logger::Truncated(m.Path), logger::TruncatedError(gs.error().Text()));
    return {std::move(got), gs};
  }
  log.Infof("Download manifest [{}] with checksum completed", logger::Truncated(m.Path));
  return {std::move(got), Ok()};
}

// Asks for the size by a header request, without fetching the file. The size is -1 whenever the
// Status is a failure. Only the remote URL matters here, so SetPaths gets an empty folder.
std::pair<int64_t, Status> GetFileSize(const Context& ctx, const Repository& r, File f) {
  auto log = logger::WithCtxOpID(ctx);
  auto [done, ps] = r.SetPaths(std::move(f), "");
  if (!ps) {
    log.Errorf("GetFileSize failed: invalid URL ({}, {}): {}",
               logger::Truncated(RedactURL(r.URL)), logger::Truncated(done.Path),
               logger::Truncated(RedactURL(ps.error().Text())));
    return {-1, ps};
  }
  auto [size, s] = curl::RunHead(ctx, "content-length:", curl::Params{r, std::move(done)});
  if (!s) {
    log.Error("GetFileSize failed");
    return {-1, s};
  }
  return {size, Ok()};
}

// Success does not promise a checksum. With both fields set the File is returned unread, even if
// the file on disk has changed since; without an algorithm the checksum is cleared, as a digest of
// unknown kind cannot be checked. Only an algorithm without a checksum leads to reading the file
// at LocalPath.
std::pair<File, Status> CalculateChecksum(const Context& ctx, File f) {
  auto log = logger::WithCtxOpID(ctx);
  if (!f.ChecksumAlgorithm.empty() && !f.Checksum.empty()) {
    log.Infof("Calculate checksum [{}]: already calculated", logger::Truncated(f.LocalPath));
    return {std::move(f), Ok()};
  }
  if (f.ChecksumAlgorithm.empty()) {
    log.Infof("Calculate checksum [{}]: no algorithm", logger::Truncated(f.LocalPath));
    f.Checksum.clear();
    return {std::move(f), Ok()};
  }
  log.Infof("Calculate checksum [{}], ({})", logger::Truncated(f.LocalPath), logger::Truncated(f.ChecksumAlgorithm));
  auto sum = util::checksum::GetFile(ctx, f.LocalPath, f.ChecksumAlgorithm);
  if (!sum) {
    log.Errorf("Calculate checksum [{}] failed: {}",
               logger::Truncated(f.LocalPath), logger::TruncatedError(sum.error().Text()));
    return {std::move(f), Fail(sum.error())};
  }
  f.Checksum = *sum;
  log.Infof("Calculate checksum [{}] completed", logger::Truncated(f.LocalPath));
  return {std::move(f), Ok()};
}

// Plain http is enough for manifests with a ".sha256" file only because the host is loopback; with
// another host here RefuseUntrustedChecksum would turn them down.
Repository GetDepot() { return Repository{.URL = "http://localhost:1080/depot"}; }

// Reads the catalogue from a local folder and fetches nothing. An unreadable catalogue gives
// ErrPVC, no match for pattern and version gives ErrFind, so callers can tell the two apart.
std::pair<File, Status> LocateFile(const Context& ctx, const std::string& catalogueDir, std::string_view pattern,
                                   const util::appliance::Version& v) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Find PRELD file [{}] for version [{}]", logger::Truncated(pattern), logger::Truncated(v.String()));
  auto pvc = config::ReadPVC(catalogueDir);
  if (!pvc) {
    log.Errorf("Find PRELD file failed: failed to read PVC: {}", logger::TruncatedError(pvc.error().Text()));
    return {File{}, Fail(MakeError(config::ErrPVC, pvc.error().Text()))};
  }
  auto found = pvc->FindFile(pattern, v);
  if (!found) {
    log.Errorf("Find PRELD file failed: {}", logger::TruncatedError(found.error().Text()));
    return {File{}, Fail(MakeError(config::ErrFind, found.error().Text()))};
  }
  // The path is relative to the depot's URL: "x-9.0.2-patch.iso" becomes
  // "PROD/COMP/KORVANE/x-9.0.2-patch.iso".
  File f{.Path = fmt::format("PROD/COMP/KORVANE/{}", found->FileName), .Checksum = found->Checksum,
         .ChecksumAlgorithm = "sha256", .Size = found->Size};
  log.Infof("Found PRELD file [{}]", logger::Truncated(f.Path));
  return {std::move(f), Ok()};
}

// Expects the manifest to be in dir already. The first package of that name in document order
// wins. A name that is not listed is no error: the Status is Ok and Path stays empty, so callers
// must look at Path.
std::pair<File, Status> FindPackage(const Context& ctx, const std::string& dir, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Find package {}", logger::Truncated(name));
  File f{.PackageName = name};
  auto m = config::ReadManifest(dir);
  if (!m) {
    log.Errorf("Find package failed: failed to read repository's manifest: {}",
               logger::TruncatedError(m.error().Text()));
    return {std::move(f), Fail(m.error())};
  }
  for (const auto& pg : m->PackageGroups)
    for (const auto& g : pg.Groups)
      for (const auto& p : g.Packages) {
        if (p.Name != name) continue;
        f.Path = p.Location;
        f.Checksum = p.Sha256;
        // The algorithm is named only when there is a SHA-256 digest, so both fields are set or
        // both are empty. The manifest's SHA-1 value is not carried over.
        if (!p.Sha256.empty()) f.ChecksumAlgorithm = "sha256";
        log.Infof("Find package {} completed", logger::Truncated(name));
        return {std::move(f), Ok()};
      }
  log.Warn("Find package failed: package not found in repository's manifest");
  return {std::move(f), Ok()};
}

}  // namespace zelc::component::upgraderepo

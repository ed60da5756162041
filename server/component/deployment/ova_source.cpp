/*
 * Describes where an upgrade's OVA comes from and checks an OVA that is already on disk.
 * CreateDownloadParams splits a location URL into a repository (the folder) and a file (the last
 * path element), while GetOvaPathInIso finds the image in a mounted folder. ValidateLocalOva joins
 * repository and file again through SetPaths, then looks at the file itself and, if that gave no
 * error, at its checksum. What is wrong with the OVA comes back as notifications; a failed Status
 * means the paths could not be worked out.
 */
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "server/component/deployment/ova.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/certificates/certificates.h"
#include "server/util/checksum/checksum.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::component::deployment {
namespace {

using namespace std::chrono_literals;
using util::message::Definition;

constexpr Definition kOvaMissing{"korvane.deployment.migration_upgrade.failed_to_find_offline_ova.error",
                                 "korvane.deployment.migration_upgrade.failed_to_find_offline_ova.resolution"};
constexpr Definition kOvaUnreadable{"korvane.deployment.migration_upgrade.failed_to_validate_offline_ova.error",
                                    "com.tarvik.korvane.zelc.general_resolution"};
constexpr Definition kOvaNotRegular{"korvane.deployment.migration_upgrade.offline_ova_is_not_regular_file.error",
                                    "korvane.deployment.migration_upgrade.offline_ova_is_not_regular_file.resolution"};
constexpr Definition kChecksumNoAlgorithm{"korvane.deployment.migration_upgrade.ova_checksum.error",
                                          "korvane.deployment.migration_upgrade.ova_checksum.resolution"};
constexpr Definition kChecksumDiffers{"korvane.deployment.migration_upgrade.different_checksum.error",
                                      "korvane.deployment.migration_upgrade.different_checksum.resolution"};
constexpr Definition kChecksumUnverifiable{
    "korvane.deployment.migration_upgrade.failed_to_validate_offline_ova_checksum.error",
    "com.tarvik.korvane.zelc.general_resolution"};

constexpr std::chrono::nanoseconds kDownloadOvaTimeout = 4h;
// A folder of a mounted image holds a handful of files; more is no image.
constexpr size_t kMaxIsoEntries = 100000;

// Where the path begins in the URL's printed form.
size_t PathStart(const quarn::bindings::Uri& u, const std::string& text) {
  size_t p = u.Scheme().empty() ? 0 : u.Scheme().size() + 1;
  if (text.compare(p, 2, "//") == 0) {
    size_t end = text.find_first_of("/?#", p + 2);
    p = end == std::string::npos ? text.size() : end;
  }
  return p;
}

// The path without trailing "/" and without its last element.
std::string ParentFolder(const std::string& path) {
  // "/a/b//" gives "/a", "/x.ova" gives "/", and a bare "x.ova" or an empty path gives ".". The
  // loop stops at one character so that "/" survives.
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return util::file::Clean(p.substr(0, slash));
}

// Unlike in ParentFolder the loop may strip everything, and a path of slashes alone then gives
// "/"; "/a/b//" gives "b".
std::string LastElement(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Returns full paths in sorted order. A folder that cannot be opened is an error, unlike a folder
// without a match, which gives an empty list. Matching goes by name and is case-sensitive, so
// "target.OVA" is passed over.
Result<std::vector<std::string>> findOvaFiles(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return Fail(Error::FromErrno("open", folder, errno));
  std::vector<std::string> names;
  size_t seen = 0;
  // readdir returns null at the end and on failure alike; errno tells the two apart, so it starts
  // from 0.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > kMaxIsoEntries) {
      ::closedir(d);
      return Fail("read " + folder + ": more than " + std::to_string(kMaxIsoEntries) + " entries");
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch("*.ova", name.c_str(), 0) == 0) names.push_back(name);
  }
  // Saved before closedir, which may overwrite it.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno("read", folder, err));
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = util::file::Clean(folder + "/" + n);
  return names;
}

util::notifications::Wrapper validateLocalOvaFile(const Context& ctx, const repo::File& f) {
  auto log = logger::WithCtxOpID(ctx);
  util::notifications::Wrapper w;
  // Without a RemotePath the empty string makes stat fail with ENOENT, so this is reported as a
  // missing OVA.
  const std::string path = f.RemotePath ? f.RemotePath->Path() : "";
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) {
      w.WithError(kOvaMissing.MsgArgs(path).Notification());
    } else {
      log.Errorf("Validate local OVA file: file validation failed: {}",
                 logger::TruncatedError(Error::FromErrno("stat", path, e).Text()));
      w.WithError(kOvaUnreadable.Notification());
    }
    return w;
  }
  if (!S_ISREG(st.st_mode)) w.WithError(kOvaNotRegular.MsgArgs(path).Notification());
  return w;
}

util::notifications::Wrapper validateLocalOvaChecksum(const Context& ctx, const repo::File& f) {
  auto log = logger::WithCtxOpID(ctx);
  util::notifications::Wrapper w;
  if (f.Checksum.empty()) {
    log.Info("Validate local OVA file: checksum is missing");
    return w;
  }
  const std::string path = f.RemotePath ? f.RemotePath->Path() : "";
  // A checksum of only ":" and blanks is refused here: nothing would be
  // proved.
  Status s = util::checksum::VerifyFile(ctx, path, f.Checksum, f.ChecksumAlgorithm);
  if (s) return w;
  // v is null when the failure carries no VerifyError. That case ends in the last branch, as does
  // a named algorithm with one of the two sums unknown.
  const auto* v = s.error().Payload<util::checksum::VerifyError>();
  if (v && !v->Missing && v->Algorithm.empty()) {
    w.WithError(kChecksumNoAlgorithm.Notification());
  } else if (v && !v->Expected.empty() && !v->Actual.empty()) {
    log.Errorf("Validate local OVA file: incorrect checksum: expect {}, actual {}",
               logger::Truncated(v->Expected), logger::Truncated(v->Actual));
    w.WithError(kChecksumDiffers.MsgArgs(v->Expected, v->Actual).Notification());
  } else {
    log.Errorf("Validate local OVA file: verify checksum of [{}] failed: {}",
               f.RemotePath ? f.RemotePath->String() : "", s.error().Text());
    w.WithError(kChecksumUnverifiable.Notification());
  }
  return w;
}

}  // namespace

DownloadParams CreateDownloadParams(const Context& ctx, const upgrade::datamodels::UpgradeParameters& params) {
  auto log = logger::WithCtxOpID(ctx);
  const auto& ova = params.Deployment.Ova;
  std::string location = ova.Location;
  if (location.size() >= 5 && location.starts_with("file:")) {
    location.erase(0, 5);
    location.erase(0, std::min(location.find_first_not_of('/'), location.size()));
    location = "file:///" + location;
  }
  auto u = quarn::bindings::Uri::Parse(location);
  if (!u) return {.Repository = {}, .File = {}, .Status = Fail(u.error())};

  repo::File file;
  file.Path = LastElement(u->Path());
  file.Checksum = ova.Checksum;
  file.DownloadTimeout = serviceconfig::GetTimeout(ctx, "download-ova-timeout", kDownloadOvaTimeout);
  file.SkipLocalCopy = true;
  if (ova.ChecksumAlgorithm.empty()) {
    if (!ova.Checksum.empty())
      log.Warn("Validate local OVA file: checksum algorithm is missing but checksum is provided, using sha256");
    else
      log.Info("Validate local OVA file: checksum algorithm and checksum are missing");
    file.ChecksumAlgorithm = "sha256";
  } else {
    file.ChecksumAlgorithm = ova.ChecksumAlgorithm;
  }

  std::string text = u->String();
  size_t start = PathStart(*u, text);
  std::string parent = ParentFolder(u->Path());
  size_t schemeEnd = u->Scheme().empty() ? 0 : u->Scheme().size() + 1;
  // A host needs an absolute path after it.
  if (text.compare(schemeEnd, 2, "//") == 0 && parent.front() != '/') parent = "/" + parent;
  text.replace(start, u->Path().size(), parent);

  repo::Repository repository;
  repository.URL = text;
  repository.InsecureSkipVerify = !ova.SSLVerify;
  // With verification off the certificate is not even parsed, so a malformed one is ignored; with
  // verification on it fails the whole call.
  if (ova.SSLVerify && !ova.Certificate.empty()) {
    auto cert = util::certificates::Parse(ova.Certificate);
    if (!cert) return {.Repository = {}, .File = {}, .Status = Fail(cert.error())};
    repository.Certificate = util::certificates::EncodeDER(cert->get());
  }
  return {.Repository = std::move(repository), .File = std::move(file), .Status = Ok()};
}

Result<repo::File> GetOvaPathInIso(const Context&, const std::string& isoFolder) {
  auto found = findOvaFiles(util::file::Clean(isoFolder + "/krsa"));
  if (!found) return Fail(found.error());
  // Several images are refused like none at all, since nothing here could choose between them.
  if (found->size() != 1) return Fail("there should be one ova file in the iso folder");
  repo::File f;
  f.PackageName = (*found)[0];
  f.Path = (*found)[0];
  f.LocalPath = (*found)[0];
  f.SkipLocalCopy = true;
  return f;
}

// Callers have to look at both halves of the result: a missing or altered OVA comes back with an
// Ok status and its errors in the wrapper.
std::pair<util::notifications::Wrapper, Status> ValidateLocalOva(const Context& ctx, const repo::Repository& r,
                                                                 const repo::File& f) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Validate local OVA file");
  auto result = util::notifications::NewWrapper();
  auto [file, st] = r.SetPaths(f, "");
  if (!st) {
    log.Errorf("Validate local OVA file failed: {}", logger::TruncatedError(st.error().Text()));
    return {util::notifications::NewWrapper(), st};
  }
  auto checked = validateLocalOvaFile(ctx, file);
  result.AppendFrom(&checked);
  // A missing file or a folder thus yields one error and is not read for a checksum.
  if (!result.HasErrors()) {
    auto sum = validateLocalOvaChecksum(ctx, file);
    result.AppendFrom(&sum);
  }
  util::notifications::Log(ctx, "ValidateLocalOVA", &result);
  return {result, Ok()};
}

}  // namespace zelc::component::deployment

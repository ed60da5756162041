/*
 * Trims the stored reports of one kind to a configured number and reads a feature switch.
 * DeleteOldReports gets its file list from findReports, stats each path, orders the result by age
 * and unlinks from the old end. A failed system call is logged and returned as an error, while the
 * switch check turns a failed lookup into false.
 */
#include "server/discovery/utils/utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"

namespace zelc::discovery::utils {

namespace {

bool HasPrefix(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
// The size check comes first because s.size() - p.size() is unsigned: for a name shorter than the
// suffix it would wrap and compare would throw. HasPrefix needs no check, since compare clips the
// length at the end of s.
bool HasSuffix(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

Result<std::vector<std::string>> findReports(const Context& ctx, const config::ReportGeneratorConfig& s,
                                             ReportType kind) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<std::string> names;
  DIR* d = ::opendir(s.DirPath.c_str());
  if (!d) {
    Error e = Error::FromErrno("open", s.DirPath, errno);
    log.Errorf("Error while reading dir: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting by name here is what decides between equal times in the
  // later stable sort.
  std::sort(names.begin(), names.end());
  const std::string* prefix = kind == ReportTypePrecheck          ? &s.PreCheckPrefix
                              : kind == ReportTypeSoftwareInterop ? &s.SoftwareInteropPrefix
                                                                  : nullptr;
  std::vector<std::string> out;
  // A kind without a prefix matches nothing and is no error, but the directory must still be
  // readable to get this far.
  if (!prefix) return out;
  for (const auto& n : names) {
    // Clean folds the double separator that arises when DirPath already ends in a slash.
    if (HasPrefix(n, *prefix) && HasSuffix(n, s.CsvExtension)) out.push_back(util::file::Clean(s.DirPath + "/" + n));
  }
  return out;
}

struct Candidate {
  std::string path;
  struct timespec mtime;
};

// Nanoseconds count only within the same second: 5 s 900 ns is older than 6 s 100 ns.
bool Older(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace

Status DeleteOldReports(const Context& ctx, const config::ReportGeneratorConfig& settings, ReportType kind) {
  auto log = logger::WithCtxOpID(ctx);
  auto files = findReports(ctx, settings, kind);
  if (!files) {
    log.Errorf("Error while fetching files: {}", logger::TruncatedError(files.error().Text()));
    return Fail(files.error());
  }
  // Signed, because the subtractions below may go under zero.
  const long long count = static_cast<long long>(files->size());
  if (count < settings.MaxReports) {
    log.Infof("Not deleting any files as the existing files are within max_report limit");
    return Ok();
  }
  log.Infof("Deleting older reports");
  std::vector<Candidate> cands;
  for (const auto& p : *files) {
    struct stat st{};
    // Every file is stat'ed before the first unlink, so a failure here leaves the directory
    // untouched.
    if (::stat(p.c_str(), &st) != 0) {
      Error e = Error::FromErrno("stat", p, errno);
      log.Errorf("Error while stat2: {}", logger::TruncatedError(e.Text()));
      log.Errorf("Error while finding oldest file: {}", logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    cands.push_back({p, st.st_mtim});
  }
  // Oldest first; of equal times the earlier name. The last is the report
  // just written and stays.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return Older(a.mtime, b.mtime); });
  // The second bound spares the newest file: 7 files with limit 5 give min(3, 6) = 3, while 3
  // files with limit 0 give min(4, 2) = 2. With no files and limit 0 it is -1 and the loop does
  // not run.
  long long remove = std::min(count - settings.MaxReports + 1, count - 1);
  for (long long i = 0; i < remove; ++i) {
    if (::unlink(cands[static_cast<size_t>(i)].path.c_str()) != 0) {
      Error e = Error::FromErrno("remove", cands[static_cast<size_t>(i)].path, errno);
      log.Errorf("Error while deleting files: {}", logger::TruncatedError(e.Text()));
      return Fail(e);
    }
  }
  return Ok();
}

bool IsZeZInteropSupportedLocally(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto on = util::fss::Enabled(ctx, "ZEZ_INTEROP_V2");
  // Two levels: on tells whether the lookup worked, *on whether the switch is set.
  if (!on) {
    log.Warnf("Returning default as False, Error while checking fssZeZLocally: {}",
              logger::TruncatedError(on.error().Text()));
    return false;
  }
  if (!*on) {
    log.Infof("ZEZ V2 fss is not enabled");
    return false;
  }
  return true;
}

}  // namespace zelc::discovery::utils

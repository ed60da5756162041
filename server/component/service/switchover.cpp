/*
 * Prepares an appliance's services for a switchover: waits for and toggles the sshd flag files,
 * reports the installed version, hands the ktafd files to their user and runs the registry cache
 * script. Fixed paths go through file::Name, so the same code works under a root prefix. The
 * ownership update is the longest path: it looks up the account, parses its ids, builds one list
 * of paths with target owner and mode, then applies chown and chmod to each entry in turn.
 * Failures are logged with the operation's context and returned, except that missing files and an
 * unreadable build number only cause warnings.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>

#include "server/component/service/service.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/retry/retry.h"

namespace zelc::component::service {

namespace exec = util::exec;
namespace file = util::file;

namespace {

constexpr const char* kKtafdUser = "ktafd-user";
// Deeper trees under the certificate folder are not walked further.
constexpr int kMaxWalkDepth = 32;

// Go's strconv.ParseInt(s, 10, 64): optional sign, decimal digits only.
Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view d = s;
  const bool neg = !d.empty() && d.front() == '-';
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
  // from_chars stops at the first character it can't use and still reports success, so "12x" would
  // pass as 12 without this check. It also makes the end pointer p redundant.
  if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // Both tests are needed. Twenty nines overflow uint64_t, which sets ec and leaves v at 0, while
  // 9223372036854775808 fits v and is caught only by the limit.
  if (ec != std::errc() || v > limit) {
    return Fail("strconv.ParseInt: parsing \"" + std::string(s) + "\": value out of range");
  }
  // Negating while still unsigned avoids signed overflow for the lowest value: 0 - 2^63 wraps to
  // 2^63, which converts to the int64_t minimum.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Narrows to the non-negative int range. "-1" parses as a number but is refused here, which
// matters because chown reads an id of -1 as "leave unchanged"; "4294967295" is refused as too
// large.
Result<int> ParseID(std::string_view s) {
  auto v = ParseInt64(s);
  if (!v) return Fail(v.error());
  if (*v < 0 || *v > std::numeric_limits<int>::max()) {
    return Fail("strconv.Atoi: parsing \"" + std::string(s) + "\": value out of range");
  }
  return static_cast<int>(*v);
}

// One unit of work for UpdateFilesOwnership: a path with the permission bits and the numeric owner
// and group it must end up with.
struct fileInfo {
  std::string name;
  uint32_t mode = 0;
  int uid = 0;
  int gid = 0;
};

// The folder, then its entries depth-first in lexical order; links are
// listed, never entered; what cannot be read is listed all the same.
void Walk(const std::string& path, int depth, std::vector<std::string>* out) {
  // Listed before any check, so a missing top folder still yields one entry, and the caller's
  // chown then reports it as not existing.
  out->push_back(path);
  struct stat st{};
  // lstat makes a link to a directory fail S_ISDIR, which keeps the walk inside the tree and free
  // of link cycles. With the top folder at depth 0, entries at depth 32 are listed but not opened.
  if (depth >= kMaxWalkDepth || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  // Names are copied out and the directory closed before recursing, so a deep tree holds just one
  // directory stream open at a time. Sorting replaces readdir's unspecified order with a
  // repeatable one.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) Walk(path + "/" + n, depth + 1, out);
}

// Returns uid and gid as decimal text, which ktafd::user parses again. The strings inside pw point
// into buf, so only values copied out of pw may leave this function.
Result<std::pair<std::string, std::string>> SystemLookupUser(const std::string& name) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // Under a root prefix the appliance's accounts are its own passwd file,
  // not the machine's.
  if (!file::Root().empty()) {
    const std::string path = file::Name("/etc/passwd");
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return Fail(Error::FromErrno("open", path, errno));
    int rc = 0;
    // A match breaks out with found still set and pw holding that entry. Other entries reset
    // found, so running off the end leaves it null and means "unknown user".
    while ((rc = ::fgetpwent_r(f, &pw, buf.data(), buf.size(), &found)) == 0 && found != nullptr) {
      if (name == found->pw_name) break;
      found = nullptr;
    }
    std::fclose(f);
    // fgetpwent_r reports the end of the file as ENOENT, so that code falls through to the unknown
    // user error instead of being a read failure.
    if (rc != 0 && rc != ENOENT) return Fail(Error::FromErrno("user: lookup username " + name, "", rc));
    if (found == nullptr) return Fail("user: unknown user " + name);
    return std::pair{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid)};
  }
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Fail(Error::FromErrno("user: lookup username " + name, "", rc));
  if (found == nullptr) return Fail("user: unknown user " + name);
  return std::pair{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid)};
}

// Through no link: a link under a folder that another user can write to
// would hand that user any file of the system.
Status NoFollowChown(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) return Fail(Error::FromErrno("lchown", path, errno));
  return Ok();
}

// Reports success for a link, so the caller's loop carries on with the remaining entries. A path
// that is gone fails with the lstat error.
Status NoFollowChmod(const std::string& path, uint32_t mode) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("chmod", path, errno));
  if (S_ISLNK(st.st_mode)) return Ok();  // a link has no mode of its own
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    // Replaced by a link since the look: still nothing to change.
    if (errno == EOPNOTSUPP) return Ok();
    return Fail(Error::FromErrno("chmod", path, errno));
  }
  return Ok();
}

}  // namespace

const sshd& Sshd() {
  static const sshd instance;
  return instance;
}

// Polls for the flag through the retry helper with a limit of 5, spaced by the instance's
// interval. When the limit is reached the stat error comes back, so callers can still test it for
// ErrNotExist.
Status sshd::WaitDisabledPostFirstBoot(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("service(sshd): wait for disabled flag file");
  const std::string flag = file::Name(kSshDisabledFlag);
  Status s = util::retry::Do(ctx, interval, 5, [&]() -> Status {
    struct stat st{};
    if (::stat(flag.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", flag, errno));
    return Ok();
  });
  if (!s) {
    log.Errorf("service(sshd): wait for disabled flag file failed: {}", s.error().Text());
    return s;
  }
  log.Info("service(sshd): wait for disabled flag file completed");
  return Ok();
}

// The flag's presence is the whole message: allowing creates an empty file with mode 0644,
// disallowing removes it. Both directions can be repeated without error.
Status sshd::AllowRunning(const Context& ctx, bool allow) const {
  auto log = logger::WithCtxOpID(ctx);
  const char* flagText = allow ? "true" : "false";
  log.Infof("service(sshd): allow running ({})", flagText);
  const std::string flag = file::Name(kUpgradeInProgressFlag);
  Status s = Ok();
  if (allow) {
    s = file::WriteWithCallback(flag, 0644, [](file::File&) { return Ok(); });
  } else if (auto r = file::Remove(flag); !r) {
    s = Fail(r.error());
  }
  if (!s) {
    log.Errorf("service(sshd): allow running ({}) failed: {}", flagText, s.error().Text());
    return s;
  }
  log.Infof("service(sshd): allow running ({}) completed", flagText);
  return Ok();
}

// Never fails: a build number that doesn't parse gives Build 0 and a warning, and the version text
// is still filled in.
util::appliance::Version GetZELCVersion(const Context& ctx) {
  const auto cfg = serviceconfig::Get();
  int64_t build = 0;
  if (auto n = ParseInt64(cfg.Build.BuildNumber); n) {
    build = *n;
  } else {
    logger::WithCtxOpID(ctx).Warnf("Failed to get zelc build number({}): {}", cfg.Build.BuildNumber,
                                   n.error().Text());
  }
  return util::appliance::Version{.Version = cfg.Build.Version,
                                  .Build = build,
                                  .Change = 0,
                                  .ReleaseDate = util::appliance::kZeroTime,
                                  .CutoffDays = 0};
}

const ktafd& Ktafd() {
  // The lookup and both file operations are replaceable members, so a copy of this instance can
  // swap one of them and keep the others.
  static const ktafd instance{.lookupUser = SystemLookupUser, .chmod = NoFollowChmod, .chown = NoFollowChown};
  return instance;
}

// Turns an account name into numeric ids, stopping at the first failure; lookup, UID and GID
// errors are logged separately.
Result<std::pair<int, int>> ktafd::user(const Context& ctx, const std::string& name) const {
  auto log = logger::WithCtxOpID(ctx);
  auto u = lookupUser(name);
  if (!u) {
    log.Errorf("service(ktafd): could not find user '{}': {}", name, u.error().Text());
    return Fail(u.error());
  }
  auto uid = ParseID(u->first);
  if (!uid) {
    log.Errorf("service(ktafd): failed to get UID: {}", uid.error().Text());
    return Fail(uid.error());
  }
  auto gid = ParseID(u->second);
  if (!gid) {
    log.Errorf("service(ktafd): failed to get GID: {}", gid.error().Text());
    return Fail(gid.error());
  }
  return std::pair{*uid, *gid};
}

Status ktafd::UpdateFilesOwnership(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("service(ktafd): update files ownership");
  // Resolved before any path is touched, so an unknown user leaves every file as it was.
  auto ids = user(ctx, kKtafdUser);
  if (!ids) {
    log.Error("service(ktafd): update files ownership failed");
    return Fail(ids.error());
  }
  const auto [uid, gid] = *ids;
  const std::string data = file::Name(kKtafdData);
  // The data folder and its key pair go to the daemon's user alone. The certificate tree added
  // below stays owned by uid 0, with access through the daemon's group.
  std::vector<fileInfo> list{{data, 0700, uid, gid},
                             {data + "/machine-ssl.crt", 0600, uid, gid},
                             {data + "/machine-ssl.key", 0600, uid, gid}};
  std::vector<std::string> certs;
  Walk(file::Name(kSslCerts), 0, &certs);
  for (auto& c : certs) list.push_back({std::move(c), 0775, 0, gid});

  for (const auto& f : list) {
    // chown and chmod here are the members, not the system calls. A missing path is skipped with a
    // warning, including its chmod; another error stops the loop and leaves earlier entries
    // already changed.
    if (auto s = chown(f.name, static_cast<uid_t>(f.uid), static_cast<gid_t>(f.gid)); !s) {
      if (s.error().Is(ErrNotExist)) {
        log.Warnf("service(ktafd): update files ownership failed: chown({}): {}", f.name, s.error().Text());
        continue;
      }
      log.Errorf("service(ktafd): update files ownership failed: chown({}): {}", f.name, s.error().Text());
      return s;
    }
    if (auto s = chmod(f.name, f.mode); !s) {
      if (s.error().Is(ErrNotExist)) {
        log.Warnf("service(ktafd): update files permissions failed: chmod({}): {}", f.name, s.error().Text());
        continue;
      }
      log.Errorf("service(ktafd): update files permissions failed: chmod({}): {}", f.name, s.error().Text());
      return s;
    }
  }
  log.Info("service(ktafd): update files ownership completed");
  return Ok();
}

Status CleanDxqRegistryCache(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Cleaning DXQ registry cache");
  // The script path and its arguments are passed as separate items. A non-zero exit also makes the
  // result not ok, and its status is returned to the caller.
  auto r = exec::RunOptions(ctx, {}, exec::Program("/usr/bin/python"),
                            {file::Name(kDxqSyncRegistry), "--operation", "clean_cache"});
  if (!r.ok()) {
    log.Errorf("Failed to clean DXQ registry cache: {}", r.status.error().Text());
    return r.status;
  }
  return Ok();
}

}  // namespace zelc::component::service

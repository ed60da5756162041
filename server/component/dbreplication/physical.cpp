#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/gotext.h"
#include "server/component/dbreplication/dbreplication.h"
#include "server/component/dbreplication/internal/internal.h"
#include "server/database/database.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/retry/retry.h"

extern char** environ;

namespace zelc::component::dbreplication {

namespace exec = util::exec;
namespace fs = std::filesystem;
using pkg::logger::Level;

namespace {

std::mutex settingsMu;
BackupSettingsFunc& Settings() {
  static BackupSettingsFunc f = [] {
    auto up = serviceconfig::Get().Upgrade;
    return BackupSettings{up.ZpostgresCheckpointType, up.PGBasebackupVerbose};
  };
  return f;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> SortedEntries(const std::string& dir, std::error_code* ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, *ec), end; !*ec && it != end; it.increment(*ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The entries of the engine's folders are moved into a folder beside each
// and removed there while the copy runs: removing a cluster's thousand files
// one by one costs a fraction of a second before the copy may start (more on
// a disk that discards what is freed), a rename costs microseconds. Folders
// of a run that was killed before it removed its own are removed too.
class Aside {
 public:
  Aside() = default;
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;
  ~Aside() {
    if (thread_.joinable()) thread_.join();
  }

  // Takes the folders beside dir that a killed run left and, when `make`,
  // returns a new one for dir's entries; empty when none is made (the
  // entries are then removed in place).
  std::string Beside(const Context& ctx, const std::string& dir, bool make) {
    fs::path p = fs::path(dir).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    fs::path parent = p.parent_path();
    std::string prefix = "." + p.filename().string() + kMark;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.starts_with(prefix) && fs::is_directory(fs::symlink_status(it->path(), ec))) {
        folders_.push_back(it->path().string());
      }
    }
    if (!make) return "";
    std::string name = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
      logger::WithCtxOpID(ctx).Warnf("Cannot make a folder beside {} for its old entries: {}", dir,
                                     Error::FromErrno("mkdir", name, errno).Text());
      return "";
    }
    folders_.push_back(name);
    return name;
  }

  // Removes the folders in a thread of its own.
  void Start(const Context& ctx) {
    if (folders_.empty() || thread_.joinable()) return;
    thread_ = std::thread([ctx, folders = folders_] {
      auto log = logger::WithCtxOpID(ctx);
      for (const auto& f : folders) {
        std::error_code ec;
        fs::remove_all(f, ec);
        if (ec) log.Warnf("Unable to delete {}: {}", f, Error::FromErrno("unlinkat", f, ec.value()).Text());
      }
      log.Infof("Removed the old data directories' entries from {}", fmt::join(folders, ", "));
    });
  }

  // A name of such a folder: no tablespace of the engine's.
  static bool Holds(std::string_view name) {
    return name.starts_with(".") && name.find(kMark) != std::string_view::npos;
  }

 private:
  static constexpr const char* kMark = ".deleting-";
  std::vector<std::string> folders_;
  std::thread thread_;
};

Status deleteDirContent(const Context& ctx, const std::string& dir, Aside& aside) {
  auto log = logger::WithCtxOpID(ctx);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    log.Warnf("Directory {} does not exist", dir);
    return {};
  }
  auto names = SortedEntries(dir, &ec);
  if (ec) {
    Error e = Error::FromErrno("open", dir, ec.value());
    log.Errorf("Unable to read {}: {}", dir, e.Text());
    return Fail(e);
  }
  log.Infof("Deleting data dir: {}", dir);
  std::string away = aside.Beside(ctx, dir, !names.empty());
  for (const auto& n : names) {
    fs::path from = fs::path(dir) / n;
    // Another file system (a folder that is a mount point) takes no rename:
    // that entry alone is removed in place, the others still move aside.
    if (!away.empty() && ::rename(from.c_str(), (fs::path(away) / n).c_str()) == 0) continue;
    fs::remove_all(from, ec);
    if (ec) {
      Error e = Error::FromErrno("unlinkat", from.string(), ec.value());
      log.Errorf("Unable to delete {}: {}", dir, e.Text());
      return Fail(e);
    }
  }
  return {};
}

// An absolute path with at least one component and none that is "." or
// "..": what it names lies below the root.
bool ConfinedDir(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  bool any = false;
  while (!p.empty()) {
    size_t s = p.find('/');
    std::string_view part = p.substr(0, s);
    p = s == std::string_view::npos ? std::string_view() : p.substr(s + 1);
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    any = true;
  }
  return any;
}

// fsync of a file or folder by path.
Status SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::FromErrno("fsync", path, e));
  return {};
}

struct Dirs {
  std::string data, xlog, seat;
};

Status deleteDataDirs(const Context& ctx, const Dirs& d, Aside& aside) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Deleting old data directories");
  if (auto s = deleteDirContent(ctx, d.data, aside); !s) return s;
  if (auto s = deleteDirContent(ctx, d.xlog, aside); !s) return s;
  std::error_code ec;
  auto names = SortedEntries(d.seat, &ec);
  if (ec) return Fail(Error::FromErrno("open", d.seat, ec.value()));
  for (const auto& n : names) {
    std::string sub = (fs::path(d.seat) / n).string();
    if (!fs::is_directory(fs::symlink_status(sub, ec)) || Aside::Holds(n)) continue;
    if (auto s = deleteDirContent(ctx, sub, aside); !s) {
      log.Errorf("Unable to read {}: {}", n, s.error().Text());
      return s;
    }
  }
  return {};
}

}  // namespace

Status addReplicationConfig(const Context& ctx, const std::string& connStr, const std::string& confPath,
                            const std::string& signalPath, const OSUser& owner) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Appending replication parameters to zPostgres configuration");
  int fd = ::open(confPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = Error::FromErrno("open", confPath, errno);
    log.Errorf("Unable to open zPostgres configuration file - {}: {}", confPath, e.Text());
    return Fail(e);
  }
  // The block starts on a line of its own even when the file's last line
  // has no line end.
  std::string block;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') block += '\n';
  }
  block += fmt::format("{}\n{}\n{}\n", internal::kZorBegin,
                       fmt::format("recovery_target_timeline = 'latest'\n primary_conninfo = '{}'", connStr),
                       internal::kZorEnd);
  if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
    Error e = Error::FromErrno("write", confPath, errno ? errno : EIO);
    log.Errorf("Unable to append replication properties to {}: {}", confPath, e.Text());
    ::close(fd);
    return Fail(e);
  }
  if (::fchown(fd, owner.uid, owner.gid) != 0) {
    Error e = Error::FromErrno("fchown", confPath, errno);
    log.Errorf("Failed to chown replication configuration file {} with error: {}", confPath, e.Text());
    ::close(fd);
    return Fail(e);
  }
  // The standby settings and the marker must be on disk before the backup
  // reports success: without them the copy starts as a primary.
  if (::fsync(fd) != 0) {
    Error e = Error::FromErrno("fsync", confPath, errno);
    log.Errorf("Unable to append replication properties to {}: {}", confPath, e.Text());
    ::close(fd);
    return Fail(e);
  }
  if (::close(fd) != 0) {
    Error e = Error::FromErrno("close", confPath, errno);
    log.Errorf("Failed to close replication properties file {} with error: {}", confPath, e.Text());
    return Fail(e);
  }
  int sfd = ::open(signalPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (sfd < 0) {
    Error e = Error::FromErrno("open", signalPath, errno);
    log.Errorf("Unable to create standby signal file: {}", e.Text());
    return Fail(e);
  }
  if (::fchown(sfd, owner.uid, owner.gid) != 0) {
    Error e = Error::FromErrno("fchown", signalPath, errno);
    log.Errorf("Failed to chown replication configuration file {} with error: {}", signalPath, e.Text());
    ::close(sfd);
    return Fail(e);
  }
  if (::fsync(sfd) != 0) {
    Error e = Error::FromErrno("fsync", signalPath, errno);
    log.Errorf("Unable to create standby signal file: {}", e.Text());
    ::close(sfd);
    return Fail(e);
  }
  if (::close(sfd) != 0) {
    log.Errorf("Failed to close signal file {} with error: {}", signalPath, Error::FromErrno("close", signalPath, errno).Text());
  }
  for (const auto& dir : {fs::path(signalPath).parent_path(), fs::path(confPath).parent_path()}) {
    if (auto s = SyncPath(dir.string()); !s) {
      log.Errorf("Unable to create standby signal file: {}", s.error().Text());
      return s;
    }
  }
  return {};
}

std::string promoteCommand(const Version& v, std::chrono::nanoseconds timeout) {
  // The words are paths under the root prefix: quoted for the login shell.
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  double secs = std::chrono::duration<double>(timeout).count();
  return fmt::format("{} promote -D {} --wait -t {}", quote(v.CmdPath("bin/pg_ctl")), quote(util::file::Name(kDataDir)),
                     secs);
}

BackupSettingsFunc SetBackupSettings(BackupSettingsFunc f) {
  std::lock_guard l(settingsMu);
  std::swap(Settings(), f);
  return f;
}

Status EnableRemoteConnection(const Context& ctx, const DatabaseName& db,
                              const std::vector<network::config::Address>& addresses) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Enabling access from {} for {} in pg_hba.conf", network::config::Format(addresses), db);
  if (db != "replication" && db != datamodel::kKRDB) {
    return Fail(Error(ErrUnsafeSQLValue, "unknown database name for pg_hba.conf: " + db));
  }
  std::vector<std::string> lines;
  for (const auto& a : addresses) {
    int mask = a.Family == network::config::kInet ? 32 : a.Family == network::config::kInet6 ? 128 : 0;
    // Another family or no address at all could admit more than one host.
    if (mask == 0 || a.Address.Empty()) {
      return Fail(Error(ErrUnsafeSQLValue, "address of unknown family for pg_hba.conf: " + network::config::Format(a)));
    }
    lines.push_back(fmt::format("hostssl {} all {}/{} password", db, a.AsString(), mask));
  }
  if (auto s = internal::SetZorConfig(ctx, std::string(kPgHbaConf), std::string(kRemoteConnectionTag), lines, 0600); !s) {
    log.Errorf("Failed to update {}: {}", kPgHbaConf, s.error().Text());
    return s;
  }
  return {};
}

Status DisableRemoteConnection(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  // The sessions the entries admitted (a copy or a subscription under way)
  // end with them: else a peer that vanished holds a walsender, and with it
  // the copy's replication slot, until its connection times out.
  std::vector<std::string> admitted;
  bool entry = false;
  (void)util::file::ReadWithFilter(util::file::Name(kPgHbaConf), [&](std::string_view line, bool* keep, bool*) {
    *keep = false;
    if (line == kRemoteConnectionTag) {
      entry = true;
      return;
    }
    if (!entry) return;
    entry = false;
    // "hostssl <database> all <address>/<mask> password"
    std::vector<std::string_view> words;
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find_first_of(" \t", at);
      if (end == std::string_view::npos) end = line.size();
      if (end > at) words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (words.size() < 4) return;
    // Only a parsed address reaches the SQL below.
    if (auto a = network::config::ParseCIDR(words[3]); a && !a->Address.Empty()) admitted.push_back(a->AsString());
  });
  log.Info("Removing any existing pg_hba.conf configuration");
  if (auto s = internal::SetZorConfig(ctx, std::string(kPgHbaConf), std::string(kRemoteConnectionTag), {}, 0600); !s) {
    log.Errorf("Failed to update {}: {}", kPgHbaConf, s.error().Text());
    return s;
  }
  if (admitted.empty()) return {};
  std::sort(admitted.begin(), admitted.end());
  admitted.erase(std::unique(admitted.begin(), admitted.end()), admitted.end());
  const std::string list = fmt::format("{}", fmt::join(admitted, ","));
  log.Infof("Ending the database sessions from {}", list);
  const std::string from = fmt::format("FROM pg_stat_activity WHERE client_addr = ANY('{{{}}}'::inet[]) AND pid <> pg_backend_pid()", list);
  auto r = internal::Psql(ctx, {"SELECT count(pg_terminate_backend(pid)) " + from});
  // Access is removed already; a session left is the peer's to end.
  if (!r.status) {
    log.Warnf("Failed to end the database sessions from {}: {}", list, r.status.error().Text());
    return {};
  }
  // A backend ends a moment after it is told to (with its slot, if it held
  // a temporary one); one writing to a peer that vanished may take longer.
  Status gone = util::retry::Until(ctx, std::chrono::milliseconds(200), 50, std::chrono::nanoseconds(0), [&] {
    auto left = internal::Psql(ctx, {"SELECT count(*) " + from});
    if (left.status && internal::Trim(left.output) == "0") return util::retry::Done();
    return util::retry::Again();
  });
  if (!gone) log.Warnf("Database sessions from {} are still ending", list);
  return {};
}

std::optional<Bytes> monitorRemainingBackupSizeImpl(const Context& ctx, const std::string& outputPath) {
  auto log = logger::WithCtxOpID(ctx);
  std::string last;
  auto r = util::file::ReadWithFilter(outputPath, [&](std::string_view line, bool* keep, bool*) {
    last = std::string(line);
    *keep = false;
  });
  if (!r) {
    log.Warnf("Failed to read {}: {}", outputPath, r.error().Text());
    return std::nullopt;
  }
  // pg_basebackup ends progress lines with a carriage return; the last one counts.
  if (size_t cr = last.find_last_of('\r', last.size() >= 2 ? last.size() - 2 : 0);
      cr != std::string::npos && cr + 1 < last.size()) {
    last = last.substr(cr + 1);
  }
  // The leftmost "<digits>/<digits> kB".
  for (size_t slash = last.find('/'); slash != std::string::npos; slash = last.find('/', slash + 1)) {
    size_t b = slash;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(last[b - 1]))) --b;
    size_t e = slash + 1;
    while (e < last.size() && std::isdigit(static_cast<unsigned char>(last[e]))) ++e;
    if (b == slash || e == slash + 1 || last.compare(e, 3, " kB") != 0) continue;
    std::string rep = last.substr(b, slash - b), tot = last.substr(slash + 1, e - slash - 1);
    auto parse = [&](const std::string& t, Bytes* v) {
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
      return ec == std::errc() && p == t.data() + t.size();
    };
    Bytes replicated = 0, total = 0;
    if (!parse(rep, &replicated)) {
      log.Warnf("pgBaseBackupOutput: failed to parse replicated size from [{}]: value out of range", last);
      return std::nullopt;
    }
    if (!parse(tot, &total)) {
      log.Warnf("pgBaseBackupOutput: failed to parse total size from [{}]: value out of range", last);
      return std::nullopt;
    }
    log.Infof("pgBaseBackupOutput: replicated database size {}/{} kB", replicated, total);
    // A total below the replicated figure (seen while sizes are estimated)
    // or beyond 64 bits in bytes is no remaining size.
    if (replicated > total || total - replicated > UINT64_MAX / 1024) return Bytes{0};
    return (total - replicated) * 1024;
  }
  log.Warnf("pgBaseBackupOutput: failed to parse: [{}]", last);
  return std::nullopt;
}

Status Backup(const Context& ctx, const Version& source, const std::string& outputPath, const ProgressFunc& progress,
              const std::string& host, int port, const std::string& user, const std::string& password,
              const std::string& certPath) {
  auto log = logger::WithCtxOpID(ctx);
  std::string xlog = Env("TARVIK_POSTGRES_XLOG"), data = Env("TARVIK_POSTGRES_DATA");
  if (xlog.empty() || data.empty()) {
    log.Error("Failed to retrieve PG environment variables");
    log.Errorf("TARVIK_POSTGRES_DATA: {}", data);
    log.Errorf("TARVIK_POSTGRES_XLOG: {}", xlog);
    return Fail(Error(ErrPostgresEnvironment));
  }
  std::string seat = Env("TARVIK_POSTGRES_TBSPACE_SEAT");
  // Each folder's content is deleted: an unset seat or a path that names
  // the root or climbs out of its folder would empty far more.
  for (const auto& [name, value] : {std::pair{"TARVIK_POSTGRES_DATA", &data}, std::pair{"TARVIK_POSTGRES_XLOG", &xlog},
                                    std::pair{"TARVIK_POSTGRES_TBSPACE_SEAT", &seat}}) {
    if (!ConfinedDir(*value)) {
      log.Errorf("Refusing to empty the folder {}=\"{}\": not an absolute path below the root", name, *value);
      return Fail(Error(ErrPostgresEnvironment, fmt::format("{}: {} \"{}\" is no folder that may be emptied",
                                                            ErrPostgresEnvironment.name, name, *value)));
    }
  }
  Dirs dirs{util::file::Name(data), util::file::Name(xlog), util::file::Name(seat)};
  // Everything that can be checked is checked before the old data goes.
  auto conn = getConnectionStr(ctx, false, host, port, user, password, certPath);
  if (!conn) return Fail(conn.error());
  auto connWithPassword = getConnectionStr(ctx, true, host, port, user, password, certPath);
  if (!connWithPassword) return Fail(connWithPassword.error());
  auto owner = getPostgresUser(ctx);
  if (!owner) return Fail(owner.error());
  std::string program = source.CmdPath("bin/pg_basebackup");
  if (::access(program.c_str(), X_OK) != 0) {
    Error e = Error::FromErrno("fork/exec", program, errno);
    log.Errorf("pg_basebackup failed: {}", e.Text());
    return Fail(e);
  }
  // The program writes its output as the database user; nobody else reads it.
  std::string out = util::file::Name(outputPath);
  int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open", out, errno));
  if (::fchmod(fd, 0600) != 0 || ::fchown(fd, owner->uid, owner->gid) != 0) {
    Error e = Error::FromErrno("chown", out, errno);
    ::close(fd);
    return Fail(e);
  }
  ::close(fd);

  // Whatever was moved aside is gone before the step ends, however it ends.
  Aside aside;
  auto emptied = deleteDataDirs(ctx, dirs, aside);
  aside.Start(ctx);
  if (!emptied) return emptied;
  std::string connStr = *conn + " connect_timeout=10";
  log.Info("Executing pg_basebackup");
  BackupSettings settings;
  {
    std::lock_guard l(settingsMu);
    settings = Settings()();
  }
  std::string mode = settings.checkpointType;
  if (mode != "fast" && mode != "spread") {
    log.Warnf("Configuration file has unsupported checkpoint type of {} changing to fast", mode);
    mode = "fast";
  }
  log.Infof("pg_basebackup checkpoint type is: {}", mode);
  std::vector<exec::Arg> args{"--dbname", exec::LogTruncate{connStr}, "--checkpoint", mode, "--pgdata", dirs.data,
                              "--wal-method", "stream", "--waldir", dirs.xlog, "--password", "--progress"};
  if (settings.verbose) args.emplace_back("--verbose");
  if (source.Major >= 1300) args.emplace_back("--no-manifest");

  auto [wctx, cancel] = WithCancel(ctx);
  std::thread watcher([wctx = wctx, out, progress, every = settings.watchInterval] {
    auto measure = [&] {
      if (auto r = monitorRemainingBackupSizeImpl(wctx, out); r && progress) progress(*r);
    };
    (void)util::retry::Until(wctx, every, 0, std::chrono::nanoseconds(0), [&] {
      measure();
      return util::retry::Again();
    });
    measure();
    logger::WithCtxOpID(wctx).Info("Stopping backup file monitoring...");
  });

  // Output goes to the caller's file while the program runs, so that the
  // watcher sees its progress; the shell only redirects and never sees
  // anything but positional arguments.
  std::vector<exec::Arg> shArgs{"-c", "out=$1; shift; exec \"$@\" >>\"$out\" 2>&1", "sh", out, program};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  exec::CmdOptions opts;
  OSUser o = *owner;
  opts.Setup = [o, password](exec::Command& c) {
    c.uid = o.uid;
    c.gid = o.gid;
    c.groups = std::vector<gid_t>{};
    std::vector<std::string> env;
    std::string ld;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("USER=") || v.starts_with("HOME=")) continue;
      if (v.starts_with("LD_LIBRARY_PATH=")) {
        ld = std::string(v.substr(16));
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("LD_LIBRARY_PATH=/opt/tarvik/zpostgres/lib" + (ld.empty() ? "" : ":" + ld));
    c.env = std::move(env);
    c.stdinText = password;
  };
  // A source that vanishes mid-copy leaves the program waiting on a socket
  // for ever: it is bound to the caller's context and to its own limit.
  auto limit = settings.limit > std::chrono::nanoseconds::zero()
                   ? settings.limit
                   : std::chrono::nanoseconds(serviceconfig::GetTimeout(ctx, "db-basebackup", kBackupLimit));
  auto [rctx, endRun] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(limit));
  opts.UseContext = true;
  auto r = exec::RunOptions(rctx, opts, internal::GetPrograms().sh, std::move(shArgs));
  const bool overTime = rctx.Done() && !ctx.Done();
  endRun();
  cancel();
  watcher.join();
  if (!r.ok()) {
    auto text = util::file::ReadBytes(out);
    std::string output = text ? *text : "Failed to read output: " + text.error().Text();
    Error err = r.status.error();
    if (overTime) {
      err = Error::WithCause(fmt::format("pg_basebackup did not finish within {}: {}", FormatDuration(limit), err.Text()),
                             Error(ErrDeadlineExceeded));
    } else if (ctx.Done()) {
      Error why = ctx.Err().value_or(Error(ErrCanceled));
      err = Error::WithCause(fmt::format("pg_basebackup ended: {}", why.Text()), why);
    }
    logger::LogOutputAndError(log, Level::Error, output, &err, "pg_basebackup failed");
    return Fail(err);
  }
  if (auto s = addReplicationConfig(ctx, *connWithPassword, util::file::Name(kPostgresConf),
                                    (fs::path(dirs.data) / "standby.signal").string(), *owner);
      !s) {
    return s;
  }
  log.Info("pg_basebackup finished successfully");
  return {};
}

namespace {

// A cleanly stopped cluster that is no standby: its data directory has its
// version file, and neither a server's lock file nor a recovery marker.
bool stoppedPrimary() {
  auto present = [](const char* name) -> std::optional<bool> {
    struct stat st;
    std::string p = util::file::Name(kDataDir, name);
    if (::stat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::nullopt;
  };
  return present("PG_VERSION") == true && present("postmaster.pid") == false &&
         present("standby.signal") == false && present("recovery.signal") == false;
}

}  // namespace

Status PromoteStandby(const Context& ctx, const Version& v) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("dbreplication: promote");
  auto rows = database::GetSQLDb()->Query(ctx, "SELECT pg_is_in_recovery();");
  if (!rows || rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) {
    Error e = rows ? Error("sql: no rows in result set") : rows.error();
    // The switchover run again after a kill finds the database its killed
    // run promoted and then stopped for the engine upgrade: the server
    // cannot answer, the data directory tells.
    if (stoppedPrimary()) {
      log.Info("dbreplication: promote completed, already promoted; the database is stopped");
      return {};
    }
    log.Errorf("dbreplication: promote failed: pg_is_in_recovery() failed: {}", e.Text());
    return Fail(e);
  }
  if (*rows->rows[0][0] != "t") {
    log.Info("dbreplication: promote completed, already promoted");
    return {};
  }
  auto timeout = serviceconfig::GetTimeout(ctx, "db-promote-active", std::chrono::seconds(180));
  std::string cmdline = promoteCommand(v, timeout);
  std::string user = Env("TARVIK_POSTGRES_OS_ADMIN");
  if (user.empty()) {
    log.Error("dbreplication: promote failed: TARVIK_POSTGRES_OS_ADMIN is not set");
    return Fail(Error(ErrPostgresEnvironment));
  }
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout));
  auto r = exec::RunOptions(tctx, {.UseContext = true}, internal::GetPrograms().su,
                            {"--shell", "/bin/bash", "--login", user, "--command", cmdline});
  cancel();
  if (!r.ok()) {
    logger::LogOutputAndError(log, Level::Error, r.output, &r.status.error(), "dbreplication: promote failed");
    return r.status;
  }
  log.Info("dbreplication: promote completed");
  return {};
}

}  // namespace zelc::component::dbreplication

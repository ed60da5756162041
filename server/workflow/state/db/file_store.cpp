#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/workflow/state/codec.h"
#include "server/workflow/state/db/db.h"

namespace zelc::workflow::state::db {

namespace fs = std::filesystem;
namespace file = util::file;

namespace {

using Millis = std::chrono::milliseconds;

std::string Span(std::chrono::steady_clock::duration d) {
  return FormatDuration(std::chrono::round<Millis>(d));
}

zelc::Error FsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return zelc::Error::FromErrno(op, path, ec.value());
}

// Reads the whole file, refusing one above the limit before reading it.
Status ReadLimited(const std::string& path, std::string* out) {
  return file::ReadWithCallback(path, [&](file::File& f) -> Status {
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0) return Fail(zelc::Error::FromErrno("stat", path, errno));
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > kMaxStateFileBytes) {
      return Fail(fmt::format("state file of {} bytes is larger than {} bytes", st.st_size,
                              kMaxStateFileBytes));
    }
    out->clear();
    out->reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
      if (out->size() + *n > kMaxStateFileBytes) return Fail("state file grew past its limit");
      out->append(buf, *n);
    }
  });
}

// mkdir -p with the mode for every directory it makes; existing ones keep
// theirs.
Status MkdirAll(const std::string& dir, mode_t mode) {
  std::string p;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    p = dir.substr(0, next);
    pos = next + 1;
    if (p.empty()) continue;
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(zelc::Error::FromErrno("mkdir", p, errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(zelc::Error::FromErrno("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(zelc::Error::FromErrno("mkdir", dir, ENOTDIR));
  return Ok();
}

std::string Stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &tm);
  return b;
}

class FileStore final : public Store {
 public:
  explicit FileStore(FileStoreConfig c) : config_(std::move(c)) {}

  OpenResult Open(const Context& ctx, const std::string& id) override;
  Status Write(const Context& ctx, const state::Process& st) override;
  Status Close(const Context& ctx, const state::Process& st) override;

 private:
  std::string ExecDir(const std::string& id) const {
    return config_.SingleInstance ? file::Name(config_.Dir, kCurrent) : file::Name(config_.Dir, id);
  }
  Status CheckID(const std::string& id) const {
    if (config_.SingleInstance && id.empty()) return Ok();
    return CheckExecutionID(id);
  }
  // A file that cannot be decoded is kept for support under a name of its
  // own, and the execution starts afresh instead of blocking every start.
  Status MoveAside(const Context& ctx, const std::string& dir, const std::string& path,
                   const zelc::Error& why);
  void purge(const Context& ctx);

  const FileStoreConfig config_;
  std::map<std::string, bool> active_;
  std::mutex activeLock_;
};

Status FileStore::MoveAside(const Context& ctx, const std::string& dir, const std::string& path,
                            const zelc::Error& why) {
  auto log = logger::WithCtxOpID(ctx);
  std::string aside = path + ".corrupt-" + Stamp();
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log.Errorf("wfstatedb/file: open({}) failed: {}", dir, why.Text());
    return Fail(why);
  }
  log.Errorf("wfstatedb/file: open({}) failed: {}; the state file was moved to [{}] and the "
             "execution starts afresh",
             dir, why.Text(), aside);
  return Ok();
}

OpenResult FileStore::Open(const Context& ctx, const std::string& id) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string dir = ExecDir(id);
  const std::string path = dir + "/" + kStateFile;
  log.Infof("wfstatedb/file: open({})", dir);
  std::lock_guard l(activeLock_);
  if (auto s = CheckID(id); !s) {
    log.Errorf("wfstatedb/file: open({}) failed: {}", dir, s.error().Text());
    return {Fresh(id), s.error()};
  }
  std::error_code ec;
  if (!config_.SingleInstance) {
    fs::remove_all(dir, ec);
    if (ec) {
      auto e = FsError("remove", dir, ec);
      log.Errorf("wfstatedb/file: open({}) failed to remove directory: {}", dir, e.Text());
      return {Fresh(id), e};
    }
  }
  if (auto s = MkdirAll(dir, 0750); !s) {
    log.Errorf("wfstatedb/file: open({}) failed to create directory: {}", dir, s.error().Text());
    return {Fresh(id), s.error()};
  }
  state::Process st = Fresh(id);
  if (config_.SingleInstance) {
    auto start = std::chrono::steady_clock::now();
    std::string text, tag;
    Status read = ReadLimited(path, &text);
    if (!read && read.error().Is(ErrNotExist)) {
      tag = "#empty";
    } else {
      Status decoded = read ? Unmarshal(text, &st) : read;
      if (read && text.empty()) decoded = Fail("empty state file");
      if (decoded) decoded = CheckID(st.ExecutionID);
      if (!decoded) {
        // Unreadable files stay a failure; a file we read but cannot decode
        // is moved aside.
        if (!read && read.error().Errno() != 0) {
          log.Errorf("wfstatedb/file: open({}) failed: {}", dir, read.error().Text());
          return {Fresh(id), read.error()};
        }
        if (auto s = MoveAside(ctx, dir, path, decoded.error()); !s) return {Fresh(id), s.error()};
        st = Fresh(id);
        tag = "#corrupt";
      } else {
        tag = st.ExecutionID;
      }
    }
    log.Infof("wfstatedb/file: open({}) completed in {} [{}]", dir,
              Span(std::chrono::steady_clock::now() - start), tag);
  }
  if (st.PoolName.empty()) st = Fresh(id);
  if (auto s = Write(ctx, st); !s) return {Fresh(id), s.error()};
  if (!config_.SingleInstance) active_[id] = true;
  purge(ctx);
  return {st, std::nullopt};
}

Status FileStore::Write(const Context& ctx, const state::Process& st) {
  const std::string dir = ExecDir(st.ExecutionID);
  auto start = std::chrono::steady_clock::now();
  Status s = CheckID(st.ExecutionID);
  if (s) {
    s = file::WriteWithCallback(dir + "/" + kStateFile, 0600, [&](file::File& f) {
      return f.Write(FileText(st));
    });
  }
  if (!s) {
    logger::WithCtxOpID(ctx).Errorf("wfstatedb/file: write({}) failed: {}", dir, s.error().Text());
    return s;
  }
  auto took = std::chrono::steady_clock::now() - start;
  if (took >= Millis(25)) {
    logger::WithCtxOpID(ctx).Warnf("wfstatedb/file: write({}) completed in {}", dir, Span(took));
  }
  return Ok();
}

Status FileStore::Close(const Context& ctx, const state::Process& st) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string& id = st.ExecutionID;
  const std::string dir = ExecDir(id);
  log.Infof("wfstatedb/file: close({})", dir);
  std::lock_guard l(activeLock_);
  if (!config_.SingleInstance) {
    active_.erase(id);
    purge(ctx);
    return Ok();
  }
  bool keepCurrent = false;
  if (id.empty()) {
    log.Warnf("wfstatedb/file: close({}) without ExecutionID", dir);
  } else {
    std::string to = file::Name(config_.Dir, id);
    Status valid = CheckExecutionID(id);
    if (valid && id == kCurrent) valid = Fail("execution ID names the current directory");
    std::error_code ec;
    if (valid) fs::rename(dir, to, ec);
    if (valid && !ec) {
      log.Infof("wfstatedb/file: close({}) renamed to [{}]", dir, to);
    } else {
      std::string why = valid ? FsError("rename", dir, ec).Text() : valid.error().Text();
      log.Warnf("wfstatedb/file: close({}) failed to rename to [{}]: {}", dir, to, why);
      // The archive could not be made: "current" is the only copy of the
      // finished execution's state, so it stays.
      keepCurrent = fs::exists(dir + "/" + kStateFile, ec);
      if (keepCurrent) {
        log.Errorf("wfstatedb: reset kept directory [{}]: its state could not be archived", dir);
      }
    }
  }
  purge(ctx);
  if (keepCurrent) {
    return Fail(fmt::format("wfstatedb/file: close({}) failed to archive the state of {}", dir, id));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    auto e = FsError("remove", dir, ec);
    log.Errorf("wfstatedb: reset failed to remove directory [{}]: {}", dir, e.Text());
    return Fail(e);
  }
  return Ok();
}

void FileStore::purge(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string dir = file::Name(config_.Dir);
  struct Candidate {
    std::string name;
    struct timespec mtime;
  };
  std::vector<Candidate> cands;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log.Warnf("wfstatedb/file: purge({}) failed to read db directory: {}", dir,
              FsError("open", dir, ec).Text());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log.Warnf("wfstatedb/file: purge({}) failed to read db directory: {}", dir,
                FsError("readdir", dir, ec).Text());
      break;
    }
    std::string name = it->path().filename().string();
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (config_.SingleInstance && name == kCurrent) continue;
    if (active_.count(name) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      log.Warnf("wfstatedb/file: purge({}) failed to read [{}]: {}", dir, name,
                zelc::Error::FromErrno("lstat", it->path().string(), errno).Text());
      continue;
    }
    cands.push_back({name, st.st_mtim});
  }
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  size_t keep = config_.KeepLast > 0 ? static_cast<size_t>(config_.KeepLast) : 0;
  for (size_t i = keep; i < cands.size(); ++i) {
    std::error_code rec;
    fs::remove_all(fs::path(dir) / cands[i].name, rec);
    if (rec) {
      log.Warnf("wfstatedb/file: purge({}) failed to remove [{}]: {}", dir, cands[i].name,
                FsError("remove", cands[i].name, rec).Text());
    } else {
      log.Infof("wfstatedb/file: purge({}) [{}]", dir, cands[i].name);
    }
  }
}

}  // namespace

state::Process Fresh(const std::string& id) {
  state::Process p;
  p.ExecutionID = id;
  p.Env = env::NewEnv();
  p.Pools = std::make_shared<state::PoolMap>();
  return p;
}

std::shared_ptr<Store> NewFileStore(FileStoreConfig config) {
  return std::make_shared<FileStore>(std::move(config));
}

}  // namespace zelc::workflow::state::db

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/file/file_sync_later.h"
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

// The journal beside the state file (see db.h).
constexpr std::string_view kJournalMagic = "zelc-state-journal 1";
// A journal is folded into a new state file once it is larger than the state
// file and than this.
constexpr size_t kJournalFloor = 64u << 10;

std::uint64_t Checksum(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string JournalHeader(std::string_view snapshot) {
  return fmt::format("{} {} {:016x}\n", kJournalMagic, snapshot.size(), Checksum(snapshot));
}

// Applies the records of journal to *st, read from the state file whose text
// is snapshot; stops at the first line that is torn, damaged or does not
// fit. Returns the number of records applied.
size_t Replay(const logger::Logger& log, const std::string& dir, std::string_view snapshot, std::string_view journal,
              state::Process* st) {
  const std::string header = JournalHeader(snapshot);
  if (journal.empty()) return 0;
  if (!journal.starts_with(header)) {
    log.Infof("wfstatedb/file: open({}) the journal belongs to another state file and is not used", dir);
    return 0;
  }
  size_t pos = header.size(), applied = 0;
  while (pos < journal.size()) {
    std::string_view rest = journal.substr(pos);
    auto why = [&](std::string_view what) {
      log.Warnf("wfstatedb/file: open({}) journal record {} {}; the state is the one before it", dir, applied + 1,
                what);
    };
    size_t sp1 = rest.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : rest.find(' ', sp1 + 1);
    std::uint64_t len = 0, sum = 0;
    if (sp2 == std::string_view::npos || sp1 == 0 || sp1 > 16 || sp2 - sp1 != 17) {
      why("is torn");
      break;
    }
    auto [e1, ec1] = std::from_chars(rest.data(), rest.data() + sp1, len, 16);
    auto [e2, ec2] = std::from_chars(rest.data() + sp1 + 1, rest.data() + sp2, sum, 16);
    if (ec1 != std::errc() || e1 != rest.data() + sp1 || ec2 != std::errc() || e2 != rest.data() + sp2) {
      why("is torn");
      break;
    }
    if (len > rest.size() - sp2 - 1 || rest.size() - sp2 - 1 - len < 1 || rest[sp2 + 1 + len] != '\n') {
      why("is torn");
      break;
    }
    std::string_view rec = rest.substr(sp2 + 1, len);
    if (Checksum(rec) != sum) {
      why("has a wrong checksum");
      break;
    }
    if (auto s = state::ApplyJournalRecord(rec, st); !s) {
      why("cannot be applied: " + s.error().Text());
      break;
    }
    ++applied;
    pos += sp2 + 1 + len + 1;
  }
  return applied;
}

// What the files hold of one pool, to tell what a write changes.
struct SeenPool {
  std::shared_ptr<state::Pool> pool;
  std::shared_ptr<state::EventMap> events;
  std::map<std::string, size_t> counts;
  std::array<std::string, std::size(state::kPoolParts)> parts;
  std::int64_t eventID = 0;
};

// The journal of one execution directory and what its files hold.
struct Journal {
  std::mutex mu;
  bool valid = false;  // the fields below match the files
  int fd = -1;
  size_t bytes = 0, snapshotBytes = 0;
  bool unsynced = false;  // a staged record is not on disk yet
  std::string id, externalID, pool;
  bool envNull = true, envData = false;
  std::map<std::string, env::Env::Value> env;
  std::map<std::string, SeenPool> pools;
  bool poolsNull = true;
  // The syncs of what Open wrote or found for a state with nothing to run,
  // on a thread of their own: whatever changes the files next waits for them.
  std::future<Status> syncing;

  ~Journal() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    valid = false;
    unsynced = false;
    env.clear();
    pools.clear();
  }
};

SeenPool Seen(const std::shared_ptr<state::Pool>& p) {
  SeenPool s;
  s.pool = p;
  if (!p) return s;
  s.events = p->Events;
  if (p->Events) {
    for (const auto& [id, list] : *p->Events) s.counts[id] = list.size();
  }
  for (size_t i = 0; i < std::size(state::kPoolParts); ++i) s.parts[i] = state::JSON(*p, state::kPoolParts[i]);
  s.eventID = p->EventID;
  return s;
}

void Remember(const state::Process& st, Journal* j) {
  j->id = st.ExecutionID;
  j->externalID = st.ExternalID;
  j->pool = st.PoolName;
  j->envNull = !st.Env;
  j->envData = st.Env && st.Env->HasData();
  j->env = st.Env ? st.Env->Data() : std::map<std::string, env::Env::Value>{};
  j->poolsNull = !st.Pools;
  j->pools.clear();
  if (st.Pools) {
    for (const auto& [name, p] : *st.Pools) j->pools[name] = Seen(p);
  }
}

Status SyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(zelc::Error::FromErrno("open", dir, errno));
  Status s = Ok();
  if (::fsync(dfd) != 0) s = Fail(zelc::Error::FromErrno("sync", dir, errno));
  ::close(dfd);
  return s;
}

// Makes the files and then the folder durable.
Status SyncFiles(const std::vector<std::string>& files, const std::string& dir) {
  for (const auto& p : files) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(zelc::Error::FromErrno("open", p, errno));
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return Fail(zelc::Error::FromErrno("sync", p, err));
  }
  return SyncDir(dir);
}

void SyncLater(Journal* j, std::vector<std::string> files, std::string dir) {
  auto job = [files = std::move(files), dir = std::move(dir)] { return SyncFiles(files, dir); };
  try {
    j->syncing = std::async(std::launch::async, job);
  } catch (const std::system_error&) {
    // No thread to spare: the syncs are made here.
    std::promise<Status> done;
    done.set_value(job());
    j->syncing = done.get_future();
  }
}

// Waits for the syncs Open left running. Files they failed to make durable
// are not built on: the next write replaces them whole.
void Settle(const std::string& dir, Journal* j) {
  if (!j->syncing.valid()) return;
  Status s = j->syncing.get();
  if (s) return;
  logger::Process().Errorf("wfstatedb/file: open({}) failed to sync the state: {}", dir, s.error().Text());
  j->Reset();
}

Status ReadIfExists(const std::string& path, std::string* out) {
  out->clear();
  Status s = ReadLimited(path, out);
  if (!s && s.error().Is(ErrNotExist)) return Ok();
  return s;
}

class FileStore final : public Store {
 public:
  explicit FileStore(FileStoreConfig c) : config_(std::move(c)) {}

  OpenResult Open(const Context& ctx, const std::string& id) override;
  Status Write(const Context& ctx, const state::Process& st) override;
  Status Stage(const Context& ctx, const state::Process& st) override;
  Status Sync(const Context& ctx) override;
  Status Flush(const Context& ctx, const state::Process& st) override;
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
  std::shared_ptr<Journal> journal(const std::string& dir);
  // Closes the journal of dir; the next write replaces the state file.
  void forget(const std::string& dir);
  // Carries on the files of dir as they are when they hold st whole (the
  // state file's text is held, its journal has no records) and are the
  // store's own (mode 0600); false if a write is needed instead.
  // sync false: the syncs are left to a thread (SyncLater).
  bool adopt(const std::string& dir, const state::Process& st, const std::string& held, bool sync);
  // durable false: a journal record is appended without its sync.
  Status write(const Context& ctx, const state::Process& st, bool sync, bool durable = true);
  // Writes the whole state and starts its journal anew.
  Status snapshot(const std::string& dir, const state::Process& st, Journal* j, bool sync);
  // Appends what changed since the last write to the journal.
  Status append(const std::string& dir, const state::Process& st, Journal* j, bool durable);
  // Folds the journal of dir into its state file and removes it.
  Status fold(const Context& ctx, const std::string& dir);

  const FileStoreConfig config_;
  std::mutex journalsLock_;
  std::map<std::string, std::shared_ptr<Journal>> journals_;
  std::map<std::string, bool> active_;
  std::mutex activeLock_;
};

Status FileStore::MoveAside(const Context& ctx, const std::string& dir, const std::string& path,
                            const zelc::Error& why) {
  auto log = logger::WithCtxOpID(ctx);
  std::string aside = path + ".corrupt-" + Stamp();
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (!ec) {
    // Its journal goes with it: it only means something beside that file.
    std::error_code jec;
    fs::rename(dir + "/" + kJournalFile, dir + "/" + kJournalFile + ".corrupt-" + Stamp(), jec);
  }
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
  // Whatever the files hold, the write below replaces the state file.
  forget(dir);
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
  // What the files held, when they held the state whole (a journal without
  // records): the write below is then left out if it would write the same.
  std::optional<std::string> held;
  // No state file to replace: the fresh state is written without waiting for
  // its syncs (a crash before them leaves no state file, or an empty or torn
  // one that is moved aside: a fresh state all the same).
  bool first = false;
  if (config_.SingleInstance) {
    auto start = std::chrono::steady_clock::now();
    std::string text, tag;
    Status read = ReadLimited(path, &text);
    if (!read && read.error().Is(ErrNotExist)) {
      tag = "#empty";
      first = true;
    } else {
      Status decoded = read ? Unmarshal(text, &st) : read;
      if (read && text.empty()) decoded = Fail("empty state file");
      if (decoded) {
        std::string journal;
        if (Status j = ReadIfExists(dir + "/" + kJournalFile, &journal); !j) {
          // The state file alone lags behind: resuming from it would repeat work silently.
          log.Errorf("wfstatedb/file: open({}) failed: {}", dir, j.error().Text());
          return {Fresh(id), j.error()};
        }
        size_t n = Replay(log, dir, text, journal, &st);
        if (n > 0) log.Infof("wfstatedb/file: open({}) applied {} journal records", dir, n);
        if (journal == JournalHeader(text)) held = text;
      }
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
        held.reset();
        tag = "#corrupt";
      } else {
        tag = st.ExecutionID;
      }
    }
    log.Infof("wfstatedb/file: open({}) completed in {} [{}]", dir,
              Span(std::chrono::steady_clock::now() - start), tag);
  }
  if (st.PoolName.empty()) st = Fresh(id);
  // A state with nothing to run is relied on first by the next change of the
  // files, which waits for the syncs that start-up does not. A state that
  // resumes is synced before it runs.
  const bool idle = st.PoolName.empty();
  // A restart of a service whose state did not change since its last write
  // finds the files holding it already: rewriting them would only cost the
  // syncs.
  if (!held || !adopt(dir, st, *held, !idle)) {
    if (auto s = write(ctx, st, !(idle && first)); !s) return {Fresh(id), s.error()};
  }
  if (!config_.SingleInstance) active_[id] = true;
  purge(ctx);
  return {st, std::nullopt};
}

Status FileStore::Write(const Context& ctx, const state::Process& st) { return write(ctx, st, true); }

Status FileStore::Stage(const Context& ctx, const state::Process& st) { return write(ctx, st, true, false); }

Status FileStore::Sync(const Context& ctx) {
  std::vector<std::pair<std::string, std::shared_ptr<Journal>>> all;
  {
    std::lock_guard l(journalsLock_);
    all.assign(journals_.begin(), journals_.end());
  }
  for (auto& [dir, j] : all) {
    std::lock_guard l(j->mu);
    if (!j->unsynced || j->fd < 0) continue;
    if (::fdatasync(j->fd) != 0) {
      Status s = Fail(zelc::Error::FromErrno("sync", dir + "/" + kJournalFile, errno));
      logger::WithCtxOpID(ctx).Errorf("wfstatedb/file: sync({}) failed: {}", dir, s.error().Text());
      // What the records hold may not be on disk: start from a new state file.
      j->Reset();
      return s;
    }
    j->unsynced = false;
  }
  return Ok();
}

Status FileStore::write(const Context& ctx, const state::Process& st, bool sync, bool durable) {
  const std::string dir = ExecDir(st.ExecutionID);
  auto start = std::chrono::steady_clock::now();
  Status s = CheckID(st.ExecutionID);
  if (s) {
    std::shared_ptr<Journal> j = journal(dir);
    std::lock_guard l(j->mu);
    Settle(dir, j.get());
    if (!j->valid || !st.Pools || j->poolsNull || j->bytes > std::max(j->snapshotBytes, kJournalFloor)) {
      s = snapshot(dir, st, j.get(), sync);
    } else {
      s = append(dir, st, j.get(), durable);
    }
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

Status FileStore::Flush(const Context& ctx, const state::Process& st) {
  const std::string dir = ExecDir(st.ExecutionID);
  Status s = CheckID(st.ExecutionID);
  if (s) {
    std::shared_ptr<Journal> j = journal(dir);
    std::lock_guard l(j->mu);
    Settle(dir, j.get());
    s = snapshot(dir, st, j.get(), true);
  }
  if (!s) logger::WithCtxOpID(ctx).Errorf("wfstatedb/file: flush({}) failed: {}", dir, s.error().Text());
  return s;
}

Status FileStore::Close(const Context& ctx, const state::Process& st) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string& id = st.ExecutionID;
  const std::string dir = ExecDir(id);
  log.Infof("wfstatedb/file: close({})", dir);
  std::lock_guard l(activeLock_);
  if (!config_.SingleInstance) {
    Status folded = CheckID(id) ? fold(ctx, dir) : Ok();
    active_.erase(id);
    purge(ctx);
    return folded;
  }
  if (Status folded = fold(ctx, dir); !folded) {
    // "current" keeps the state file and its journal: the next open resumes
    // from both.
    return folded;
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
      // Until the folder is synced a power loss can bring "current" back,
      // and the finished execution would be resumed.
      if (Status synced = SyncDir(file::Name(config_.Dir)); !synced) {
        log.Errorf("wfstatedb/file: close({}) failed to sync the archive [{}]: {}", dir, to, synced.error().Text());
        purge(ctx);
        return synced;
      }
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

std::shared_ptr<Journal> FileStore::journal(const std::string& dir) {
  std::lock_guard l(journalsLock_);
  auto& j = journals_[dir];
  if (!j) j = std::make_shared<Journal>();
  return j;
}

void FileStore::forget(const std::string& dir) {
  std::shared_ptr<Journal> j;
  {
    std::lock_guard l(journalsLock_);
    auto it = journals_.find(dir);
    if (it == journals_.end()) return;
    j = it->second;
    journals_.erase(it);
  }
  std::lock_guard l(j->mu);
  Settle(dir, j.get());
  j->Reset();
}

bool FileStore::adopt(const std::string& dir, const state::Process& st, const std::string& held, bool sync) {
  const std::string path = dir + "/" + kStateFile;
  const std::string jpath = dir + "/" + kJournalFile;
  if (FileText(st) != held) return false;
  struct stat sst {}, jst {};
  if (::stat(path.c_str(), &sst) != 0 || !S_ISREG(sst.st_mode) || (sst.st_mode & 07777) != 0600) return false;
  int fd = ::open(jpath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  if (::fstat(fd, &jst) != 0 || !S_ISREG(jst.st_mode) || (jst.st_mode & 07777) != 0600 ||
      static_cast<size_t>(jst.st_size) != JournalHeader(held).size()) {
    ::close(fd);
    return false;
  }
  // What an earlier instance wrote may not be on disk yet if it ended
  // between its write and its syncs; on files already on disk these syncs
  // have nothing to wait for.
  bool synced = !sync || ::fdatasync(fd) == 0;
  if (synced && sync) {
    int sfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    synced = sfd >= 0 && ::fdatasync(sfd) == 0;
    if (sfd >= 0) ::close(sfd);
  }
  if (!synced || (sync && !SyncDir(dir))) {
    ::close(fd);
    return false;
  }
  // A write's temporary left by an ended instance goes, as a write removes it.
  file::RemoveStaleTemporaries(path);
  std::shared_ptr<Journal> j = journal(dir);
  std::lock_guard l(j->mu);
  j->Reset();
  j->fd = fd;
  j->bytes = static_cast<size_t>(jst.st_size);
  j->snapshotBytes = held.size();
  Remember(st, j.get());
  j->valid = true;
  if (!sync) SyncLater(j.get(), {jpath, path}, dir);
  return true;
}

Status FileStore::snapshot(const std::string& dir, const state::Process& st, Journal* j, bool sync) {
  j->Reset();
  const std::string text = FileText(st);
  const std::string path = dir + "/" + kJournalFile;
  const std::string header = JournalHeader(text);
  // A missing journal is made before the state file, so that the one sync
  // of the folder after the state file's rename also keeps its name; beside
  // the state file it replaces, its header matches nothing and is not used.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  const bool created = fd < 0 && errno == ENOENT;
  if (created) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return Fail(zelc::Error::FromErrno("open", path, errno));
  j->fd = fd;
  file::File f(fd, path);
  Status s = Ok();
  if (created) s = f.Write(header);
  auto put = [&](file::File& out) { return out.Write(text); };
  const std::string statePath = dir + "/" + kStateFile;
  if (s) s = sync ? file::WriteWithCallback(statePath, 0600, put) : file::WriteWithCallbackUnsynced(statePath, 0600, put);
  if (!s) return s;
  // The state file is on disk: a journal that names it. An older journal's
  // records no longer match it and are not used, whether or not the new
  // header reaches the disk; the first record appended syncs it with itself.
  if (!created) {
    if (::ftruncate(fd, 0) != 0) return Fail(zelc::Error::FromErrno("truncate", path, errno));
    if (s = f.Write(header); !s) return s;
  }
  j->bytes = header.size();
  j->snapshotBytes = text.size();
  Remember(st, j);
  j->valid = true;
  if (!sync) SyncLater(j, {statePath}, dir);
  return Ok();
}

Status FileStore::append(const std::string& dir, const state::Process& st, Journal* j, bool durable) {
  state::JournalDelta d;
  d.Of = &st;
  bool changed = st.ExecutionID != j->id || st.ExternalID != j->externalID || st.PoolName != j->pool;
  std::map<std::string, env::Env::Value> env;
  if (st.Env) env = st.Env->Data();
  if (!st.Env) {
    d.EnvWhole = !j->envNull;
  } else if (j->envNull || st.Env->HasData() != j->envData) {
    d.EnvWhole = true;
  } else {
    auto a = j->env.begin();
    auto b = env.begin();
    while (a != j->env.end() || b != env.end()) {
      if (b == env.end() || (a != j->env.end() && a->first < b->first)) {
        d.EnvRemoved.push_back(a->first);
        ++a;
      } else if (a == j->env.end() || b->first < a->first) {
        if (b->second) d.EnvSet.emplace_back(b->first, b->second);
        ++b;
      } else {
        if (a->second != b->second && (!a->second || !b->second || *a->second != *b->second)) {
          if (b->second) {
            d.EnvSet.emplace_back(b->first, b->second);
          } else {
            d.EnvRemoved.push_back(b->first);
          }
        }
        ++a;
        ++b;
      }
    }
  }
  changed = changed || d.EnvWhole || !d.EnvSet.empty() || !d.EnvRemoved.empty();

  std::map<std::string, SeenPool> seen;
  for (const auto& [name, p] : *st.Pools) {
    state::JournalDelta::PoolChange c;
    c.Name = name;
    c.P = p.get();
    auto old = j->pools.find(name);
    bool whole = old == j->pools.end() || old->second.pool != p ||
                 (p && (old->second.events != p->Events || p->EventID < old->second.eventID));
    SeenPool now;
    if (!whole && p) {
      now.pool = p;
      now.events = p->Events;
      now.eventID = p->EventID;
      for (size_t i = 0; i < std::size(state::kPoolParts); ++i) {
        now.parts[i] = state::JSON(*p, state::kPoolParts[i]);
        if (now.parts[i] != old->second.parts[i]) c.Maps.emplace_back(state::kPoolParts[i], now.parts[i]);
      }
      // Both maps are ordered by ID: one walk finds the lists that grew and
      // brings the counts up to date where they are, instead of building a
      // new map per write.
      auto& counts = old->second.counts;
      auto at = counts.begin();
      if (p->Events) {
        for (const auto& [id, list] : *p->Events) {
          while (at != counts.end() && at->first < id) {
            whole = true;  // an object's events are gone: not this pool's history
            at = counts.erase(at);
          }
          if (at == counts.end() || at->first != id) at = counts.emplace_hint(at, id, 0);
          const size_t from = at->second;
          at->second = list.size();
          ++at;
          // Events are only ever appended; a shorter list is not this pool's history.
          if (list.size() < from) whole = true;
          if (list.size() <= from) continue;
          std::vector<const state::Event*> added;
          for (size_t k = from; k < list.size(); ++k) added.push_back(&list[k]);
          c.Added.emplace_back(id, std::move(added));
        }
      }
      if (at != counts.end()) {
        whole = true;
        counts.erase(at, counts.end());
      }
      now.counts = std::move(counts);
    }
    if (whole) {
      c.Whole = true;
      c.Maps.clear();
      c.Added.clear();
      now = Seen(p);
    }
    bool differs = c.Whole || !c.Maps.empty() || !c.Added.empty() || (p && p->EventID != old->second.eventID);
    if (differs) d.Pools.push_back(std::move(c));
    seen[name] = std::move(now);
  }
  for (const auto& [name, was] : j->pools) {
    if (st.Pools->count(name) == 0) d.Dropped.push_back(name);
  }
  changed = changed || !d.Pools.empty() || !d.Dropped.empty();
  if (!changed) {  // the files already hold this state
    j->pools = std::move(seen);  // the same as before; its counts were moved into it
    if (!durable || !j->unsynced) return Ok();
    if (::fdatasync(j->fd) != 0) {
      Status s = Fail(zelc::Error::FromErrno("sync", dir + "/" + kJournalFile, errno));
      j->Reset();
      return s;
    }
    j->unsynced = false;
    return Ok();
  }

  const std::string rec = state::JournalRecord(d);
  const std::string line = fmt::format("{:x} {:016x} ", rec.size(), Checksum(rec)) + rec + "\n";
  const std::string path = dir + "/" + kJournalFile;
  file::File f(j->fd, path);
  Status s = f.Write(line);
  if (s && durable && ::fdatasync(j->fd) != 0) s = Fail(zelc::Error::FromErrno("sync", path, errno));
  if (!s) {
    // Part of the line may be on disk: the next write starts from a new state file.
    j->Reset();
    return s;
  }
  j->bytes += line.size();
  j->unsynced = !durable;
  j->id = st.ExecutionID;
  j->externalID = st.ExternalID;
  j->pool = st.PoolName;
  j->envNull = !st.Env;
  j->envData = st.Env && st.Env->HasData();
  j->env = std::move(env);
  j->pools = std::move(seen);
  return Ok();
}

Status FileStore::fold(const Context& ctx, const std::string& dir) {
  forget(dir);
  const std::string path = dir + "/" + kJournalFile;
  std::error_code ec;
  if (!fs::exists(path, ec)) return Ok();
  auto log = logger::WithCtxOpID(ctx);
  std::string text, journal;
  Status s = ReadIfExists(dir + "/" + kStateFile, &text);
  if (s) s = ReadIfExists(path, &journal);
  state::Process st = Fresh("");
  if (s && !text.empty() && !Unmarshal(text, &st)) {
    // Kept as they are for support; the next open moves them aside.
    log.Warnf("wfstatedb/file: close({}) cannot read the state file, its journal stays beside it", dir);
    return Ok();
  }
  if (s && !text.empty() && Replay(log, dir, text, journal, &st) > 0) {
    const std::string whole = FileText(st);
    s = file::WriteWithCallback(dir + "/" + kStateFile, 0600, [&](file::File& f) { return f.Write(whole); });
  }
  if (s && ::unlink(path.c_str()) != 0 && errno != ENOENT) s = Fail(zelc::Error::FromErrno("remove", path, errno));
  if (s) s = SyncDir(dir);
  if (!s) log.Errorf("wfstatedb/file: close({}) failed to fold the journal into the state file: {}", dir, s.error().Text());
  return s;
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

Result<state::Process> Load(const std::string& execDir) {
  std::string text, journal;
  if (auto s = ReadLimited(execDir + "/" + kStateFile, &text); !s) return Fail(s.error());
  if (auto s = ReadIfExists(execDir + "/" + kJournalFile, &journal); !s) return Fail(s.error());
  state::Process st = Fresh("");
  if (auto s = Unmarshal(text, &st); !s) return Fail(s.error());
  Replay(logger::WithCtxOpID(Context::Background()), execDir, text, journal, &st);
  return st;
}

std::shared_ptr<Store> NewFileStore(FileStoreConfig config) {
  return std::make_shared<FileStore>(std::move(config));
}

}  // namespace zelc::workflow::state::db

// The only place that includes spdlog: whole lines are formatted by
// LogTextLineFormatter and handed to spdlog for serialised writing.
#include "server/pkg/logger/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// spdlog's code is compiled into this file (header-only) instead of taken
// from its shared library, which every start paid for at exec: mapping,
// relocations and page faults.
#undef SPDLOG_COMPILED_LIB
#undef SPDLOG_SHARED_LIB
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace zelc::pkg::logger {

namespace {

// Appends to path and moves it aside before a write that would take it past
// maxBytes. Under the sink's lock a rotation only renames and reopens; one
// thread of the sink compresses the moved-aside files, so a caller that logs
// never waits for gzip.
class GzipRotatingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  GzipRotatingSink(std::string path, long long maxBytes, int maxBackups, CompressHook hook, RotationClock clock)
      : path_(std::move(path)),
        maxBytes_(maxBytes),
        maxBackups_(maxBackups),
        hook_(std::move(hook)),
        clock_(std::move(clock)) {
    SplitName(&dir_, &stem_, &ext_);
    Recover();
    Open();
  }
  // Finishes the compressions still pending, at most maxBackups files.
  ~GzipRotatingSink() override {
    if (fd_ >= 0) ::close(fd_);
    {
      std::lock_guard l(cmu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (compressor_.joinable()) compressor_.join();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* data = msg.payload.data();
    size_t len = msg.payload.size();
    if (fd_ < 0) Open();
    if (fd_ >= 0 && size_ > 0 && size_ + static_cast<long long>(len) > maxBytes_) Rotate();
    if (fd_ < 0) return;  // logging never fails its caller
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::write(fd_, data + off, len - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(n);
    }
    size_ += static_cast<long long>(len);
  }
  void flush_() override {}

 private:
  void Open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
    struct stat st{};
    size_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? st.st_size : 0;
    // A log an earlier release made readable by everyone loses that.
    if (fd_ >= 0 && (st.st_mode & 0007) != 0) (void)::fchmod(fd_, st.st_mode & 07770);
  }

  void SplitName(std::string* dir, std::string* stem, std::string* ext) const {
    size_t slash = path_.rfind('/');
    *dir = slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      *stem = base;
      ext->clear();
    } else {
      *stem = base.substr(0, dot);
      *ext = base.substr(dot);
    }
  }

  static bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
  static bool EndsWith(const std::string& n, const std::string& s) {
    return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0;
  }
  // Where a backup's compression is written until it is complete: hidden,
  // and no backup name.
  std::string TempOf(const std::string& base) const { return dir_ + "/." + base + ".gz.tmp"; }

  void Rotate() {
    ::close(fd_);
    fd_ = -1;
    auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[96];  // room for any int the fields could hold
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    // Two rotations within one millisecond must not overwrite a backup,
    // compressed or still waiting for it. Nor may a later one take a number
    // below the last one's that a pruned backup freed: it would sort as
    // older than the backups before it, and the next prune would remove it
    // in their place.
    unsigned long seq = stamp == lastStamp_ ? lastSeq_ + 1 : 0;
    auto nameOf = [&](unsigned long i) {
      return i == 0 ? stem_ + "-" + stamp + ext_ : stem_ + "-" + stamp + "." + std::to_string(i) + ext_;
    };
    std::string base = nameOf(seq);
    while (Exists(dir_ + "/" + base) || Exists(dir_ + "/" + base + ".gz")) base = nameOf(++seq);
    lastStamp_ = stamp;
    lastSeq_ = seq;
    bool moved = ::rename(path_.c_str(), (dir_ + "/" + base).c_str()) == 0;
    {
      std::lock_guard l(cmu_);
      Prune();
      if (moved && Exists(dir_ + "/" + base)) Enqueue(base);
    }
    Open();
  }

  // With cmu_ held. Each queued name is a backup that exists, so at most
  // maxBackups wait.
  void Enqueue(const std::string& base) {
    queue_.push_back(base);
    if (!compressor_.joinable()) {
      try {
        compressor_ = std::thread([this] { Compressor(); });
      } catch (const std::system_error&) {
        return;  // no thread now: the next rotation tries again
      }
    }
    cv_.notify_one();
  }

  void Compressor() {
    std::unique_lock l(cmu_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped, nothing left
      std::string base = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      Compress(base);
      l.lock();
    }
  }

  // Writes base's gzip under a temporary name, makes it durable and only
  // then gives it the backup's name, so a crash leaves the moved-aside file
  // or a whole .gz. A failure keeps the uncompressed backup.
  void Compress(const std::string& base) {
    if (hook_) hook_(dir_ + "/" + base);
    std::string file = dir_ + "/" + base;
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;  // removed as the oldest meanwhile
    struct stat st{};
    bool ok = ::fstat(in, &st) == 0;
    std::string tmp = TempOf(base);
    int outFd = ok ? ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode) : -1;
    // zlib closes its own descriptor; outFd stays open for the fsync.
    int zfd = outFd >= 0 ? ::fcntl(outFd, F_DUPFD_CLOEXEC, 0) : -1;
    gzFile out = zfd >= 0 ? gzdopen(zfd, "wb6") : nullptr;
    if (zfd >= 0 && !out) ::close(zfd);
    ok = ok && out != nullptr;
    char buf[65536];
    while (ok) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      ok = gzwrite(out, buf, static_cast<unsigned>(n)) == n;
    }
    ::close(in);
    if (out && gzclose(out) != Z_OK) ok = false;
    if (outFd >= 0) {
      if (ok && ::fsync(outFd) != 0) ok = false;
      ::close(outFd);
    }
    bool renamed = false;
    {
      std::lock_guard l(cmu_);
      // The backup may have been removed as the oldest while it was read:
      // then its compression is not kept, or there would be one too many.
      struct stat now{};
      bool same = ::stat(file.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
      if (ok && same && ::rename(tmp.c_str(), (file + ".gz").c_str()) == 0) {
        ::unlink(file.c_str());
        renamed = true;
      }
    }
    if (!renamed) {
      ::unlink(tmp.c_str());
      return;
    }
    int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      (void)::fsync(d);
      ::close(d);
    }
  }

  // The names of the backups, compressed or not, oldest first.
  std::vector<std::string> ListBackups() const {
    std::vector<std::string> backups;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return backups;
    std::string prefix = stem_ + "-";
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
      if (EndsWith(n, ext_ + ".gz") || (!ext_.empty() && EndsWith(n, ext_))) backups.push_back(n);
    }
    ::closedir(d);
    std::sort(backups.begin(), backups.end(), [this](const std::string& a, const std::string& b) {
      auto ka = AgeKey(a), kb = AgeKey(b);
      return ka != kb ? ka < kb : a < b;
    });
    return backups;
  }

  // A backup's time and its number among those of the same millisecond
  // ("<stem>-<time>.<n><ext>", made after "<stem>-<time><ext>"): the names
  // alone would sort ".1" before the first.
  std::pair<std::string, unsigned long> AgeKey(std::string n) const {
    n.erase(0, stem_.size() + 1);
    if (EndsWith(n, ".gz")) n.resize(n.size() - 3);
    if (EndsWith(n, ext_)) n.resize(n.size() - ext_.size());
    constexpr size_t kStamp = sizeof "0000-00-00T00-00-00.000" - 1;
    unsigned long seq = 0;
    if (n.size() > kStamp + 1 && n[kStamp] == '.' && n.size() - kStamp - 1 <= 9 &&
        std::all_of(n.begin() + kStamp + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      seq = std::stoul(n.substr(kStamp + 1));
      n.resize(kStamp);
    }
    return {n, seq};
  }

  // With cmu_ held. A removed backup waiting for compression leaves the queue.
  void Prune() {
    std::vector<std::string> backups = ListBackups();
    size_t excess = backups.size() > static_cast<size_t>(std::max(maxBackups_, 0))
                        ? backups.size() - static_cast<size_t>(std::max(maxBackups_, 0))
                        : 0;
    for (size_t i = 0; i < excess; ++i) {
      ::unlink((dir_ + "/" + backups[i]).c_str());
      std::erase(queue_, backups[i]);
    }
  }

  // At start: a compression cut short by the end of an earlier process left
  // its temporary file (removed) and the uncompressed backup (compressed now).
  void Recover() {
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return;
    std::string prefix = "." + stem_ + "-";
    std::vector<std::string> stale;
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n.compare(0, prefix.size(), prefix) == 0 && EndsWith(n, ext_ + ".gz.tmp")) stale.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : stale) ::unlink((dir_ + "/" + n).c_str());
    std::lock_guard l(cmu_);
    Prune();
    if (ext_.empty()) return;  // "<stem>-<time>" alone is no backup name
    for (const auto& n : ListBackups()) {
      if (!EndsWith(n, ".gz")) Enqueue(n);
    }
  }

  std::string path_;
  long long maxBytes_;
  int maxBackups_;
  CompressHook hook_;
  RotationClock clock_;
  std::string dir_, stem_, ext_;
  int fd_ = -1;
  long long size_ = 0;
  // The last rotation's time and number among those of its millisecond.
  std::string lastStamp_;
  unsigned long lastSeq_ = 0;

  // The compressor's state; held only for short steps, never while a file
  // is compressed, and never while waiting for the sink's lock.
  std::mutex cmu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // backup names, oldest first
  bool stop_ = false;
  std::thread compressor_;
};

class SpdlogOutput : public Output {
 public:
  SpdlogOutput(std::shared_ptr<spdlog::sinks::sink> sink, LogTextLineFormatter f)
      : formatter_(std::move(f)), logger_("zelc", std::move(sink)) {
    logger_.set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::utc, std::string()));
    logger_.set_level(spdlog::level::trace);
    logger_.flush_on(spdlog::level::trace);
  }
  void Write(const Entry& e) override {
    std::string line = formatter_.Format(e);
    logger_.log(spdlog::level::info, std::string_view(line));
  }

 private:
  LogTextLineFormatter formatter_;
  spdlog::logger logger_;
};

}  // namespace

std::shared_ptr<Output> NewRotatingFileOutput(const std::string& path, LogTextLineFormatter f,
                                              long long maxBytes, int maxBackups,
                                              CompressHook hook, RotationClock clock) {
  return std::make_shared<SpdlogOutput>(
      std::make_shared<GzipRotatingSink>(path, maxBytes, maxBackups, std::move(hook), std::move(clock)),
      std::move(f));
}

std::shared_ptr<Output> NewStderrOutput(LogTextLineFormatter f) {
  return std::make_shared<SpdlogOutput>(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                                        std::move(f));
}

}  // namespace zelc::pkg::logger

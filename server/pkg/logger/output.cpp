// The only place that includes spdlog: whole lines are formatted by
// LogTextLineFormatter and handed to spdlog for serialised writing.
#include "server/pkg/logger/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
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

// Appends to path and moves it aside, gzip-compressed, before a write that
// would take it past maxBytes.
class GzipRotatingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  GzipRotatingSink(std::string path, long long maxBytes, int maxBackups)
      : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups) {
    Open();
  }
  ~GzipRotatingSink() override {
    if (fd_ >= 0) ::close(fd_);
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

  void Rotate() {
    ::close(fd_);
    fd_ = -1;
    std::string dir, stem, ext;
    SplitName(&dir, &stem, &ext);
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[96];  // room for any int the fields could hold
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    std::string backup = dir + "/" + stem + "-" + stamp + ext;
    // Two rotations within one millisecond must not overwrite a backup.
    for (int i = 1; ::access((backup + ".gz").c_str(), F_OK) == 0; ++i) {
      backup = dir + "/" + stem + "-" + stamp + "." + std::to_string(i) + ext;
    }
    if (::rename(path_.c_str(), backup.c_str()) == 0) {
      Compress(backup);
    }
    Prune(dir, stem, ext);
    Open();
  }

  static void Compress(const std::string& file) {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    std::string gz = file + ".gz";
    int outFd = ::open(gz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
    gzFile out = outFd >= 0 ? gzdopen(outFd, "wb6") : nullptr;
    if (outFd >= 0 && !out) ::close(outFd);
    bool ok = out != nullptr;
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
    if (ok) {
      ::unlink(file.c_str());
    } else {
      ::unlink(gz.c_str());  // keep the uncompressed backup rather than a broken one
    }
  }

  void Prune(const std::string& dir, const std::string& stem, const std::string& ext) const {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> backups;
    std::string prefix = stem + "-";
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
      auto ends = [&](const std::string& s) {
        return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0;
      };
      if (ends(ext + ".gz") || (!ext.empty() && ends(ext))) backups.push_back(n);
    }
    ::closedir(d);
    std::sort(backups.begin(), backups.end());  // timestamps sort by age
    while (static_cast<int>(backups.size()) > maxBackups_) {
      ::unlink((dir + "/" + backups.front()).c_str());
      backups.erase(backups.begin());
    }
  }

  std::string path_;
  long long maxBytes_;
  int maxBackups_;
  int fd_ = -1;
  long long size_ = 0;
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
                                              long long maxBytes, int maxBackups) {
  return std::make_shared<SpdlogOutput>(std::make_shared<GzipRotatingSink>(path, maxBytes, maxBackups),
                                        std::move(f));
}

std::shared_ptr<Output> NewStderrOutput(LogTextLineFormatter f) {
  return std::make_shared<SpdlogOutput>(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                                        std::move(f));
}

}  // namespace zelc::pkg::logger

/*
 * Brings the daemon's support code up and gives locked, typed access to the configuration.
 * InitAppFromConfig registers the thread record callbacks, loads the configuration and then makes
 * the lock; InitSupportLibrary follows, since it reads a property. Property reads turn the dotted
 * key into a path and run under the read side of one process-wide lock, while writes take the
 * write side. Failures during start-up go through ReportEarlyCrash, which does not depend on the
 * configuration having loaded.
 */
#include "dbupgrade/rowmend/yult_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "lib/fennix/system.h"
#include "dbupgrade/rowmend/tls_profiles.h"

using Fennix::Service::LogInternal;

namespace {

const char kAppName[] = "yultd";

std::mutex gLockMu;
Fennix::Ref<Fennix::System::RWLock> gConfigLock;

// Makes the lock on first use, so properties can be read before start-up has made one. The caller
// gets a reference of its own, because MakeConfigLock may replace the global one in the meantime.
Fennix::Ref<Fennix::System::RWLock> ConfigLock() {
  std::lock_guard lk(gLockMu);
  if (!gConfigLock) gConfigLock = Fennix::System::SystemFactory::CreateRWLock();
  return gConfigLock;
}

thread_local std::unique_ptr<YultThreadRecord> tRecord;

long gMutexThreshold = 1000;
Fennix::Ref<Fennix::Service::Logger> gProfilerLogger;
Fennix::Ref<Fennix::Service::Logger> gMutexLogger;

const Fennix::Service::Logger* CommonLogger() {
  static Fennix::Ref<Fennix::Service::Logger> lg = Fennix::Service::CreateLogger("yultCommon");
  return lg.get();
}

}  // namespace

std::string ConfigKeyToPath(const std::string& key) {
  std::string path;
  path.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '[') {
      size_t end = key.find(']', i);
      // A bracket that is never closed protects the rest of the key: "a.[b.c" becomes "a/[b.c".
      if (end == std::string::npos) end = key.size() - 1;
      path.append(key, i, end - i + 1);
      i = end;
    } else {
      path += c == '.' ? '/' : c;
    }
  }
  return path;
}

// A thread that still holds the former lock does not exclude users of the new one, so call this
// while no property access is running.
void MakeConfigLock() {
  std::lock_guard lk(gLockMu);
  gConfigLock = Fennix::System::SystemFactory::CreateRWLock();
}

bool InitAppFromConfig(Fennix::Service::Config* scratch, const std::string& configFile) {
  try {
    Fennix::Service::SetAppInfo(kAppName, "26.0.0", 25712839, 0);
    // Registered ahead of InitApp so that a thread enlisted during it already gets its record.
    RegisterThreadRecordCallbacks();
    Fennix::Service::InitApp(scratch, configFile);
  } catch (const Fennix::Xml::XMLParseException& e) {
    ReportEarlyCrash(Fennix::Detail::ASPrintInternal("Failed reading config file %1; Line %2; %3", configFile,
                                                     e.GetLine(), e.what()));
    return false;
  } catch (const Fennix::Exception& e) {
    ReportEarlyCrash(Fennix::Detail::ASPrintInternal("Failed reading %1; %2", configFile, e.what()));
    return false;
  }
  MakeConfigLock();
  auto cfg = Fennix::Service::GetApp()->GetConfig();
  LogInternal(Fennix::Service::GetDefaultLogger(), 5, "Log path: %1", cfg->GetString("log/directory", ""));
  return true;
}

std::string EarlyCrashFilePath() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // The process id keeps reports of different processes apart: process 1234 writes
  // early-crash-log-1234.
  return (dir / ("early-crash-log-" + std::to_string(Fennix::System::GetProcessID()))).string();
}

void ReportEarlyCrash(const std::string& text) {
  LogInternal(Fennix::Service::GetDefaultLogger(), 3, "%1", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  // The name is predictable and the folder shared: never follow a link, make
  // the file ourselves, and append only to a plain file of our own that a
  // previous report of this process made.
  std::string path = EarlyCrashFilePath();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Non-blocking: a planted FIFO must not hang the report.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    // The checks look at the opened descriptor, not the path, so the file tested is the file
    // written. The mask refuses a file that group or others can access: mode 0644 leaves 044 and
    // is rejected, 0600 leaves 0.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                    st.st_nlink != 1 || (st.st_mode & 077) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so the loop goes on from where it stopped. An error
    // ends it quietly, as the text has already gone to the logger and stderr.
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void InitSupportLibrary(const std::string&) {
  gProfilerLogger = Fennix::Service::CreateLogger("YultProfiler");
  LogInternal(Fennix::Service::GetDefaultLogger(), 5, "Initializing SSL");
  auto tls = std::make_unique<KrTlsProfiles::Fennix::TlsConfigurator>("yultd");
  // The policy has to be loaded here, because the move in the next statement gives the
  // configurator away and leaves tls null.
  tls->Reload();
  Fennix::Ssl::InitSSLEx(std::move(tls), "");
  gMutexLogger = Fennix::Service::CreateLogger("YultMutex");
  // The current value doubles as the default, so a missing or malformed setting leaves the
  // threshold at 1000 on the first call.
  gMutexThreshold = YultConfig::GetLongProperty(gMutexThreshold, "trace.mutex.toleranceThresholdMS");
}

long GetMutexToleranceThresholdMS() { return gMutexThreshold; }

void RegisterThreadRecordCallbacks() {
  static std::once_flag once;
  // Further calls do nothing; registering twice would run both callbacks twice for a thread.
  std::call_once(once, [] {
    Fennix::System::AddThreadEnlistCallbacks(
        [] {
          auto rec = std::make_unique<YultThreadRecord>();
          // Seeding from the thread id gives threads different starting states; the hash is cut to
          // 32 bits and then stirred twice.
          rec->randomState = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
          rec->randomState = Fennix::Random_Simple(Fennix::Random_Simple(rec->randomState));
          tRecord = std::move(rec);
        },
        [] { tRecord.reset(); });
  });
}

YultThreadRecord* GetYultThreadRecord() { return tRecord.get(); }

namespace {

template <class T, class F>
T ReadProperty(const char* key, T def, F read) {
  std::string path = ConfigKeyToPath(key);
  auto lock = ConfigLock();
  lock->AcquireRead();
  // Releases the read lock on every way out, including an exception from the conversion in read.
  // It is declared after lock, so it runs before that reference is dropped.
  struct Release {
    Fennix::System::RWLock* l;
    ~Release() { l->ReleaseRead(); }
  } release{lock.get()};
  auto cfg = Fennix::Service::GetCurrentConfig();
  if (!cfg) return def;
  return read(*cfg, path, def);
}

}  // namespace

std::string YultConfig::GetStringProperty(const char* key, const std::string& defaultValue) {
  return ReadProperty<std::string>(key, defaultValue, [](const Fennix::Service::Config& c, const std::string& p,
                                                         const std::string& d) { return c.GetString(p, d); });
}

// The default comes before the key here and in GetBoolProperty, the reverse of GetStringProperty.
// A value that is no number or is out of range is logged and answered with the default, so callers
// need no handler for either case.
long YultConfig::GetLongProperty(long defaultValue, const char* key) {
  try {
    return ReadProperty<long>(key, defaultValue,
                              [](const Fennix::Service::Config& c, const std::string& p, long d) { return c.GetLong(p, d); });
  } catch (const Fennix::NumberFormatException&) {
    LogInternal(CommonLogger(), 4, "[YultConfig] Invalid long property: %1", key);
  } catch (const Fennix::NumberRangeException&) {
    LogInternal(CommonLogger(), 4, "[YultConfig] Invalid long property: %1", key);
  }
  return defaultValue;
}

bool YultConfig::GetBoolProperty(bool defaultValue, const char* key) {
  try {
    return ReadProperty<bool>(key, defaultValue,
                              [](const Fennix::Service::Config& c, const std::string& p, bool d) { return c.GetBool(p, d); });
  } catch (const Fennix::NumberFormatException&) {
    LogInternal(CommonLogger(), 4, "[YultConfig] Invalid boolean property: %1", key);
  }
  return defaultValue;
}

void YultConfig::SetStringProperty(const char* key, const std::string& value) {
  std::string path = ConfigKeyToPath(key);
  auto lock = ConfigLock();
  lock->AcquireWrite();
  if (auto cfg = Fennix::Service::GetCurrentConfig()) {
    cfg->SetString(path, value);
    // The notification goes out with the write lock still held, so other threads reading through
    // YultConfig get in only after it returns.
    if (auto app = Fennix::Service::GetApp()) app->ConfigChanged();
  }
  lock->ReleaseWrite();
}

/*
 * Works out where the program, its configuration and its logs live, and reads emulated registry
 * values. The configuration directory is process-wide state behind a mutex; it is normalized when
 * set, so paths are later built by plain concatenation. Registry values and the log directory come
 * from YultConfig, with a fallback when the configuration yields nothing.
 */
#include "dbupgrade/rowmend/os_layer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "lib/fennix/service.h"
#include "dbupgrade/rowmend/yult_config.h"

using Fennix::Service::LogInternal;

namespace {
std::mutex gDirMu;
std::string gConfigDir = "/etc/tarvik/";

const Fennix::Service::Logger* OsLogger() {
  static Fennix::Ref<Fennix::Service::Logger> lg = Fennix::Service::CreateLogger("OsLayer_linux");
  return lg.get();
}
}  // namespace

std::string YultdOsLayer::CutExecPath(const char* text, size_t n) {
  std::string s(text, n);
  auto slash = s.rfind('/');
  // Keeps the slash itself: "/usr/bin/yultd" gives "/usr/bin/". A text without any slash comes
  // back whole.
  if (slash != std::string::npos) s.resize(slash + 1);
  return s;
}

std::string YultdOsLayer::GetExecPath() {
  char buf[4096];
  // readlink adds no terminating zero, so the returned length alone bounds the text.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    LogInternal(OsLogger(), 3, "[YultdOsLayer] GetExecPath: readlink failed:%1", errno);
    return {};
  }
  return CutExecPath(buf, static_cast<size_t>(n));
}

std::string YultOsLayer::FormatRegistryKey(const std::string& path, const std::string& name) {
  return "registry." + path + (path.empty() ? "" : ".") + "key_" + name;
}

std::string YultOsLayer::GetRegistryValue(const std::string& def, const std::string& path, const std::string& name) {
  std::string key = FormatRegistryKey(path, name);
  try {
    return YultConfig::GetStringProperty(key.c_str(), def);
  } catch (const Fennix::Exception& e) {
    LogInternal(OsLogger(), 3, "[YultOsLayer] Failed to read from config: %1", e.what());
    return def;
  }
}

void YultOsLayer::SetConfigDirectory(const std::string& dir) {
  std::lock_guard lk(gDirMu);
  gConfigDir = dir;
  // An empty directory stays empty, so GetConfigPath then returns the bare file name instead of
  // one under the root.
  if (!gConfigDir.empty() && gConfigDir.back() != '/') gConfigDir += '/';
}

std::string YultOsLayer::GetConfigDirectory() {
  std::lock_guard lk(gDirMu);
  return gConfigDir;
}

std::string YultOsLayer::GetConfigPath(const std::string& fileName) { return GetConfigDirectory() + fileName; }

std::string YultOsLayer::GetLogDirectory() {
  // The configuration is consulted only once the application is initialized; an empty setting
  // falls through to the default path as well.
  if (Fennix::Service::IsAppInitialized()) {
    std::string d = YultConfig::GetStringProperty("log.directory", "");
    if (!d.empty()) return d;
  }
  return Fennix::Service::GetDefaultLogPath("yultd");
}

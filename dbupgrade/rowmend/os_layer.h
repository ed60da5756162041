// What differs between operating systems, in its Linux form: the running
// program's directory, the configuration and log directories, and registry
// values emulated by configuration keys ("registry.DB.key_1").
#pragma once

#include <string>

class YultdOsLayer {
 public:
  // Directory of the running executable, ending with "/"; empty on failure.
  static std::string GetExecPath();
  // The directory part of a link text as GetExecPath cuts it (for tests).
  static std::string CutExecPath(const char* linkText, size_t length);
};

class YultOsLayer {
 public:
  static std::string GetRegistryValue(const std::string& defaultValue, const std::string& keyPath,
                                      const std::string& valueName);
  static std::string FormatRegistryKey(const std::string& keyPath, const std::string& valueName);
  static void SetConfigDirectory(const std::string& dir);
  static std::string GetConfigDirectory();
  static std::string GetConfigPath(const std::string& fileName);
  static std::string GetLogDirectory();
  static bool IsLoggingSupported() { return true; }
  static void OnLogInitialized() {}
};

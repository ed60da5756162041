// Start-up of the daemon support code and typed access to configuration
// values by dotted keys ("log.level" is read at the path "log/level").
//
//   auto scratch = Fennix::Service::CreateScratchConfig();
//   InitAppFromConfig(scratch.get(), "/etc/tarvik-yult/yultd.cfg");
//   long n = YultConfig::GetLongProperty(20480, "yultd.orm.maxStringSizeForBatch");
#pragma once

#include <cstdint>
#include <string>

#include "lib/fennix/service.h"

// "a.b.[c.d].e" -> "a/b/[c.d]/e": dots inside brackets stay.
std::string ConfigKeyToPath(const std::string& key);

bool InitAppFromConfig(Fennix::Service::Config* scratch, const std::string& configFile);
// Reports a start-up failure before the log exists: default logger, stderr
// and the early crash file in the temporary directory.
void ReportEarlyCrash(const std::string& text);
// The early crash file of this process.
std::string EarlyCrashFilePath();
void InitSupportLibrary(const std::string& unused);
void RegisterThreadRecordCallbacks();
// Makes the configuration lock anew (start-up and log set-up).
void MakeConfigLock();

class YultConfig {
 public:
  static std::string GetStringProperty(const char* key, const std::string& defaultValue = {});
  static long GetLongProperty(long defaultValue, const char* key);
  static bool GetBoolProperty(bool defaultValue, const char* key);
  static void SetStringProperty(const char* key, const std::string& value);
};

// The support library's per-thread record, private to its thread.
struct YultThreadRecord {
  void* profiler = nullptr;
  void* writeConnection = nullptr;  // the thread's current write connection
  void* writeConnection2 = nullptr;
  uint32_t randomState = 0;
};
// The calling thread's record; null on a thread that was never enlisted.
YultThreadRecord* GetYultThreadRecord();

// Tolerance threshold of the mutex trace settings, in milliseconds.
long GetMutexToleranceThresholdMS();

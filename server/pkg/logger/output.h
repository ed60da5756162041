// Where a logger's lines go. Internal to the logger package.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/pkg/logger/entry.h"

namespace zelc::pkg::logger {

class Output {
 public:
  virtual ~Output() = default;
  Level level = Level::Info;
  // Formats and writes one entry as one whole line.
  virtual void Write(const Entry& e) = 0;
};

// The log and its backups: the service's own users and group only, since
// callers' names and addresses stand in it.
inline constexpr int kLogFileMode = 0640;

// Called with a backup's path as its compression starts; tests hold a
// compression in it.
using CompressHook = std::function<void(const std::string& backup)>;

// The time a rotation names its backup after (empty: the system clock);
// tests hold it still.
using RotationClock = std::function<std::chrono::system_clock::time_point()>;

// Size-rotated file: backups named "<stem>-<UTC time><ext>.gz", the oldest
// removed beyond maxBackups.
std::shared_ptr<Output> NewRotatingFileOutput(const std::string& path, LogTextLineFormatter f,
                                              long long maxBytes, int maxBackups,
                                              CompressHook hook = {}, RotationClock clock = {});
std::shared_ptr<Output> NewStderrOutput(LogTextLineFormatter f);

}  // namespace zelc::pkg::logger

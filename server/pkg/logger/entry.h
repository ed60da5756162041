// One line of the service log before it is written (its level, message,
// caller and fields) and the line layout, shared by the logger and its
// outputs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelc::pkg::logger {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "PANIC" ... "TRACE"; "UNKNOWN" for any other value.
std::string_view LevelName(Level l);

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  std::string_view file;  // path of the calling source file
  unsigned line;
  const Fields* fields;   // may be null
};

// The line layout of the service log.
struct LogTextLineFormatter {
  std::string moduleName;
  std::string Format(const Entry& e) const;
};

// "2026-12-13T23:05:07.120Z".
std::string UtcMillis(std::chrono::system_clock::time_point t);

// The structured-data tag's enterprise number.
inline constexpr int kEnterpriseNumber = 32473;

}  // namespace zelc::pkg::logger

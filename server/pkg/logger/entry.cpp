/*
 * Builds the text of one service log line from an Entry: time, level, module name, process ID,
 * tag, caller, fields and message, in that order. Format does the assembly and takes the time from
 * UtcMillis, the level from LevelName and the shortened path from CallerName.
 */
#include "server/pkg/logger/entry.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace zelc::pkg::logger {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

namespace {

// "<dir>/<file>" of a source path.
std::string_view CallerName(std::string_view path) {
  size_t last = path.rfind('/');
  if (last == std::string_view::npos) return path;
  // With the only slash at index 0, last - 1 would wrap round to npos and the search would find
  // that same slash again, so "/main.cpp" is returned whole. "/src/cmd/operator/main.cpp" gives
  // "operator/main.cpp".
  size_t prev = last == 0 ? std::string_view::npos : path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

}  // namespace

std::string UtcMillis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Division rounds toward zero, so times before 1970 need one second less: -1 ms gives second -1
  // and, below, millisecond 999.
  if (ms % 1000 < 0) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

std::string LogTextLineFormatter::Format(const Entry& e) const {
  std::string line;
  line.reserve(96 + e.message.size());
  line += UtcMillis(e.time);
  line += ' ';
  line += LevelName(e.level);
  line += ' ';
  line += moduleName;
  line += ' ';
  line += std::to_string(::getpid());
  line += " [kr@";
  line += std::to_string(kEnterpriseNumber);
  line += "] [";
  line += CallerName(e.file);
  line += ':';
  line += std::to_string(e.line);
  line += "] ";
  // Null and empty fields both leave out the brackets.
  if (e.fields && !e.fields->empty()) {
    line += '[';
    bool first = true;
    for (const auto& [k, v] : *e.fields) {
      if (!first) line += ' ';
      first = false;
      line += k;
      line += '=';
      line += v;
    }
    line += "] ";
  }
  line += e.message;
  line += '\n';
  return line;
}

}  // namespace zelc::pkg::logger

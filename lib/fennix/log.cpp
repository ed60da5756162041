/*
 * Routes log lines to one process-wide sink and keeps one logger per name. A logger without a
 * level of its own asks its parent, which for created loggers is the default logger. Level numbers
 * grow with detail, from 0 for none to 7 for trivia. Write does not look at levels, so filtering
 * has to happen before it is called.
 */
#include "lib/fennix/log.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace Fennix {

int Str_Vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  int n = vsnprintf(buf, size, fmt, ap);
  // vsnprintf returns the length it wanted, not what it wrote: 8 characters into a buffer of 8
  // give n = 8, which means the last one was cut.
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}

int Str_Snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = Str_Vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

size_t Str_Strlen(const char* s, size_t max) { return s ? strnlen(s, max) : 0; }

namespace Service {
namespace {

struct LevelName {
  const char* name;
  int level;
};
constexpr LevelName kLevels[] = {{"none", 0},    {"panic", 1}, {"critical", 2},
                                 {"error", 3},   {"warning", 4}, {"info", 5},
                                 {"verbose", 6}, {"trivia", 7}};

const char* NameOf(int level) {
  for (const auto& l : kLevels)
    if (l.level == level) return l.name;
  return "?";
}

// mu guards loggers and sinkMu guards sink, apart so that creating a logger does not wait for a
// slow sink.
struct Registry {
  std::mutex mu;
  std::map<std::string, Ref<Logger>> loggers;
  std::mutex sinkMu;
  LogSink sink;
};

Registry& Reg() {
  static Registry* r = new Registry;  // lives to the end; loggers are used at exit
  return *r;
}

Logger* MakeDefault() {
  auto* lg = new Logger("default", nullptr);
  // The static pointer counts as a reference of its own, so that a Ref taken and dropped elsewhere
  // cannot bring the count to zero.
  lg->IncRef();
  lg->SetLevel(5);
  return lg;
}

void DefaultSink(const std::string& logger, int level, std::string_view text) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::fprintf(stderr, "%s.%03dZ %s [%s] %.*s\n", ts, static_cast<int>(ms), NameOf(level),
               logger.c_str(), static_cast<int>(text.size()), text.data());
}

}  // namespace

Logger* GetDefaultLogger() {
  static Logger* d = MakeDefault();
  return d;
}

int Logger::GetLevel() const {
  int l = level_.load(std::memory_order_relaxed);
  // A negative level means none was set; without a parent it counts as 5, info.
  if (l < 0 && parent_) return parent_->GetLevel();
  return l < 0 ? 5 : l;
}

bool Logger::SetLevelByName(const std::string& name) {
  int l;
  if (!GetLogLevelByName(name, l)) return false;
  SetLevel(l);
  return true;
}

void Logger::Write(int level, std::string_view text) const {
  auto& r = Reg();
  // The sink runs with sinkMu held, so lines do not interleave, but a sink that logs or calls
  // SetLogSink would deadlock.
  std::lock_guard lk(r.sinkMu);
  if (r.sink)
    r.sink(name_, level, text);
  else
    DefaultSink(name_, level, text);
}

Ref<Logger> CreateLogger(const std::string& name) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  Ref<Logger> lg(new Logger(name, GetDefaultLogger()));
  r.loggers.emplace(name, lg);
  return lg;
}

bool GetLogLevelByName(const std::string& name, int& level) {
  for (const auto& l : kLevels) {
    if (strcasecmp(l.name, name.c_str()) == 0) {
      level = l.level;
      return true;
    }
  }
  return false;
}

void SetLogSink(LogSink sink) {
  auto& r = Reg();
  std::lock_guard lk(r.sinkMu);
  r.sink = std::move(sink);
}

Logger* StaticLogger::get() const {
  Logger* lg = logger_.load(std::memory_order_acquire);
  if (!lg) {
    // Two threads may both get here; CreateLogger hands them the same logger, so the second store
    // changes nothing.
    lg = CreateLogger(name_).get();  // the registry keeps it alive
    logger_.store(lg, std::memory_order_release);
  }
  return lg;
}

std::string LogArg(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string FormatPlaceholders(std::string_view fmt, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  const std::string* a = args.begin();
  size_t n = args.size();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    if (fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t idx = 0;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') idx = idx * 10 + (fmt[j++] - '0');
    if (j == i + 1 || idx == 0 || idx > n) {
      out += c;  // not a placeholder we can fill: keep the text as written
      continue;
    }
    out += a[idx - 1];
    // The loop's ++i then lands on j: for "%12" at 0, j is 3 and i becomes 2.
    i = j - 1;
  }
  return out;
}

}  // namespace Service
}  // namespace Fennix

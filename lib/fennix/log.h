// Named loggers with numeric levels and "%1…%n" message placeholders.
//
//   auto lg = Fennix::Service::CreateLogger("yultdVdb");
//   if (lg->IsEnabled(5)) Fennix::Service::LogInternal(lg, 5, "Init conn %1", n);
//
// Levels: 3 error, 4 warning, 5 info, 6 verbose, 7 trivia. A line of level N
// is written when its logger's level is at least N. A module logger follows
// the default logger's level until one is set on it.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdarg>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/fennix/object.h"

namespace Fennix {

int Str_Vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int Str_Snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
size_t Str_Strlen(const char* s, size_t max);
// Formats into buf of size bytes and returns the length. A text that does
// not fit is cut (buf stays terminated) and raises Exception.
int Str_Sprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

namespace Service {

class Logger : public ObjectImpl {
 public:
  explicit Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
  const std::string& GetName() const { return name_; }
  int GetLevel() const;
  void SetLevel(int level) { level_.store(level); }
  bool SetLevelByName(const std::string& name);
  bool IsEnabled(int level) const { return GetLevel() >= level; }
  void Write(int level, std::string_view text) const;

 private:
  std::string name_;
  Logger* parent_;          // default logger; never destroyed
  std::atomic<int> level_{-1};  // -1: follow the parent
};

Logger* GetDefaultLogger();
// Returns the logger of that name, creating it once.
Ref<Logger> CreateLogger(const std::string& name);
// false for an unknown name.
bool GetLogLevelByName(const std::string& name, int& level);

// Where lines go; tests install a capture. The default writes to stderr.
using LogSink = std::function<void(const std::string& logger, int level, std::string_view text)>;
void SetLogSink(LogSink sink);

// A logger made when the program is loaded.
class StaticLogger {
 public:
  explicit StaticLogger(const char* name) : name_(name) {}
  Logger* get() const;
  Logger* operator->() const { return get(); }

 private:
  const char* name_;
  mutable std::atomic<Logger*> logger_{nullptr};
};

// Turns one argument into its log text.
inline std::string LogArg(const std::string& s) { return s; }
inline std::string LogArg(std::string_view s) { return std::string(s); }
inline std::string LogArg(const char* s) { return s ? s : "(null)"; }
inline std::string LogArg(char* s) { return s ? s : "(null)"; }
inline std::string LogArg(char c) { return std::string(1, c); }
inline std::string LogArg(bool b) { return b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string LogArg(T v) {
  return std::to_string(v);
}
std::string LogArg(double v);
template <class T>
  requires requires(const T& t) {
    { t.ToString() } -> std::convertible_to<std::string>;
  }
std::string LogArg(const T& v) {
  return v.ToString();
}
template <class T>
  requires std::derived_from<T, std::exception>
std::string LogArg(const T& e) {
  return e.what();
}

// Replaces %1…%n by the arguments; "%%" gives "%".
std::string FormatPlaceholders(std::string_view fmt, std::initializer_list<std::string> args);

template <class... A>
void LogInternal(const Logger* lg, int level, std::string_view fmt, const A&... a) {
  if (!lg || !lg->IsEnabled(level)) return;
  lg->Write(level, FormatPlaceholders(fmt, {LogArg(a)...}));
}
template <class... A>
void LogInternal(const Ref<Logger>& lg, int level, std::string_view fmt, const A&... a) {
  LogInternal(lg.get(), level, fmt, a...);
}

}  // namespace Service

namespace Detail {
template <class... A>
std::string ASPrintInternal(std::string_view fmt, const A&... a) {
  return Service::FormatPlaceholders(fmt, {Service::LogArg(a)...});
}
}  // namespace Detail

}  // namespace Fennix

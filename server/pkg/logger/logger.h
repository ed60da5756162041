// The service's structured logger and its line layout.
//
// A Logger is a cheap handle: a shared output (level, layout, sink) plus the
// fields attached to it. Every line records the caller's file and line.
//
//   Logger log = NewLogger("/var/log/zelc.log", "zelc", "info", 10, 10);
//   log.WithField("opID", id).Infof("Listening for requests on socket {}...", path);
//
// Texts are formatted with {fmt}; the printed message is exactly the text
// given.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "quarnrt/log/logger.h"
#include "server/pkg/logger/entry.h"

namespace zelc::pkg::logger {

// A format text with the location of the call that wrote it.
template <class... Args>
struct FormatLoc {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatLoc(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};
// A plain message with the location of the call.
struct MessageLoc {
  std::string_view text;
  std::source_location loc;
  template <class S>
  MessageLoc(const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
};

// No message passes this many bytes, whatever a caller sent: the log calls
// bound a caller's text far below it (Truncated), this catches one that
// does not.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

class Output;  // level, formatter and sink shared by a logger and its field loggers

class Logger {
 public:
  Logger();  // the default logger (standard error, info, plain layout)
  explicit Logger(std::shared_ptr<Output> out, Fields fields = {});

  Logger WithField(std::string name, std::string value) const;
  const Fields& GetFields() const { return fields_; }
  Level GetLevel() const;
  bool Enabled(Level l) const;

  // Writes one line. Fatal ends the process with status 1 after writing;
  // Panic aborts it.
  void Log(Level l, std::string_view msg, const std::source_location& loc) const;

#define ZELC_LOG_LEVEL_FNS(Name, Lvl)                                                  \
  void Name(MessageLoc m) const { Log(Level::Lvl, m.text, m.loc); }                   \
  template <class... Args>                                                             \
  void Name##f(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) const {    \
    if (Enabled(Level::Lvl))                                                           \
      Log(Level::Lvl, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);         \
  }
  ZELC_LOG_LEVEL_FNS(Panic, Panic)
  ZELC_LOG_LEVEL_FNS(Fatal, Fatal)
  ZELC_LOG_LEVEL_FNS(Error, Error)
  ZELC_LOG_LEVEL_FNS(Warn, Warning)
  ZELC_LOG_LEVEL_FNS(Info, Info)
  ZELC_LOG_LEVEL_FNS(Debug, Debug)
  ZELC_LOG_LEVEL_FNS(Trace, Trace)
#undef ZELC_LOG_LEVEL_FNS

  const std::shared_ptr<Output>& GetOutput() const { return out_; }

 private:
  std::shared_ptr<Output> out_;
  Fields fields_;
};

// The process logger on a size-rotated file (standard error when the file
// name is empty). An unknown level name ends the process: "Invalid log level
// <name>" on standard error, status 2.
Logger NewLogger(const std::string& fileName, const std::string& moduleName,
                 const std::string& levelName, int maxSizeMB, int maxBackups);

// Parses a level name without regard to case; false when unknown.
bool ParseLevel(std::string_view name, Level* out);

// The logger with "opID" set to the context's operation ID (unchanged when
// the context has none or an empty one).
Logger WithCtxOpID(const Context& ctx, const Logger& logger);
Context PutInContext(const Context& ctx, Logger logger);
// WithCtxOpID of the context's logger, or the default logger.
Logger GetFromContext(const Context& ctx);
// The logging facility's default logger.
const Logger& DefaultLogger();

// The framework's logger: stamps its operation ID on every line and writes
// it to each of its loggers.
class TeeLogger : public ::quarn::log::Logger {
 public:
  explicit TeeLogger(std::string opID) : opID_(std::move(opID)) {}
  void Add(const zelc::pkg::logger::Logger& logger);
  void Debug(std::string_view msg) override;
  void Error(std::string_view msg) override;
  void Info(std::string_view msg) override;
  bool DebugEnabled() const override;

 private:
  std::string opID_;
  std::vector<zelc::pkg::logger::Logger> loggers_;
};
std::shared_ptr<TeeLogger> NewTeeLogger(std::string opID);

}  // namespace zelc::pkg::logger

// The service-wide logging entry points: the process logger and the logger
// of a request context.
//
//   zelc::logger::WithCtxOpID(ctx).Infof("Run command [{}]", cmd);
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quarnrt/log/logger.h"
#include "server/pkg/logger/logger.h"

namespace zelc::logger {

using pkg::logger::Logger;

// Makes the process logger on the log file ("zelc", LOG_LEVEL, 10 MB, 10
// backups). An unknown LOG_LEVEL ends the process with status 2.
void InitGlobalLogging(const std::string& logFile);
// LOG_LEVEL, or "INFO" when unset (a set, empty value stays empty).
std::string GetLogLevel();

// The process logger (the default logger until InitGlobalLogging).
Logger Process();
// For tests: replace the process logger.
void SetProcessLoggerForTest(Logger l);

Logger GetLogger(const Context& ctx);
// Whether GetLogger(ctx) writes lines of level l, without copying it.
bool Enabled(const Context& ctx, pkg::logger::Level l);
Logger WithCtxOpID(const Context& ctx);
// The process logger with the context's operation ID, ignoring any logger
// stored with WithLogger.
Logger CtxLog(const Context& ctx);
Context WithLogger(const Context& ctx, Logger l);
Context PutLoggerInContext(const Context& ctx);
// A sub-operation context whose managed-object operation ID is "zelc-" and
// the new ID.
Context WithContext(const Context& ctx, std::string_view suffix);

// A caller's text as a log line takes it: its first limit bytes and
// "...truncated" when it is longer (the command runner's form for a long
// argument), so that no request grows the log by more than a bound.
inline constexpr std::size_t kCallerTextLimit = 256;
std::string Truncated(std::string_view text, std::size_t limit = kCallerTextLimit);
// For error texts, which may quote a caller's text among their own words.
inline std::string TruncatedError(std::string_view text) { return Truncated(text, 4 * kCallerTextLimit); }

// While it lives, the lines this thread writes are never thinned: a
// listing written in one go (a command's output, the events report, a
// restore), or a line whose rate its own check already bounds.
//   { logger::KeepWhole whole; for (const auto& l : lines) log.Info(l); }
class KeepWhole {
 public:
  KeepWhole() : scope_(quarn::log::kUnthinnedSite) {}

 private:
  quarn::log::SiteScope scope_;
};

// Logs a command's heading, then its error and output line by line
// ("ERR:001 ...", "OUT:004-"), at the given level (error when the command
// failed, info when it succeeded).
void LogOutputAndError(const Logger& log, pkg::logger::Level level, std::string_view output,
                       const Error* err, std::string_view heading);

}  // namespace zelc::logger

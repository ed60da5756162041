/*
 * Filters log calls by level, bounds their message and hands them as an Entry to an output. A
 * Logger holds a shared output and its own fields, so loggers derived from one another differ in
 * fields but obey the same level. NewLogger chooses and sets up the output, the context functions
 * carry a logger along with its operation ID, and TeeLogger passes framework messages to several
 * loggers.
 */
#include "server/pkg/logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "server/pkg/logger/output.h"
#include "server/pkg/opid/opid.h"

namespace zelc::pkg::logger {

namespace {

// The default logger's own plain layout.
class PlainStderrOutput : public Output {
 public:
  void Write(const Entry& e) override {
    std::string line = UtcMillis(e.time);
    line += ' ';
    line += LevelName(e.level);
    line += ' ';
    line += e.message;
    if (e.fields) {
      for (const auto& [k, v] : *e.fields) line += " " + k + "=" + v;
    }
    // A message that already ends in a newline, with no fields after it, gets no second one.
    if (line.empty() || line.back() != '\n') line += '\n';
    // The line is built before locking; the lock keeps lines from different threads whole and in
    // one piece.
    std::lock_guard l(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

std::shared_ptr<Output> DefaultOutput() {
  static std::shared_ptr<Output> out = std::make_shared<PlainStderrOutput>();
  return out;
}

constexpr ContextKey<Logger> kLoggerKey{"logger"};

}  // namespace


Logger::Logger() : out_(DefaultOutput()) {}
Logger::Logger(std::shared_ptr<Output> out, Fields fields)
    : out_(std::move(out)), fields_(std::move(fields)) {}

// Works on a copy, so this logger keeps its fields. An existing name is replaced in place: setting
// a=3 on a=1 b=2 gives a=3 b=2.
Logger Logger::WithField(std::string name, std::string value) const {
  Fields f = fields_;
  for (auto& kv : f) {
    if (kv.first == name) {
      kv.second = std::move(value);
      return Logger(out_, std::move(f));
    }
  }
  f.emplace_back(std::move(name), std::move(value));
  return Logger(out_, std::move(f));
}

Level Logger::GetLevel() const { return out_->level; }
// Lower values are more severe: at Info (4), Warning (3) passes and Debug (5) does not.
bool Logger::Enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(out_->level); }

void Logger::Log(Level l, std::string_view msg, const std::source_location& loc) const {
  if (Enabled(l)) {
    // Declared outside the inner block because msg, and through it the Entry, points into this
    // string until Write returns.
    std::string cut;
    if (msg.size() > kMaxMessageBytes) {
      cut = quarn::log::Truncated(msg, kMaxMessageBytes);
      msg = cut;
    }
    Entry e{std::chrono::system_clock::now(), l, msg, loc.file_name(), loc.line(), &fields_};
    out_->Write(e);
  }
  // Stands outside the level check, so a Fatal entry reaching Log ends the process even if it was
  // not written.
  if (l == Level::Fatal) {
    // Other tasks are still running: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (l == Level::Panic) std::abort();
}

bool ParseLevel(std::string_view name, Level* out) {
  std::string n;
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, Level> table[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
      {"warn", Level::Warning}, {"warning", Level::Warning}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [k, v] : table) {
    if (n == k) {
      *out = v;
      return true;
    }
  }
  return false;
}

Logger NewLogger(const std::string& fileName, const std::string& moduleName,
                 const std::string& levelName, int maxSizeMB, int maxBackups) {
  Level level = Level::Info;
  // An empty name skips parsing and keeps Info.
  if (!levelName.empty() && !ParseLevel(levelName, &level)) {
    std::fprintf(stderr, "Invalid log level %s\n", levelName.c_str());
    std::fflush(nullptr);
    std::_Exit(2);
  }
  LogTextLineFormatter f{moduleName};
  std::shared_ptr<Output> out;
  if (fileName.empty()) {
    out = NewStderrOutput(std::move(f));
  } else {
    // A size of zero or less means 10 MB, that is 10485760 bytes. The product is taken in long
    // long because 2048 MB would already overflow a 32-bit int.
    long long maxBytes = static_cast<long long>(maxSizeMB > 0 ? maxSizeMB : 10) * 1048576LL;
    out = NewRotatingFileOutput(fileName, std::move(f), maxBytes, maxBackups > 0 ? maxBackups : 5);
  }
  // Set before any Logger holds the output, so the first line is already filtered by it.
  out->level = level;
  return Logger(out);
}

Logger WithCtxOpID(const Context& ctx, const Logger& logger) {
  std::string id = opid::OpID(ctx);
  if (id.empty()) return logger;
  return logger.WithField("opID", std::move(id));
}

Context PutInContext(const Context& ctx, Logger logger) {
  return WithValue(ctx, kLoggerKey, std::move(logger));
}

// Never destroyed, like the service logger built from it: threads may log
// during exit.
const Logger& DefaultLogger() {
  static const Logger* l = new Logger();
  return *l;
}

Logger GetFromContext(const Context& ctx) {
  // The operation ID comes from the context passed here, at the time of the lookup, not from the
  // one the logger was stored in. The default logger is returned without an ID.
  if (const Logger* l = ctx.Value(kLoggerKey)) return WithCtxOpID(ctx, *l);
  return DefaultLogger();
}

void TeeLogger::Add(const zelc::pkg::logger::Logger& logger) {
  // A throwaway context carries the ID so that WithCtxOpID can attach it once, here, rather than
  // on each message.
  Context c = opid::ContextWithNewOpID(Context::Background(), opID_);
  loggers_.push_back(WithCtxOpID(c, logger));
}

// The tee's own location is what these lines record as their caller.
void TeeLogger::Debug(std::string_view msg) {
  for (auto& l : loggers_) l.Debug(msg);
}
bool TeeLogger::DebugEnabled() const {
  for (const auto& l : loggers_) {
    // One willing logger is enough; the others still drop the message by their own level.
    if (l.Enabled(Level::Debug)) return true;
  }
  return false;
}
void TeeLogger::Error(std::string_view msg) {
  for (auto& l : loggers_) l.Error(msg);
}
void TeeLogger::Info(std::string_view msg) {
  for (auto& l : loggers_) l.Info(msg);
}

std::shared_ptr<TeeLogger> NewTeeLogger(std::string opID) {
  return std::make_shared<TeeLogger>(std::move(opID));
}

}  // namespace zelc::pkg::logger

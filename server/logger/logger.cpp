#include "server/logger/logger.h"

#include <cstdlib>
#include <memory>

#include <fmt/core.h>

#include "base/context_keys.h"
#include "base/shared_slot.h"
#include "quarnrt/log/logger.h"
#include "server/logger/bounds.h"
#include "server/pkg/opid/opid.h"

namespace zelc::logger {

namespace {

// Read by every thread while start-up and tests replace it. Never
// destroyed: a thread still running at exit (a detached lookup that was
// given up on) may log after the static destructors ran.
SharedSlot<const Logger>& Slot() {
  static auto* s = [] {
    auto* slot = new SharedSlot<const Logger>;
    slot->Store(std::make_shared<const Logger>(pkg::logger::DefaultLogger()));
    return slot;
  }();
  return *s;
}

Logger Current() { return *Slot().Load(); }
void Replace(Logger l) { Slot().Store(std::make_shared<const Logger>(std::move(l))); }

constexpr ContextKey<Logger> kCtxLoggerKey{"ctxLogger"};

using LogFunc = std::function<void(std::string_view)>;

void LogMultiLine(const LogFunc& log, std::string_view tag, std::string_view text) {
  if (text.empty()) {
    log(fmt::format("{}:-", tag));
    return;
  }
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      t += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      t += text[i];
    }
  }
  constexpr size_t kMaxLine = 65536;
  int n = 0;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t end = t.find('\n', pos);
    size_t len = (end == std::string::npos ? t.size() : end) - pos;
    // The reader's buffer holds a line and its end.
    if (len + 1 > kMaxLine) {
      log(fmt::format("{}:*** {}", tag, "bufio.Scanner: token too long"));
      break;
    }
    ++n;
    log(fmt::format("{}:{:03d} {}", tag, n, std::string_view(t).substr(pos, len)));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  log(fmt::format("{}:{:03d}-", tag, n + 1));
}

}  // namespace

std::string GetLogLevel() {
  const char* v = std::getenv("LOG_LEVEL");
  return v ? std::string(v) : std::string("INFO");
}

void InitGlobalLogging(const std::string& logFile) {
  pkg::logger::Logger file = pkg::logger::NewLogger(logFile, "zelc", GetLogLevel(), 10, 10);
  Replace(Logger(NewBoundedOutput(file.GetOutput(), {})));
}

Logger Process() { return Current(); }
void SetProcessLoggerForTest(Logger l) { Replace(std::move(l)); }

Logger GetLogger(const Context& ctx) {
  if (const Logger* l = ctx.Value(kCtxLoggerKey)) return *l;
  return Current();
}

bool Enabled(const Context& ctx, pkg::logger::Level l) {
  if (const Logger* lg = ctx.Value(kCtxLoggerKey)) return lg->Enabled(l);
  return Slot().Load()->Enabled(l);
}

Logger WithCtxOpID(const Context& ctx) { return pkg::logger::WithCtxOpID(ctx, GetLogger(ctx)); }

Logger CtxLog(const Context& ctx) { return pkg::logger::WithCtxOpID(ctx, Current()); }

Context WithLogger(const Context& ctx, Logger l) { return WithValue(ctx, kCtxLoggerKey, std::move(l)); }

Context PutLoggerInContext(const Context& ctx) { return pkg::logger::PutInContext(ctx, Current()); }

Context WithContext(const Context& ctx, std::string_view suffix) {
  Context c = pkg::opid::ContextWithSubOpID(ctx, suffix);
  return WithValue(c, kSoapOpIDKey, "zelc-" + pkg::opid::OpID(c));
}

static_assert(kCallerTextLimit == quarn::log::kCallerTextLimit);
std::string Truncated(std::string_view text, std::size_t limit) { return quarn::log::Truncated(text, limit); }

void LogOutputAndError(const Logger& logger, pkg::logger::Level level, std::string_view output,
                       const Error* err, std::string_view heading) {
  // Every line names this helper as its caller.
  const std::source_location here = std::source_location::current();
  LogFunc log = [&](std::string_view m) { logger.Log(level, m, here); };
  // A listing is the command's own output, and one cut midway loses what
  // explains a failure: the burst limit leaves it whole.
  KeepWhole whole;
  log(heading);
  LogMultiLine(log, "ERR", err ? std::string_view(err->Text()) : std::string_view());
  LogMultiLine(log, "OUT", output);
}

}  // namespace zelc::logger

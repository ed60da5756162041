// The framework's own process-wide logger.
//
// Framework code never logs through the service's logger directly; it calls
// the functions below, which forward to the current Logger. It starts as
// DefaultLogger (standard error) and the service installs its tee logger at
// start-up with SetLogger.
//
//   quarn::log::Errorf("cannot convert {}: {}", name, why);
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quarn::log {

class Logger {
 public:
  virtual ~Logger() = default;
  // Each takes the finished message text.
  virtual void Debug(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  // Whether Debug writes anything: when not, the debug calls below skip
  // formatting their message.
  virtual bool DebugEnabled() const { return true; }
};

// Writes every call, whatever its level, to standard error with the local
// date and time in front.
class DefaultLogger : public Logger {
 public:
  void Debug(std::string_view msg) override;
  void Error(std::string_view msg) override;
  void Info(std::string_view msg) override;
};

// A caller's text as a log line takes it: its first limit bytes and
// "...truncated" when it is longer, so that no request grows the log by
// more than a bound. The service's logger::Truncated is this one.
inline constexpr std::size_t kCallerTextLimit = 256;
std::string Truncated(std::string_view text, std::size_t limit = kCallerTextLimit);
// For error texts, which may quote a caller's text among their own words.
inline std::string TruncatedError(std::string_view text) { return Truncated(text, 4 * kCallerTextLimit); }

// The same bound as an argument of a log call, without a copy, formatted
// only when the line is written:
//   log::Debugf("Searching for service {}", log::Bounded{serviceId});
struct Bounded {
  std::string_view text;
  std::size_t limit = kCallerTextLimit;
};

// REQUIRES: called before the API serves (the current logger is read
// without a lock afterwards).
void SetLogger(std::shared_ptr<Logger> logger);
Logger& Current();

inline void Debug(std::string_view msg) {
  Logger& l = Current();
  if (l.DebugEnabled()) l.Debug(msg);
}
inline void Error(std::string_view msg) { Current().Error(msg); }
inline void Info(std::string_view msg) { Current().Info(msg); }

template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  Logger& l = Current();
  if (l.DebugEnabled()) l.Debug(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Current().Error(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Current().Info(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quarn::log

template <>
struct fmt::formatter<quarn::log::Bounded> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const quarn::log::Bounded& b, Context& ctx) const {
    const std::string_view shown = b.text.substr(0, b.limit);
    auto out = std::copy(shown.begin(), shown.end(), ctx.out());
    if (b.text.size() <= b.limit) return out;
    constexpr std::string_view kTail = "...truncated";
    return std::copy(kTail.begin(), kTail.end(), out);
  }
};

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
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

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

// The call site that a line is counted against by the service's burst
// limit: its source file and line, or a name for lines that one helper
// writes on behalf of many (a runtime error's message ID), and what the
// line says when one site writes lines of several kinds (the scheme of a
// failed authentication), so that a flood of one kind leaves the others
// their own budget. 0 is no site.
std::uint64_t SiteKey(const std::source_location& loc);
std::uint64_t SiteKey(std::string_view file, unsigned line);
std::uint64_t SiteKey(std::string_view name);
std::uint64_t SiteKey(const std::source_location& loc, std::string_view kind);
// A site that the burst limit never thins (a command's output listing).
inline constexpr std::uint64_t kUnthinnedSite = 1;

// A line's site as the forwarding logger passes it on: its key, and the
// source location and kind that a "left out" line names (the forwarder
// records its own location as the line's caller). No file for a key alone.
struct Site {
  std::uint64_t key = 0;
  const char* file = nullptr;
  unsigned line = 0;
  std::string_view kind;
  static Site At(const std::source_location& loc) { return {SiteKey(loc), loc.file_name(), loc.line(), {}}; }
  static Site At(const std::source_location& loc, std::string_view kind) {
    return {SiteKey(loc, kind), loc.file_name(), loc.line(), kind};
  }
};

// The site of the framework line being forwarded on this thread, key 0
// when none: the forwarding logger records its own location as the
// caller, so the line's real site travels beside it.
std::uint64_t ForwardedSite();
const Site& Forwarded();
class SiteScope {
 public:
  explicit SiteScope(std::uint64_t key) : SiteScope(Site{key}) {}
  explicit SiteScope(const Site& site);
  ~SiteScope();
  SiteScope(const SiteScope&) = delete;
  SiteScope& operator=(const SiteScope&) = delete;

 private:
  Site saved_;
};

// Marks this thread as serving a caller's request until the scope ends.
// Only such lines are ever thinned: what a caller can repeat at will.
// Lines the service writes on its own (start-up, a restore, an upgrade's
// steps, a cancel's or a resume's work on its own thread) are all kept.
class CallerScope {
 public:
  CallerScope();
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  bool saved_;
};
bool ServingCaller();

// A format text with the location of the call that wrote it.
template <class... Args>
struct FormatSite {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatSite(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

// REQUIRES: called before the API serves (the current logger is read
// without a lock afterwards).
void SetLogger(std::shared_ptr<Logger> logger);
Logger& Current();

inline void DebugAt(const Site& site, std::string_view msg) {
  Logger& l = Current();
  if (!l.DebugEnabled()) return;
  SiteScope s(site);
  l.Debug(msg);
}
inline void ErrorAt(const Site& site, std::string_view msg) {
  SiteScope s(site);
  Current().Error(msg);
}
inline void InfoAt(const Site& site, std::string_view msg) {
  SiteScope s(site);
  Current().Info(msg);
}

inline void Debug(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  DebugAt(Site::At(loc), msg);
}
inline void Error(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  ErrorAt(Site::At(loc), msg);
}
inline void Info(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  InfoAt(Site::At(loc), msg);
}

template <class... Args>
void Debugf(FormatSite<std::type_identity_t<Args>...> f, Args&&... args) {
  Logger& l = Current();
  if (!l.DebugEnabled()) return;
  SiteScope s(Site::At(f.loc));
  l.Debug(fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(FormatSite<std::type_identity_t<Args>...> f, Args&&... args) {
  SiteScope s(Site::At(f.loc));
  Current().Error(fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(FormatSite<std::type_identity_t<Args>...> f, Args&&... args) {
  SiteScope s(Site::At(f.loc));
  Current().Info(fmt::format(f.fmt, std::forward<Args>(args)...));
}
// An error line counted by its site and its kind: kind is one of a few
// fixed names (a scheme, a failure's class), never a caller's text.
template <class... Args>
void ErrorfOfKind(std::string_view kind, FormatSite<std::type_identity_t<Args>...> f, Args&&... args) {
  SiteScope s(Site::At(f.loc, kind));
  Current().Error(fmt::format(f.fmt, std::forward<Args>(args)...));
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

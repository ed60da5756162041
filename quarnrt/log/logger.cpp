/*
 * Keeps the process-wide logger, writes the default logger's stamped lines to standard error and
 * hashes call sites into 64-bit keys. Two thread-local values travel beside a log call: the site
 * being forwarded and whether the thread serves a caller. The scope objects save the old value and
 * put it back on destruction, so they nest.
 */
#include "quarnrt/log/logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace quarn::log {

namespace {

std::shared_ptr<Logger>& Slot() {
  static std::shared_ptr<Logger> current = std::make_shared<DefaultLogger>();
  return current;
}

void WriteLine(std::string_view msg) {
  static std::mutex mu;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The time is taken before the lock, so lines from two threads may appear slightly out of time
  // order.
  std::lock_guard l(mu);
  std::fprintf(stderr, "%s %.*s%s", stamp, static_cast<int>(msg.size()), msg.data(),
               (!msg.empty() && msg.back() == '\n') ? "" : "\n");
}

thread_local Site forwardedSite;
thread_local bool servingCaller = false;

// splitmix64's finalizer: spreads nearby lines of one file over the table.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// 0 and 1 are not sites.
std::uint64_t AsSite(std::uint64_t h) { return h < 2 ? h + 2 : h; }

}  // namespace

// A file's name is one string for every line of it (the compiler's), so
// its address names the file.
std::uint64_t SiteKey(std::string_view file, unsigned line) {
  // The key rests on an address, so it has a meaning only within the running process.
  return AsSite(Mix(reinterpret_cast<std::uintptr_t>(file.data()) ^ Mix(line)));
}
std::uint64_t SiteKey(const std::source_location& loc) { return SiteKey(loc.file_name(), loc.line()); }
std::uint64_t SiteKey(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
  return AsSite(Mix(h));
}

std::uint64_t SiteKey(const std::source_location& loc, std::string_view kind) {
  return AsSite(Mix(SiteKey(loc) ^ SiteKey(kind)));
}

std::uint64_t ForwardedSite() { return forwardedSite.key; }
const Site& Forwarded() { return forwardedSite; }
SiteScope::SiteScope(const Site& site) : saved_(forwardedSite) { forwardedSite = site; }
SiteScope::~SiteScope() { forwardedSite = saved_; }

CallerScope::CallerScope() : saved_(servingCaller) { servingCaller = true; }
CallerScope::~CallerScope() { servingCaller = saved_; }
bool ServingCaller() { return servingCaller; }

void DefaultLogger::Debug(std::string_view msg) { WriteLine(msg); }
void DefaultLogger::Error(std::string_view msg) { WriteLine(msg); }
void DefaultLogger::Info(std::string_view msg) { WriteLine(msg); }

void SetLogger(std::shared_ptr<Logger> logger) {
  // A null logger is ignored, so the slot is never emptied and Current can dereference it
  // unchecked.
  if (logger) Slot() = std::move(logger);
}

Logger& Current() { return *Slot(); }

std::string Truncated(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With a limit of 256, a text of 300 bytes becomes 268: 256 of its own and 12 of the tail.
  return std::string(text.substr(0, limit)) + "...truncated";
}

}  // namespace quarn::log

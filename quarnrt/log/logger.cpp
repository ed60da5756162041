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
  std::lock_guard l(mu);
  std::fprintf(stderr, "%s %.*s%s", stamp, static_cast<int>(msg.size()), msg.data(),
               (!msg.empty() && msg.back() == '\n') ? "" : "\n");
}

}  // namespace

void DefaultLogger::Debug(std::string_view msg) { WriteLine(msg); }
void DefaultLogger::Error(std::string_view msg) { WriteLine(msg); }
void DefaultLogger::Info(std::string_view msg) { WriteLine(msg); }

void SetLogger(std::shared_ptr<Logger> logger) {
  if (logger) Slot() = std::move(logger);
}

Logger& Current() { return *Slot(); }

std::string Truncated(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...truncated";
}

}  // namespace quarn::log

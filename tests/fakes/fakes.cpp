#include "tests/fakes/fakes.h"

#include <stdlib.h>


namespace zelc::fakes {

std::string BinDir() {
  if (const char* src = std::getenv("ZELC_SOURCE_DIR"); src && *src) {
    return std::string(src) + "/tests/fakes/bin";
  }
  return ZELC_FAKES_BIN;
}

std::string PythonDir() {
  std::string bin = BinDir();
  return bin.substr(0, bin.size() - 3) + "python";
}

FakePath::FakePath(std::vector<std::string> extra) {
  const char* p = std::getenv("PATH");
  had_ = p != nullptr;
  if (p) old_ = p;
  std::string path;
  for (const auto& e : extra) path += e + ":";
  path += BinDir();
  extra.push_back(BinDir());
  standIns_ = std::make_unique<util::exec::TestStandIns>(std::move(extra));
  if (!old_.empty()) path += ":" + old_;
  ::setenv("PATH", path.c_str(), 1);
}

FakePath::~FakePath() {
  if (had_) {
    ::setenv("PATH", old_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

class LogCapture::Sink : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu);
    lines.push_back({e.level, std::string(e.message), e.fields ? *e.fields : pkg::logger::Fields{}});
  }
  mutable std::mutex mu;
  std::vector<LogLine> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  sink_->level = pkg::logger::Level::Trace;
  logger::SetProcessLoggerForTest(logger::Logger(sink_));
}

LogCapture::~LogCapture() { logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard l(sink_->mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) out.push_back(l.msg);
  return out;
}

bool LogCapture::Has(const std::string& msg) const {
  for (const auto& l : Lines()) {
    if (l.msg == msg) return true;
  }
  return false;
}

bool LogCapture::Has(pkg::logger::Level level, const std::string& msg) const {
  for (const auto& l : Lines()) {
    if (l.msg == msg && l.level == level) return true;
  }
  return false;
}

std::vector<LogLine> LogCapture::Containing(const std::string& text) const {
  std::vector<LogLine> out;
  for (const auto& l : Lines()) {
    if (l.msg.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard l(sink_->mu);
  sink_->lines.clear();
}

}  // namespace zelc::fakes

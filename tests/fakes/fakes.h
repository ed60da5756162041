// Test helpers for code that runs appliance tools and logs: stand-ins of
// the appliance-only programs first on PATH, and a capture of log lines.
//
//   zelc::fakes::FakePath path;        // tests/fakes/bin first on PATH
//   zelc::fakes::LogCapture log;       // process logger records lines
//   ... EXPECT_TRUE(log.Has("Run command [...]"));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/pkg/logger/output.h"

namespace zelc::fakes {

// The folder of the stand-in programs.
std::string BinDir();
// The folder of the stand-in Python modules (the feature-state module).
std::string PythonDir();

// Puts BinDir() (and any extra folders, first) in front of PATH for its
// lifetime, and makes the command runner take the stand-ins of those
// folders before the fixed paths (exec::TestStandIns).
class FakePath {
 public:
  explicit FakePath(std::vector<std::string> extra = {});
  ~FakePath();
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

 private:
  std::string old_;
  bool had_ = false;
  std::unique_ptr<util::exec::TestStandIns> standIns_;
};

struct LogLine {
  pkg::logger::Level level;
  std::string msg;
  pkg::logger::Fields fields;
};

// Makes the process logger record every line (all levels) for its
// lifetime. Thread-safe.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  std::vector<std::string> Messages() const;
  // Whether a line has exactly this message (at this level, when given).
  bool Has(const std::string& msg) const;
  bool Has(pkg::logger::Level level, const std::string& msg) const;
  // Lines whose message contains the text.
  std::vector<LogLine> Containing(const std::string& text) const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zelc::fakes

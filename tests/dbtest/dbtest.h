// Helpers of the tests of the database layer and the upgrade helper: a
// temporary folder and a capture of the support library's log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lib/fennix/log.h"

namespace dbtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dbtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(File(name), std::ios::binary) << content;
    return File(name);
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LogLine {
  std::string logger;
  int level;
  std::string text;
};

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    Fennix::Service::SetLogSink([this](const std::string& lg, int level, std::string_view text) {
      std::lock_guard lk(mu_);
      lines_.push_back({lg, level, std::string(text)});
    });
  }
  ~LogCapture() { Fennix::Service::SetLogSink(nullptr); }
  std::vector<LogLine> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines that contain the text.
  std::vector<LogLine> Find(const std::string& part) const {
    std::vector<LogLine> r;
    for (auto& l : Lines())
      if (l.text.find(part) != std::string::npos) r.push_back(l);
    return r;
  }
  bool Has(const std::string& part) const { return !Find(part).empty(); }
  std::string All() const {
    std::string s;
    for (auto& l : Lines()) s += "[" + l.logger + "/" + std::to_string(l.level) + "] " + l.text + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace dbtest

// Shared pieces of schemup's tests: captured console, a DSN for the test's
// own database, and a fake-database environment for Main.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "schemup/console.h"
#include "schemup/odbc.h"
#include "schemup/schemup.h"
#include "schemup/testdata/fake_odbc.h"
#include "tests/pg/testpg.h"
#include "tests/testutil/testutil.h"

namespace schemup::testing {

struct Captured {
  explicit Captured(std::string input = "") : in(std::move(input)) {}
  std::ostringstream out, err;
  std::istringstream in;
  ConsoleCapture capture{out, err, in};
};

inline constexpr char kTestDsn[] = "schemup test";

// A fresh database reachable as the DSN "schemup test" through the test's
// own odbc.ini.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ini_ = dir_ / "odbc.ini";
    std::ofstream(ini_) << db_.OdbcIniSection(kTestDsn);
    ::setenv("ODBCINI", ini_.c_str(), 1);
  }
  std::unique_ptr<OdbcConnection> Connect() {
    auto conn = std::make_unique<OdbcConnection>();
    std::ostringstream out, err;
    std::istringstream in;
    ConsoleCapture c(out, err, in);
    if (ConnectDatabase(kTestDsn, db_.Scalar("SELECT current_user"), "", conn.get()) != 0) {
      ADD_FAILURE() << "connect: " << err.str();
      return nullptr;
    }
    return conn;
  }
  zelc::testpg::Database db_;
  zelc::testutil::TempDir dir_;
  std::string ini_;
};

// Replaces every "YYYY-MM-DD hh:mm:ss" with "T".
inline std::string MaskTimestamps(const std::string& text) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool match = i + 19 <= text.size();
    for (std::size_t j = 0; match && j < 19; ++j) {
      char c = text[i + j];
      match = kShape[j] == 'd' ? (c >= '0' && c <= '9') : c == kShape[j];
    }
    if (match) {
      out += 'T';
      i += 19;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Runs Main in-process with the arguments.
inline int RunMain(std::vector<std::string> args, const Environment& env) {
  args.insert(args.begin(), "schemup");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return Main(static_cast<int>(args.size()), argv.data(), env);
}

struct ToolRun {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out, err;
};

// Runs the schemup executable in cwd with extra environment entries
// ("KEY=value"); standard input is empty.
inline ToolRun RunTool(const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& env = {}) {
  zelc::testutil::TempDir io;
  std::string out = io / "out", err = io / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) ::_exit(121);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    std::string bin = SCHEMUP_BIN;
    argv.push_back(bin.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(122);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ToolRun r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = zelc::testutil::ReadFile(out);
  r.err = zelc::testutil::ReadFile(err);
  return r;
}

}  // namespace schemup::testing

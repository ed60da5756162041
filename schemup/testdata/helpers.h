// Shared pieces of schemup's tests: captured console, a DSN for the test's
// own database, and a fake-database environment for Main.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace schemup::testing

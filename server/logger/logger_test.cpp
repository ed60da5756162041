#include "server/logger/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context_keys.h"
#include "server/pkg/logger/output.h"
#include "server/pkg/opid/opid.h"

namespace zelc::logger {
namespace {

using pkg::logger::Entry;
using pkg::logger::Level;

// Records entries instead of writing them.
class Capture : public pkg::logger::Output {
 public:
  struct Line {
    Level level;
    std::string msg;
    std::string file;
    pkg::logger::Fields fields;
  };
  void Write(const Entry& e) override {
    lines.push_back({e.level, std::string(e.message), std::string(e.file),
                     e.fields ? *e.fields : pkg::logger::Fields{}});
  }
  std::vector<Line> lines;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cap = std::make_shared<Capture>();
    cap->level = Level::Trace;
    SetProcessLoggerForTest(Logger(cap));
  }
  void TearDown() override { SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& l : cap->lines) out.push_back(l.msg);
    return out;
  }
  std::shared_ptr<Capture> cap;
};

TEST_F(LoggerTest, OutputListingAsLines) {
  struct Case {
    std::string output;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"head", "ERR:-", "OUT:-"}},
      {"a\r\nb\rc", {"head", "ERR:-", "OUT:001 a", "OUT:002 b", "OUT:003 c", "OUT:004-"}},
      {"one\n", {"head", "ERR:-", "OUT:001 one", "OUT:002-"}},
      {std::string(65536, 'x'), {"head", "ERR:-", "OUT:*** bufio.Scanner: token too long", "OUT:001-"}},
  };
  for (const auto& c : cases) {
    cap->lines.clear();
    LogOutputAndError(Process(), Level::Info, c.output, nullptr, "head");
    EXPECT_EQ(Messages(), c.want);
  }
  cap->lines.clear();
  Error err("exit status 1");
  LogOutputAndError(Process(), Level::Error, "", &err, "failed");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"failed", "ERR:001 exit status 1", "ERR:002-", "OUT:-"}));
  EXPECT_EQ(cap->lines[0].level, Level::Error);
  // Every line names the helper as its caller.
  for (auto& l : cap->lines) EXPECT_NE(l.file.find("server/logger/logger.cpp"), std::string::npos) << l.file;
  // A line of 65,535 bytes and its line end fits.
  cap->lines.clear();
  LogOutputAndError(Process(), Level::Info, std::string(65535, 'y') + "\n", nullptr, "h");
  EXPECT_EQ(cap->lines.back().msg, "OUT:002-");
}

TEST_F(LoggerTest, ContextLoggers) {
  Context ctx = pkg::opid::ContextWithNewOpID(Context::Background(), "0000abcd");
  WithCtxOpID(ctx).Info("x");
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_EQ(cap->lines[0].fields, (pkg::logger::Fields{{"opID", "0000abcd"}}));

  auto other = std::make_shared<Capture>();
  Context withLogger = WithLogger(ctx, Logger(other).WithField("ObjectID", "7"));
  WithCtxOpID(withLogger).Info("to the stored logger");
  CtxLog(withLogger).Info("to the process logger");
  ASSERT_EQ(other->lines.size(), 1u);
  EXPECT_EQ(other->lines[0].fields, (pkg::logger::Fields{{"ObjectID", "7"}, {"opID", "0000abcd"}}));
  ASSERT_EQ(cap->lines.size(), 2u);
  EXPECT_EQ(cap->lines[1].msg, "to the process logger");

  // Without an operation ID no field is added.
  cap->lines.clear();
  WithCtxOpID(Context::Background()).Info("plain");
  EXPECT_TRUE(cap->lines[0].fields.empty());
}

TEST_F(LoggerTest, WithContextPrefixesOnlyTheSoapID) {
  Context parent = pkg::opid::ContextWithNewOpID(Context::Background(), "0000abcd");
  Context c = WithContext(parent, "");
  std::string id = pkg::opid::OpID(c);
  EXPECT_EQ(id.rfind("0000abcd-", 0), 0u);
  ASSERT_NE(c.Value(kSoapOpIDKey), nullptr);
  EXPECT_EQ(*c.Value(kSoapOpIDKey), "zelc-" + id);
  EXPECT_EQ(pkg::opid::OpID(WithContext(parent, "check")), "0000abcd-check");
}

TEST(LogLevel, FromEnvironment) {
  ::unsetenv("LOG_LEVEL");
  EXPECT_EQ(GetLogLevel(), "INFO");
  ::setenv("LOG_LEVEL", "", 1);
  EXPECT_EQ(GetLogLevel(), "");
  ::setenv("LOG_LEVEL", "Debug", 1);
  EXPECT_EQ(GetLogLevel(), "Debug");
  ::unsetenv("LOG_LEVEL");
}

}  // namespace
}  // namespace zelc::logger

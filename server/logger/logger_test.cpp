/*
 * Checks the process logger, the loggers and operation IDs carried by a context, the listing
 * helper, request contexts and locale mapping. The fixture installs a recording output as the
 * process logger, so a test logs through the public entry points and then reads back the recorded
 * lines. That logger is shared by the whole process, so tests that replace it put the default one
 * back when they finish. The LOG_LEVEL test likewise changes process-wide state, and the request
 * tests build execution contexts and inspect the context and logger derived from them.
 */
#include "server/logger/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/context_keys.h"
#include "server/pkg/logger/output.h"
#include "server/pkg/opid/opid.h"
#include "tests/testutil/thread.h"
#include "tests/testutil/wait_for.h"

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
    // The entry's text is copied into owned strings, since the views and the fields pointer need
    // not outlive the call. A null fields pointer is recorded as an empty set, so tests can
    // compare fields without a null check.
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
  // The process logger shares ownership of the capture, so without this reset later tests would go
  // on recording into it.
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
  // 65535 + 1 equals the limit and does not exceed it. The marker tells the outcomes apart: 002
  // means the line was counted, while a refused one would leave 001.
  LogOutputAndError(Process(), Level::Info, std::string(65535, 'y') + "\n", nullptr, "h");
  EXPECT_EQ(cap->lines.back().msg, "OUT:002-");
}

TEST_F(LoggerTest, ContextLoggers) {
  Context ctx = pkg::opid::ContextWithNewOpID(Context::Background(), "0000abcd");
  WithCtxOpID(ctx).Info("x");
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_EQ(cap->lines[0].fields, (pkg::logger::Fields{{"opID", "0000abcd"}}));

  auto other = std::make_shared<Capture>();
  // The stored logger and the operation ID travel in the same context independently: WithCtxOpID
  // adds the ID to the stored logger's own fields, while CtxLog adds it to the process logger.
  Context withLogger = WithLogger(ctx, Logger(other).WithField("ObjectID", "7"));
  WithCtxOpID(withLogger).Info("to the stored logger");
  CtxLog(withLogger).Info("to the process logger");
  ASSERT_EQ(other->lines.size(), 1u);
  EXPECT_EQ(other->lines[0].fields, (pkg::logger::Fields{{"ObjectID", "7"}, {"opID", "0000abcd"}}));
  // Two, because the "x" line from the start of the test is still recorded.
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
  // A given suffix is appended as it stands, so the whole ID can be compared; with the empty
  // suffix above only the parent's part is predictable.
  EXPECT_EQ(pkg::opid::OpID(WithContext(parent, "check")), "0000abcd-check");
}

// Counts its lines, written from any thread.
class Counter : public pkg::logger::Output {
 public:
  void Write(const Entry&) override { lines.fetch_add(1); }
  // Atomic because the logging thread adds to it while the test thread polls it.
  std::atomic<int> lines{0};
};

// Start-up and tests replace the process logger while other threads log
// through it: a thread that holds the logger it read keeps it whole, and
// its next line goes to the new one.
TEST(ProcessLogger, ReplacedWhileAnotherThreadLogsThroughIt) {
  auto a = std::make_shared<Counter>(), b = std::make_shared<Counter>();
  SetProcessLoggerForTest(Logger(a));
  std::atomic<bool> stop{false};
  testutil::Thread logging(
      [&] {
        while (!stop) WithCtxOpID(Context::Background()).Info("tick");
      },
      [&] { stop = true; });
  // Replacement starts only once the thread is known to be logging, so the swaps really overlap
  // with its reads.
  EXPECT_TRUE(testutil::WaitFor([&] { return a->lines > 0; }));
  for (int i = 0; i < 50; ++i) {
    auto& next = i % 2 == 0 ? b : a;
    // Read before the swap. The previous round already saw a line reach the other counter, so the
    // single logging thread no longer holds an older copy of this logger, and an increase shows
    // that it picked up the new one.
    const int before = next->lines;
    SetProcessLoggerForTest(Logger(next));
    if (!testutil::WaitFor([&] { return next->lines > before; })) {
      ADD_FAILURE() << "no line through the logger set in round " << i;
      break;
    }
  }
  stop = true;
  // Joined before the default logger returns, so no tick is written through that one.
  logging.join();
  SetProcessLoggerForTest(pkg::logger::DefaultLogger());
}

TEST(LogLevel, FromEnvironment) {
  ::unsetenv("LOG_LEVEL");
  EXPECT_EQ(GetLogLevel(), "INFO");
  ::setenv("LOG_LEVEL", "", 1);
  // A set but empty variable yields a non-null pointer, so the "INFO" fallback does not apply.
  EXPECT_EQ(GetLogLevel(), "");
  ::setenv("LOG_LEVEL", "Debug", 1);
  EXPECT_EQ(GetLogLevel(), "Debug");
  ::unsetenv("LOG_LEVEL");
}

}  // namespace
}  // namespace zelc::logger

#include "quarnrt/protocol/server/rest/contextbuilder/context_builders.h"
#include "server/logger/request_context.h"
#include "server/pkg/logger/entry.h"
#include "server/pkg/util/locale.h"

namespace zelc::logger {
namespace {

TEST(RequestContext, CarriesOpIDLocaleAndLogger) {
  auto ec = quarn::core::NewExecutionContext(
      quarn::core::NewApplicationContext({{"opId", std::string("abc")}, {"accept-language", std::string("ja")}}), nullptr);
  auto [c1, l1] = MakeRequestContext(Context::Background(), *ec);
  auto [c2, l2] = MakeRequestContext(Context::Background(), *ec);
  std::string a = pkg::opid::OpID(c1), b = pkg::opid::OpID(c2);
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a.substr(0, 4), "abc-");
  // The last four characters are a hexadecimal counter. The mask keeps the check valid when it
  // wraps: from ffff to 0000 the difference is still 1 modulo 65536.
  EXPECT_EQ((std::stoul(b.substr(4), nullptr, 16) - std::stoul(a.substr(4), nullptr, 16)) & 0xffff, 1u);
  EXPECT_EQ(l1.GetFields(), (pkg::logger::Fields{{"opID", a}}));
  EXPECT_EQ(pkg::util::Locale(c1), "ja");
  EXPECT_EQ(pkg::util::GetRNLocale(c1), "jp");

  // With no application context there is neither a caller's ID nor a language, yet an ID of eight
  // characters is still made and the locale falls back to "en".
  auto none = quarn::core::NewExecutionContext(nullptr, nullptr);
  auto [c3, l3] = MakeRequestContext(Context::Background(), *none);
  EXPECT_EQ(pkg::opid::OpID(c3).size(), 8u);
  EXPECT_EQ(pkg::util::GetRNLocale(c3), "en");

  auto t = MakeTaskRequestContext(*none);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "context with key task invocation context not found");
  // The same execution context succeeds once it holds a task invocation context, which must then
  // be reachable from the first element of the returned pair.
  none->WithContext(quarn::core::WithTaskInvocationContext(none->GetContext(), {"svc", "op", nullptr}));
  auto t2 = MakeTaskRequestContext(*none);
  ASSERT_TRUE(t2);
  EXPECT_EQ(quarn::core::GetTaskInvocationContext(t2->first)->ServiceId, "svc");
}

// A caller's operation ID heads every line of its request: however long
// it is sent (the JSON-RPC "opId", the REST "X-Request-ID"), the line
// stays short, and two requests' lines still tell apart.
TEST(RequestContext, ACallersLongOpIDKeepsTheLineShortAndTheRequestsApart) {
  struct Case {
    const char* name;
    std::shared_ptr<quarn::core::ApplicationContext> app;
  } cases[] = {
      {"JSON-RPC opId of 1 MB", quarn::core::NewApplicationContext({{"opId", std::string(1 << 20, 'j')}})},
      {"REST X-Request-ID of 60 KB",
       *quarn::protocol::rest::contextbuilder::DefaultApplicationContextBuilderImpl().BuildApplicationContext([] {
         quarn::protocol::rest::Request r;
         r.header.Add("X-Request-ID", std::string(60 * 1024, 'r'));
         return r;
       }())},
  };
  for (const auto& c : cases) {
    auto ec = quarn::core::NewExecutionContext(c.app, nullptr);
    // Both cases are read back through "opId", so the REST header must have been stored under that
    // property too.
    const std::string sent = *c.app->GetProperty("opId");
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) {
      auto [ctx, log] = MakeRequestContext(Context::Background(), *ec);
      const std::string id = pkg::opid::OpID(ctx);
      EXPECT_EQ(id.rfind(sent.substr(0, kMaxCallerOpIDBytes) + "...truncated-", 0), 0u) << c.name;
      const pkg::logger::Entry e{std::chrono::system_clock::now(), pkg::logger::Level::Info, "Getting status",
                                 __FILE__, __LINE__, &log.GetFields()};
      lines.push_back(pkg::logger::LogTextLineFormatter{"zelc"}.Format(e));
      EXPECT_LT(lines.back().size(), 512u) << c.name;
    }
    // Comparing from the first '[' at or after offset 40 keeps a difference earlier in the line,
    // such as the time, from passing as a difference between requests. A line without that bracket
    // would make substr throw.
    EXPECT_NE(lines[0].substr(lines[0].find('[', 40)), lines[1].substr(lines[1].find('[', 40))) << c.name;
  }
}

TEST(Locale, SanitizeAndReleaseNotesLocale) {
  std::pair<const char*, const char*> sanitize[] = {
      {"en-US", "en"}, {"fr", "fr"}, {"zh-CN", "zh_CN"}, {"zh-TW", "zh_TW"}, {"EN-us", "EN"}, {"", ""}};
  for (auto [in, out] : sanitize) EXPECT_EQ(pkg::util::SanitizeLocale(in), out) << in;
  // The match ignores case but takes the whole tag: "JA" gives "jp", while "ja-JP" is not
  // shortened first and falls back to "en", as do "de" and the empty locale.
  std::pair<const char*, const char*> rn[] = {{"ja", "jp"}, {"JA", "jp"}, {"ja-JP", "en"}, {"es", "es"},
                                              {"FR", "fr"}, {"de", "en"}, {"", "en"}};
  for (auto [in, out] : rn) {
    EXPECT_EQ(pkg::util::GetRNLocale(pkg::util::WithLocale(Context::Background(), in)), out) << in;
  }
}

}  // namespace
}  // namespace zelc::logger

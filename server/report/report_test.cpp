#include "server/report/report.h"

#include <gtest/gtest.h>

#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::report {
namespace {

using namespace std::chrono_literals;

struct Recorder : zelc::http::ResponseWriter {
  zelc::http::Header& GetHeader() override { return header; }
  void WriteHeader(int s) override {
    if (!wrote) status = s;
    wrote = true;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
  }
  zelc::http::Header header;
  int status = 200;
  bool wrote = false;
  std::string body;
};

class ReportTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    reports = root_.path() / "reports";
    testutil::WriteFile(reports / "precheck.csv", "a,b\n1,2\n");
    testutil::WriteFile(root_.path() / "secret.txt", "no");
    Put("/var/lib/tarvik-zelc/operator/current/report_generator.conf",
        "# comment=kept as a key\ndir_path = " + reports.string() + "\nurl_context=/lcm-reports\nnoseparator\n");
    GetTokenManager(ctx).SetClock([this] { return now; });
  }
  void TearDown() override {
    GetTokenManager(ctx).SetClock(nullptr);
    RootedTest::TearDown();
  }
  Recorder Get(const std::string& query, const std::string& session, std::string range = "") {
    zelc::http::Request r;
    r.method = "GET";
    r.path = "/lcm-reports/whatever";
    r.rawQuery = query;
    if (!session.empty()) r.header.Set("session-id", session);
    if (!range.empty()) r.header.Set("Range", range);
    Recorder w;
    DownloadHandler(w, r);
    return w;
  }
  Context ctx = Context::Background();
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::filesystem::path reports;
};

TEST_F(ReportTest, TokensOpenTheirFileRepeatedlyUntilExpiry) {
  Token t = GetTokenManager(ctx).CreateToken(ctx, "precheck.csv");
  std::string id = t.IDString();
  ASSERT_EQ(id.size(), 36u);
  for (int i = 0; i < 2; ++i) {
    Recorder w = Get("filename=precheck.csv", id);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "a,b\n1,2\n");
    EXPECT_EQ(w.header.Get("Content-Type"), "text/csv; charset=utf-8");
  }
  EXPECT_EQ(Get("filename=precheck.csv", id, "bytes=4-6").body, "1,2");
  now += 4min + 59s;
  EXPECT_EQ(Get("filename=precheck.csv", id).status, 200);
  now += 2s;
  EXPECT_EQ(Get("filename=precheck.csv", id).status, 401);
  EXPECT_EQ(GetTokenManager(ctx).Size(), 0u);  // purged by the lookup
}

TEST_F(ReportTest, Refusals) {
  Token t = GetTokenManager(ctx).CreateToken(ctx, "precheck.csv");
  Token other = GetTokenManager(ctx).CreateToken(ctx, "..secret.txt");
  Token missing = GetTokenManager(ctx).CreateToken(ctx, "gone.csv");
  // A link out of the folder, and a folder: neither is served.
  std::filesystem::create_symlink(root_.path() / "secret.txt", reports / "out.csv");
  std::filesystem::create_directories(reports / "sub.csv");
  Token out = GetTokenManager(ctx).CreateToken(ctx, "out.csv");
  Token sub = GetTokenManager(ctx).CreateToken(ctx, "sub.csv");
  struct Case {
    std::string query, session;
    int status;
  } cases[] = {
      {"", t.IDString(), 400},
      {"filename=precheck.csv", "", 400},
      {"filename=other.csv", t.IDString(), 401},
      {"filename=..secret.txt", other.IDString(), 401},
      {"filename=../secret.txt", t.IDString(), 401},
      {"filename=a/precheck.csv", t.IDString(), 401},
      {"filename=precheck.csv", "not-a-uuid", 401},
      {"filename=precheck.csv", "00000000-0000-4000-8000-000000000000", 401},
      {"filename=gone.csv", missing.IDString(), 404},
      {"filename=out.csv", out.IDString(), 401},
      {"filename=sub.csv", sub.IDString(), 401},
  };
  for (const auto& c : cases) {
    Recorder w = Get(c.query, c.session);
    EXPECT_EQ(w.status, c.status) << c.query << " " << c.session;
    if (c.status != 404) {
      EXPECT_TRUE(w.body.empty());
    }
  }
  std::filesystem::remove(Real("/var/lib/tarvik-zelc/operator/current/report_generator.conf"));
  EXPECT_EQ(Get("filename=precheck.csv", t.IDString()).status, 500);
}

TEST_F(ReportTest, SettingsFile) {
  auto cfg = LoadConfig(ctx, Real("/var/lib/tarvik-zelc/operator/current/report_generator.conf"), '=');
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->at("dir_path"), reports.string());
  EXPECT_EQ(cfg->at("url_context"), "/lcm-reports");
  EXPECT_EQ(cfg->at("# comment"), "kept as a key");
  EXPECT_EQ(cfg->count("noseparator"), 0u);
  EXPECT_EQ(LoadConfig(ctx, "", '=').error().Text(), "empty config filename");
  testutil::WriteFile(root_.path() / "long.conf", std::string(70000, 'x') + "=1\n");
  EXPECT_FALSE(LoadConfig(ctx, (root_.path() / "long.conf").string(), '='));
  testutil::WriteFile(root_.path() / "bin.conf", std::string("\x00\xff=\x01\n", 5));
  EXPECT_TRUE(LoadConfig(ctx, (root_.path() / "bin.conf").string(), '='));
}

// A quoted folder is the folder the report writers wrote to.
TEST_F(ReportTest, AQuotedFolderServesItsFiles) {
  Put("/var/lib/tarvik-zelc/operator/current/report_generator.conf", "dir_path = \"" + reports.string() + "\"\n");
  Token t = GetTokenManager(ctx).CreateToken(ctx, "precheck.csv");
  Recorder w = Get("filename=precheck.csv", t.IDString());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "a,b\n1,2\n");
  EXPECT_EQ(SettingValue(R"( "a" = b )"), "ab");
}

TEST(ReportHelpers, MaskAndSafeNames) {
  EXPECT_EQ(MaskID(""), "");
  EXPECT_EQ(MaskID("abcde"), "a****");
  EXPECT_EQ(MaskID(std::string(36, 'f')), std::string(12, 'f') + std::string(24, '*'));
  EXPECT_TRUE(IsSafeFilename("report.csv"));
  EXPECT_FALSE(IsSafeFilename("a..b"));
  EXPECT_FALSE(IsSafeFilename("a/b"));
  EXPECT_FALSE(IsSafeFilename(std::string("report.csv\0.x", 12)));
}


// An ID that is no UUID is refused, and the log says what was wrong with it.
TEST_F(ReportTest, AnIDThatIsNoUUIDIsRefusedWithWhatIsWrong) {
  Token t = GetTokenManager(ctx).CreateToken(ctx, "precheck.csv");
  std::string id = t.IDString();
  std::string badDigit = id;
  badDigit[0] = 'g';
  std::string noDashes = id;
  noDashes[8] = '0';
  struct Case {
    std::string id;
    const char* line;
  } cases[] = {
      {badDigit, "Could not parse uuid: invalid UUID format"},
      {noDashes, "Could not parse uuid: invalid UUID format"},
      {id.substr(0, 35), "Could not parse uuid: invalid UUID length: 35"},
      {id + "0", "Could not parse uuid: invalid UUID length: 37"},
      {"", "Could not parse uuid: invalid UUID length: 0"},
  };
  for (const auto& c : cases) {
    fakes::LogCapture log;
    EXPECT_FALSE(GetTokenManager(ctx).GetToken(ctx, c.id)) << c.id;
    EXPECT_TRUE(log.Has(pkg::logger::Level::Error, c.line)) << c.id;
  }
  EXPECT_TRUE(GetTokenManager(ctx).GetToken(ctx, id));
}

}  // namespace
}  // namespace zelc::report

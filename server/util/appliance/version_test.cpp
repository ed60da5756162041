#include "server/util/appliance/version.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "server/util/appliance/pnid.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::appliance {
namespace {

using namespace std::chrono;

TEST(Version, Compare) {
  struct Case {
    std::string a, b;
    int want;
    bool err;
  } cases[] = {
      {"9.0.2", "9.0.2.0", 0, false},       {"9.0.10", "9.0.9", 1, false},      {"9.0.9", "9.0.10", -1, false},
      {"abc", "abc", 0, false},             {"abc", "9.0", 0, true},            {"9.0", "abc", 0, true},
      {"9.0.2.00100", "9.0.2.100", 0, false}, {"9.1.0-rc.1", "9.1.0", -1, false}, {"9.1.0-rc.2", "9.1.0-rc.10", -1, false},
      {"9.1.0+build5", "9.1.0", 0, false},  {"10", "9.9.9.9.9", 1, false},      {"9.0.3", "9.1.0", -1, false},
      {"", "9.0", 0, true},
  };
  for (const auto& c : cases) {
    Version v{.Version = c.a};
    auto r = v.Compare(c.b);
    if (c.err) {
      EXPECT_FALSE(r) << c.a << " vs " << c.b;
      continue;
    }
    ASSERT_TRUE(r) << c.a << " vs " << c.b << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(*v.GreaterOrEqual(c.b), c.want >= 0);
  }
  Version bad{.Version = "abc"};
  EXPECT_EQ(bad.Compare("9.0").error().Text(), "Malformed version: abc");
  EXPECT_FALSE(bad.GreaterOrEqual("9.0"));
}

TEST(Version, UnifiedForms) {
  auto u = ParseUnifiedVersion("9.0.2.00100.42");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Version, "9.0.2.00100");
  EXPECT_EQ(u->Build, 42);
  EXPECT_EQ(ParseUnifiedVersion("9.0.2.00100")->Build, 0);
  EXPECT_EQ(ParseUnifiedVersion("9.0.2.00100")->Version, "9.0.2.00100");
  EXPECT_EQ(ParseUnifiedVersion("1.2.3.4.5.6").error().Text(), "invalid version 1.2.3.4.5.6");
  EXPECT_EQ(ParseUnifiedVersion("9.0.2.00100.x").error().Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_FALSE(ParseUnifiedVersion("9.x.2"));

  Version v{.Version = "9.0.2.00100", .Build = 5};
  EXPECT_FALSE(*v.EqualUnifiedVersion("9.0.2.00100.6"));
  EXPECT_TRUE(*v.EqualUnifiedVersion("9.0.2.00100"));
  EXPECT_TRUE(*v.EqualUnifiedVersion("9.0.2.00100.5"));
  EXPECT_FALSE(*v.EqualUnifiedVersion("9.0.3.00100.5"));
  Version noBuild{.Version = "9.0.2.00100"};
  EXPECT_TRUE(*noBuild.EqualUnifiedVersion("9.0.2.00100.77"));
  EXPECT_FALSE(v.EqualUnifiedVersion("1.2.3.4.5.6"));
}

// The one check the update, payload and patcher interfaces use, at its two
// bounds.
TEST(Version, CallersVersionText) {
  const std::string eightParts = "1.2.3.4.5.6.7.8";
  const std::string longest = std::string(62, '9') + ".1";  // 64 characters
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"9", true},          {"9.0.2.00100", true}, {eightParts, true},   {eightParts + ".9", false},
      {longest, true},      {longest + "1", false}, {std::string(64, '9'), true},
      {"", false},          {".9", false},         {"9.", false},        {"9..0", false},
      {"../9", false},      {"9.0.2 ", false},     {"v9", false},        {"9.0.1.0/x", false},
      {"-1", false},        {"+1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVersionText(c.text), c.ok) << c.text;
}

TEST(Version, HotPatches) {
  struct Case {
    std::string in, want;
    bool err;
  } cases[] = {
      {"9.0.2.0102", "9.0.2.0100", false}, {"9.0.2.0002", "9.0.2.0", false},   {"9.0.2.0100", "9.0.2.0100", false},
      {"9.0.2.00100", "9.0.2.00100", false}, {"9.0.2", "9.0.2", false},       {"9.0.2.1.5", "9.0.2.1.5", false},
      {"9.0.2.0x.5", "", true},   {"9.0.2.01x2", "", true},        {"9.0.2.xx01", "", true},
  };
  for (const auto& c : cases) {
    auto r = ResolveHotPatchVersion(Context::Background(), c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text().rfind("invalid format found in the version " + c.in + ": strconv.Atoi: parsing", 0), 0u)
          << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Version, PrintedAndJSONForms) {
  Version v{.Version = "9.0.2", .Build = 42, .Change = 7, .ReleaseDate = sys_days{2024y / 3 / 5}};
  EXPECT_EQ(v.String(), "9.0.2, Build 42, Change 7, Date 2024-03-05 00:00:00 +0000 UTC");
  EXPECT_EQ(Version{}.String(), ", Build 0, Change 0, Date 0001-01-01 00:00:00 +0000 UTC");
  nlohmann::json j = v;
  EXPECT_EQ(j.dump(),
            R"({"Build":42,"Change":7,"CutoffDays":0,"ReleaseDate":"2024-03-05T00:00:00Z","Version":"9.0.2"})");
  EXPECT_EQ(j.get<Version>(), v);
  auto offset = nlohmann::json::parse(R"({"Version":"1","ReleaseDate":"2024-03-05T02:00:00+02:00"})");
  EXPECT_EQ(offset.get<Version>().ReleaseDate, Time{sys_days{2024y / 3 / 5}});
  EXPECT_THROW(nlohmann::json::parse(R"({"ReleaseDate":"yesterday"})").get<Version>(), nlohmann::json::exception);
}

class UpdateFileTest : public testutil::RootedTest {};

TEST_F(UpdateFileTest, GetVersion) {
  struct Case {
    std::string json;
    std::optional<Version> want;  // nullopt: an error
  } cases[] = {
      {R"({"version":"9.0.2.00100","build":"2345","changeset":"77","releasedate":"March 05, 2024","other":1})",
       Version{"9.0.2.00100", 2345, 77, sys_days{2024y / 3 / 5}, 0}},
      {R"({"version":"9.0.2","build":"1","changeset":"abc"})", Version{"9.0.2", 1, 0, kZeroTime, 0}},
      {R"({"version":"9.0.2","build":"","releasedate":""})", Version{"9.0.2", 0, 0, kZeroTime, 0}},
      {R"({"version":"9","build":"1","changeset":"99999999999999999999"})",
       Version{"9", 1, INT64_MAX, kZeroTime, 0}},
      {R"({"version":"9","build":"1","releasedate":"march 05, 2024"})",
       Version{"9", 1, 0, sys_days{2024y / 3 / 5}, 0}},
      {R"({"version":"9.0.2","build":2345})", std::nullopt},
      {R"({"version":"9.0.2","build":"12x"})", std::nullopt},
      {R"({"version":"9.0.2","build":"1","changeset":5})", std::nullopt},
      {R"({"version":"9.0.2","build":"1","releasedate":"March 5, 2024"})", std::nullopt},
      {R"({"version":"9.0.2","build":"1","releasedate":"Smarch 05, 2024"})", std::nullopt},
      {R"({"version":9})", std::nullopt},
      {R"({"version":"9.0.2",)", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    Put(std::string(kUpdateFile), c.json);
    auto v = GetVersion(Context::Background());
    if (!c.want) {
      EXPECT_FALSE(v) << c.json;
      continue;
    }
    ASSERT_TRUE(v) << c.json << ": " << v.error().Text();
    EXPECT_EQ(*v, *c.want) << c.json << " -> " << v->String();
  }
  std::filesystem::remove(Real(std::string(kUpdateFile)));
  EXPECT_TRUE(GetVersion(Context::Background()).error().Is(ErrNotExist));
}

class PNIDTest : public testutil::RootedTest {};

TEST_F(PNIDTest, ReadKeepsPreviousOnFailure) {
  fakes::LogCapture log;
  Put(std::string(kSystemNameFile), R"({"PNID":"kr.example.com","other":"x"})");
  ASSERT_TRUE(ReadPNID(Context::Background()));
  EXPECT_EQ(PNID(), "kr.example.com");
  Put(std::string(kSystemNameFile), "{broken");
  EXPECT_FALSE(ReadPNID(Context::Background()));
  EXPECT_EQ(PNID(), "kr.example.com");
  EXPECT_FALSE(log.Containing("util/appliance: PNID failed: ").empty());
  Put(std::string(kSystemNameFile), R"({"other":"x"})");
  ASSERT_TRUE(ReadPNID(Context::Background()));
  EXPECT_EQ(PNID(), "");

  // Readers and a writer at the same time (run under the sanitizers).
  Put(std::string(kSystemNameFile), R"({"PNID":"a-rather-long-host-name-that-needs-the-heap.example.com"})");
  std::thread writer([] {
    for (int i = 0; i < 50; ++i) IgnoreError(ReadPNID(Context::Background()));
  });
  for (int i = 0; i < 2000; ++i) {
    std::string p = PNID();
    EXPECT_TRUE(p.empty() || p.starts_with("a-rather")) << p;
  }
  writer.join();
}

}  // namespace
}  // namespace zelc::util::appliance

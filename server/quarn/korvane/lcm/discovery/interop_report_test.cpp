#include "server/quarn/korvane/lcm/discovery/interop_report.h"

#include <gtest/gtest.h>

namespace zelc::quarnapi::korvane::lcm::discovery {
namespace {

TEST(InteropReportReleaseInfo, UnmarshalJSON) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string version;
    std::optional<std::string> note;
  } cases[] = {
      {"version alone", R"({"version":"9.0.1"})", true, "9.0.1", std::nullopt},
      {"null note", R"({"version":"9.0.1","note":null})", true, "9.0.1", std::nullopt},
      {"capitalised name", R"({"Version":"9.0.2","NOTE":"https://rn.example/9.0.2"})", true, "9.0.2",
       "https://rn.example/9.0.2"},
      {"other members ignored", R"({"version":"1","extra":[1,2]})", true, "1", std::nullopt},
      {"a bad escape", R"({"version":"9.0.3","note":"https://rn.example/%zz"})", false, "9.0.3", "https://kept"},
      {"a numeric note", R"({"version":"9.0.4","note":7})", false, "old", "https://kept"},
      {"not an object", R"([1])", false, "old", "https://kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InteropReportReleaseInfo r;
    r.Version = "old";
    r.Note = *quarn::bindings::Uri::Parse("https://kept");
    Status st = r.UnmarshalJSON(c.text);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    EXPECT_EQ(r.Version, c.version);
    EXPECT_EQ(r.Note ? std::optional<std::string>(r.Note->String()) : std::nullopt, c.note);
  }
}

TEST(InteropReportTable, OneTaskOperation) {
  auto t = InteropReportTable();
  EXPECT_EQ(t.identifier, "com.tarvik.korvane.lcm.discovery.interop_report");
  ASSERT_EQ(t.operations.size(), 1u);
  const auto& op = t.operations[0];
  EXPECT_TRUE(op.task);
  EXPECT_EQ(op.wire, "create");
  EXPECT_EQ(op.httpMethod, "POST");
  EXPECT_EQ(op.urlTemplate, "/korvane/lcm/discovery/interop-report");
  EXPECT_EQ(op.successCode, 202);
  ASSERT_EQ(op.errors.size(), 2u);
  EXPECT_EQ(op.errors[0].Identifier(), "com.tarvik.quarn.std.errors.unauthenticated");
  EXPECT_EQ(op.errors[1].Identifier(), "com.tarvik.quarn.std.errors.error");
}

}  // namespace
}  // namespace zelc::quarnapi::korvane::lcm::discovery

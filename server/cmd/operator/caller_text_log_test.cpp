// Huge texts a caller sends, through the real zelc's served paths: each
// call is answered as before, and its log lines stay short whatever the
// caller sent, so that no flood of refused calls rotates the log away.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "server/cmd/operator/sandbox_zelc.h"

namespace zelc::cmd::caller_text_log {
namespace {

using namespace sandbox;

// Far above what a log line of a bounded text takes (a caller's text 256
// bytes, an error text 1 KB), far below the texts sent.
constexpr size_t kLongestLine = 4096;

class CallerTextLog : public SandboxZelc {
 protected:
  // The longest line written since offset, and the new offset.
  std::pair<size_t, size_t> LongestSince(size_t offset) {
    const std::string all = testutil::ReadFile(log_);
    std::istringstream in(all.substr(std::min(offset, all.size())));
    size_t longest = 0;
    for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
    return {longest, all.size()};
  }
};

TEST_F(CallerTextLog, HugeTextsOfRefusedCallsTakeBoundedLines) {
  testutil::WriteFile(Path("/var/lib/tarvik-zelc/operator/current/productWhitelist.json"),
                      R"({"products": {"Zeta": {"internal_name": "com.tarvik.zeta", "versions": ["2"]}}})");
  Start();
  std::string ids;
  for (int i = 0; i < 40000; ++i) ids += (i ? ",\"" : "\"") + std::string("b2b.precheck.") + std::to_string(i) + "\"";
  const std::string huge(100000, 'p'), longTask(60000, 't'), longVersion(5000, '9');
  struct Case {
    const char* what;
    std::string base, method, target, body;
    int status;
    std::string message;  // the answer's first message, when it names one
  };
  const std::vector<Case> cases = {
      {"40,000 precheck identifiers", "/lcm/rest/korvane/lcm/deployment/", "PATCH", "precheck-list",
       R"({"enabled":[],"disabled":[)" + ids + "]}", 400, "com.tarvik.korvane.zelc.precheck_selection.bound.error"},
      {"a 100 KB product name", "/lcm/rest/korvane/lcm/discovery/", "POST", "associated-products",
       R"({"product_name":")" + huge + R"(","version":"2"})", 400,
       "com.tarvik.korvane.lcm.discovery.product_not_in_catalog"},
      {"a 5 KB pending update version", "/lcm/rest/korvane/lcm/update/", "GET", "pending/" + longVersion, "", 500, ""},
      {"a 100 KB draft target version", "/lcm/rest/korvane/lcm/deployment/", "POST", "draft",
       R"({"target_korvane_version":")" + huge + R"(","target_korvane_build_number":"77"})", 400,
       "korvane.deployment.upgrade_draft.invalid_input_selection"},
  };
  size_t offset = LongestSince(0).second;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restBase_ = c.base;
    Answer a = Rest(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 2000);
    if (!c.message.empty()) { EXPECT_EQ(a.FirstMessage(), c.message) << a.body.substr(0, 2000); }
    auto [longest, end] = LongestSince(offset);
    EXPECT_GT(end, offset) << "the call logged nothing";
    EXPECT_LE(longest, kLongestLine);
    offset = end;
  }
  {
    SCOPED_TRACE("a 60 KB task identifier over JSON-RPC");
    // The answer quotes the identifier whole (chunked, so it comes as the raw transport).
    const std::string r = Rpc("com.tarvik.pqy.tasks", "get", {{"task", longTask}}).dump();
    EXPECT_NE(r.find("com.tarvik.quarn.std.errors.not_found"), std::string::npos) << r.substr(0, 2000);
    auto [longest, end] = LongestSince(offset);
    EXPECT_GT(end, offset) << "the call logged nothing";
    EXPECT_LE(longest, kLongestLine);
  }
  EXPECT_EQ(Stop(), 0);
}

// The refusal of the precheck selection's bound names its limits in the
// caller's answer, and nothing is stored.
TEST_F(CallerTextLog, ThePrecheckSelectionBoundIsNamedInTheRefusal) {
  Start();
  restBase_ = "/lcm/rest/korvane/lcm/deployment/";
  std::string ids;
  for (int i = 0; i < 200; ++i) ids += (i ? ",\"" : "\"") + std::string("b2b.") + std::to_string(i) + "\"";
  Answer a = Rest("PATCH", "precheck-list", R"({"enabled":[],"disabled":[)" + ids + "]}");
  ASSERT_EQ(a.status, 400) << a.body;
  json m = a.Json()["messages"][0];
  EXPECT_EQ(m.value("id", ""), "com.tarvik.korvane.zelc.precheck_selection.bound.error") << a.body;
  EXPECT_EQ(m.value("default_message", ""),
            "The precheck selection was refused: at most 128 identifiers that name no precheck may be disabled, each "
            "of at most 256 bytes.")
      << a.body;
  EXPECT_EQ(a.Json()["messages"][1].value("id", ""), "com.tarvik.korvane.zelc.precheck_selection.bound.resolution");
  EXPECT_FALSE(fs::exists(Path("/var/lib/tarvik-zelc/prechecks.json")));
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd::caller_text_log

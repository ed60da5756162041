#include "quarnrt/protocol/server/rest/contextbuilder/context_builders.h"

#include <gtest/gtest.h>

namespace quarn::protocol::rest::contextbuilder {
namespace {

Request WithHeaders(std::vector<std::pair<std::string, std::string>> h) {
  Request r;
  for (auto& [k, v] : h) r.header.Add(k, v);
  return r;
}

TEST(DefaultApplicationContextBuilder, HeaderTable) {
  DefaultApplicationContextBuilderImpl b;
  auto one = *b.BuildApplicationContext(WithHeaders({{"x-request-id", "abc"}}));
  EXPECT_EQ(one->GetProperty("opId"), "abc");
  auto two = *b.BuildApplicationContext(WithHeaders({{"X-Request-ID", "a"}, {"X-REQUEST-ID", "b"}}));
  EXPECT_EQ(two->GetProperty("opId"), "a,b");
  auto lang = *b.BuildApplicationContext(WithHeaders({{"Accept-Language", "de"}, {"Quarn-Ctx-Timezone", "UTC"}}));
  EXPECT_EQ(lang->GetProperty("accept-language"), "de");
  EXPECT_EQ(lang->GetProperty("timezone"), "UTC");
  EXPECT_FALSE(lang->HasProperty("opId"));
  auto none = *b.BuildApplicationContext(WithHeaders({}));
  ASSERT_TRUE(none->GetProperty("opId"));
  EXPECT_EQ(none->GetProperty("opId")->size(), 36u);
}

TEST(SecurityContextBuilders, BasicAndSession) {
  UserPasswordSecurityContextBuilderImpl basic("Basic");
  SessionSecurityContextBuilderImpl session;
  struct Case {
    std::string auth;
    bool canHandle;
    std::string user, password;
    bool fails;
  };
  const std::vector<Case> cases{
      {"Basic dXNlcjpwYXNzOndvcmQ=", true, "user", "pass:word", false},  // user:pass:word
      {"Basic bm9jb2xvbg==", true, "nocolon", "", false},
      {"Basic", true, "", "", false},
      {"Basic !!!", true, "", "", true},
      {"Bearer abc", false, "", "", false},
      {"basic dXNlcjpwYXNz", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto r = WithHeaders({{"Authorization", c.auth}});
    EXPECT_EQ(basic.CanHandle(r), c.canHandle) << c.auth;
    if (!c.canHandle) continue;
    auto sc = basic.BuildSecurityContext(r);
    EXPECT_EQ(!sc.has_value(), c.fails) << c.auth;
    if (!sc) continue;
    EXPECT_EQ((*sc)->StringProperty("userName"), c.user) << c.auth;
    EXPECT_EQ((*sc)->StringProperty("password"), c.password) << c.auth;
    EXPECT_EQ((*sc)->StringProperty("schemeId"), "com.tarvik.quarn.std.security.user_pass");
  }
  auto s = WithHeaders({{"TARVIK-API-SESSION-ID", ""}});
  ASSERT_TRUE(session.CanHandle(s));
  auto sc = *session.BuildSecurityContext(WithHeaders({{"tarvik-api-session-id", "s1"}}));
  EXPECT_EQ(sc->StringProperty("sessionId"), "s1");
  EXPECT_EQ(sc->StringProperty("schemeId"), "com.tarvik.quarn.std.security.session_id");
}

}  // namespace
}  // namespace quarn::protocol::rest::contextbuilder

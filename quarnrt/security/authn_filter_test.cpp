/*
 * Drives the filter with metadata written to a temporary directory, handlers with fixed answers
 * and a next provider that records what reaches it. The fixture builds one filter from kLcm for
 * the scheme and decision tests, while the tests on failure logging and bad metadata build their
 * own. Results are compared as short texts of error name and message identifier, with an empty
 * text for a call that was passed on.
 */
#include "quarnrt/security/authn_filter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "quarnrt/core/execution_context.h"
#include "quarnrt/log/logger.h"

namespace quarn::security {
namespace {

namespace fs = std::filesystem;

// Records what reaches the next provider.
class Next : public core::APIProvider {
 public:
  core::MethodResultPtr Invoke(const std::string& s, const std::string& o, const data::DataValuePtr&,
                               const core::ExecutionContextPtr& ec) override {
    calls.push_back(s + "." + o);
    // Keeps the context so that a test can read the identity the filter stored in it.
    last = ec;
    return core::NewDataResult(data::MakeValue<data::VoidValue>());
  }
  std::vector<std::string> calls;
  core::ExecutionContextPtr last;
};

// Accepts one session, rejects another, passes over everything else.
class SessionHandler : public AuthenticationHandler {
 public:
  zelc::Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override {
    // A null identity is not a refusal; the filter goes on to its next handler.
    if (sc.StringProperty(core::kSchemeID) != core::kSessionSchemeID) return UserIdentityPtr();
    if (sc.StringProperty(core::kSessionID) == "good") return NewUserIdentity("alice", "local", std::nullopt);
    // The error's kind, not its text, makes the filter give the busy answer; the text travels as
    // the reason.
    if (sc.StringProperty(core::kSessionID) == "busy") return zelc::Fail(zelc::Error(ErrAuthenticationBusy, "full"));
    return zelc::Fail("session expired");
  }
  std::string SupportedScheme() const override { return core::kSessionSchemeID; }
};

// Field names are in lower case, so loading relies on matching without regard to case.
// "com.tarvik.lc" is a textual prefix of "com.tarvik.lcm" but not a run of whole name parts. The
// number under "bad.op" must be skipped without failing the load, or SetUp would fail for every
// test here.
const char* kLcm = R"({"authentication":{"component":{"name":"lcm",
  "schemes":{"session":{"type":"SESSION_AUTH","authenticationScheme":"com.tarvik.quarn.std.security.session_id"},
             "anon":{"type":"NONE","authenticationScheme":"com.tarvik.quarn.std.security.no_authentication"},
             "user":{"type":"USER_PASSWORD","authenticationScheme":"com.tarvik.quarn.std.security.user_pass"},
             "oauth":{"type":"OAUTH","authenticationScheme":"com.tarvik.quarn.std.security.oauth"}},
  "packages":{"com.tarvik.lcm":"session","com.tarvik.lcm.deep":["oauth"],"com.tarvik.lc":"user"},
  "services":{"com.tarvik.lcm.svc":["session","user"]},
  "operations":{"com.tarvik.lcm.svc.ping":"anon","com.tarvik.lcm.svc.get":["session"],
                "com.tarvik.quarn.std.introspection.service.get":"session","bad.op":42}}}})";

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("authn-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // filter reads it.
    std::ofstream(dir / "lcm.json") << kLcm;
    next = std::make_shared<Next>();
    auto f = NewAuthenticationFilter({std::make_shared<SessionHandler>()}, next, {(dir / "lcm.json").string()});
    // A fatal failure here returns before f is dereferenced, and the test body is then not run.
    ASSERT_TRUE(f) << f.error().Text();
    filter = *f;
  }
  void TearDown() override { fs::remove_all(dir); }
  core::MethodResultPtr Call(const std::string& s, const std::string& o, std::shared_ptr<core::SecurityContext> sc) {
    return filter->Invoke(s, o, nullptr, core::NewExecutionContext(nullptr, std::move(sc)));
  }
  // Empty for a result without an error, otherwise the error name followed by the first message's
  // identifier. The name stands alone if there are no messages, and "?" replaces an identifier
  // that can't be read.
  std::string MessageOf(const core::MethodResultPtr& r) {
    auto e = r->Error();
    if (!e) return "";
    auto field = e->Field("messages");
    // The cast gives null for a field that is not a list, which then counts as having no messages.
    auto msgs = field ? dynamic_pointer_cast<data::ListValue>(*field) : nullptr;
    if (!msgs || msgs->List().empty()) return e->Name();
    auto m = dynamic_pointer_cast<data::StructValue>(msgs->List()[0]);
    auto id = m ? m->StringField("id") : zelc::Result<std::string>(zelc::Fail("none"));
    return e->Name() + " " + (id ? *id : "?");
  }
  fs::path dir;
  std::shared_ptr<Next> next;
  std::shared_ptr<AuthenticationFilter> filter;
};

TEST_F(FilterTest, AllowedSchemesAcrossLevels) {
  // The operation gives session, the service session and user, the package session; with repeats
  // removed, session and user remain in that order.
  EXPECT_EQ(filter->AllowedSchemes("com.tarvik.lcm.svc", "get"),
            (std::vector<std::string>{core::kSessionSchemeID, core::kUserPasswordSchemeID}));
  // The longer package wins at package level; matching stops at whole name parts.
  EXPECT_EQ(filter->AllowedSchemes("com.tarvik.lcm.deep.x", "op"), std::vector<std::string>{core::kOAuthSchemeID});
  // The runs tried are "com.tarvik.lcmx", "com.tarvik" and "com", and none has an entry.
  EXPECT_EQ(filter->AllowedSchemes("com.tarvik.lcmx.svc", "op"), std::vector<std::string>{});
  EXPECT_EQ(filter->AllowedSchemes("com.tarvik.lc.svc", "op"), std::vector<std::string>{core::kUserPasswordSchemeID});
  // Built-in introspection is anonymous only when no metadata names it.
  EXPECT_EQ(filter->AllowedSchemes("com.tarvik.quarn.std.introspection.service", "list"),
            std::vector<std::string>{core::kNoAuthenticationSchemeID});
  // The metadata entry for this operation leaves the list non-empty, so the anonymous fallback is
  // not added.
  EXPECT_EQ(filter->AllowedSchemes("com.tarvik.quarn.std.introspection.service", "get"),
            std::vector<std::string>{core::kSessionSchemeID});
}

// The operation "ping" accepts anonymous calls besides session and user: it passes with no context
// or no scheme identifier, yet a bad session is still refused. For "get", the password scheme is
// accepted but no handler here serves it, which ends in the plain invalid answer, while OAuth is
// not accepted and gets the scheme answer.
TEST_F(FilterTest, Decisions) {
  using core::NewSecurityContextImpl;
  struct Case {
    std::string service, op;
    std::shared_ptr<core::SecurityContext> sc;
    std::string want;  // empty: passed on
  } cases[] = {
      {"com.tarvik.lcm.svc", "ping", nullptr, ""},
      {"com.tarvik.lcm.svc", "ping", core::NewSessionSecurityContext("bad"),
       "com.tarvik.quarn.std.errors.unauthenticated quarn.security.authentication.invalid"},
      {"com.tarvik.lcm.svc", "get", core::NewSessionSecurityContext("good"), ""},
      // A full check is told apart from refused credentials, still unauthenticated.
      {"com.tarvik.lcm.svc", "get", core::NewSessionSecurityContext("busy"),
       "com.tarvik.quarn.std.errors.unauthenticated quarn.security.authentication.busy"},
      {"com.tarvik.lcm.svc", "get", nullptr, "com.tarvik.quarn.std.errors.unauthenticated quarn.security.authentication.invalid"},
      {"com.tarvik.lcm.svc", "get", NewSecurityContextImpl({{"schemeId", int64_t(5)}}),
       "com.tarvik.quarn.std.errors.unauthenticated quarn.security.authentication.scheme.invalid"},
      {"com.tarvik.lcm.svc", "get", NewSecurityContextImpl({{"schemeId", std::string(core::kOAuthSchemeID)}}),
       "com.tarvik.quarn.std.errors.unauthenticated quarn.security.authentication.scheme"},
      {"com.tarvik.lcm.svc", "get", core::NewUserPasswordSecurityContext("u", "p"),
       "com.tarvik.quarn.std.errors.unauthenticated quarn.security.authentication.invalid"},
      {"com.tarvik.lcm.svc", "ping", NewSecurityContextImpl({{"other", std::string("x")}}), ""},
      {"nowhere.svc", "op", nullptr, "com.tarvik.quarn.std.errors.operation_not_found quarn.authentication.metadata.required"},
      {"com.tarvik.quarn.std.introspection.service", "list", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the count below belongs to one call.
    next->calls.clear();
    auto r = Call(c.service, c.op, c.sc);
    EXPECT_EQ(MessageOf(r), c.want) << c.service << "." << c.op;
    // Checks the other half of the decision: a refused call must not reach the next provider, and
    // an accepted one must reach it exactly once.
    EXPECT_EQ(next->calls.size(), c.want.empty() ? 1u : 0u) << c.service << "." << c.op;
  }
  // The accepted caller's identity travels on.
  Call("com.tarvik.lcm.svc", "get", core::NewSessionSecurityContext("good"));
  // The pointer form gives null if the property is missing or holds another type, so the assertion
  // below fails cleanly instead of dereferencing it.
  auto* id = std::any_cast<UserIdentityPtr>(next->last->GetSecurityContext()->Property(core::kAuthnIdentityKey));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ((*id)->UserName(), "alice");
}

// Refuses every password; "busy" finds the check full.
class PasswordHandler : public AuthenticationHandler {
 public:
  zelc::Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override {
    // Passing over other schemes lets this handler stand beside SessionHandler in one filter.
    if (sc.StringProperty(core::kSchemeID) != core::kUserPasswordSchemeID) return UserIdentityPtr();
    if (sc.StringProperty(core::kPasswordKey) == "busy") return zelc::Fail(zelc::Error(ErrAuthenticationBusy, "full"));
    return zelc::Fail("wrong password");
  }
  std::string SupportedScheme() const override { return core::kUserPasswordSchemeID; }
};

// The failures of one scheme count against a budget of their own, and a
// full check's apart from refused credentials: a flood of wrong passwords
// leaves failed sessions their lines.
TEST_F(FilterTest, FailuresCountPerSchemeAndAFullCheckApart) {
  // Records the site value that goes with each authentication failure line and ignores other
  // messages, so keys has one entry per logged failure, in call order.
  struct Sites : log::Logger {
    void Debug(std::string_view) override {}
    void Info(std::string_view) override {}
    void Error(std::string_view msg) override {
      if (msg.starts_with("Authentication failed: ")) keys.push_back(log::ForwardedSite());
    }
    std::vector<std::uint64_t> keys;
  };
  auto sites = std::make_shared<Sites>();
  log::SetLogger(sites);
  // Puts the default logger back on each way out, including the early return of a failed ASSERT,
  // so later tests do not log into this one's recorder.
  struct Restore {
    ~Restore() { log::SetLogger(std::make_shared<log::DefaultLogger>()); }
  } restore;
  auto f = NewAuthenticationFilter({std::make_shared<SessionHandler>(), std::make_shared<PasswordHandler>()}, next,
                                   {(dir / "lcm.json").string()});
  ASSERT_TRUE(f) << f.error().Text();
  // "other" has no entry of its own, so the service level decides and accepts both session and
  // user; each call therefore gets as far as a handler.
  auto call = [&](std::shared_ptr<core::SecurityContext> sc) {
    (*f)->Invoke("com.tarvik.lcm.svc", "other", nullptr, core::NewExecutionContext(nullptr, std::move(sc)));
  };
  call(core::NewUserPasswordSecurityContext("root", "guess"));
  call(core::NewUserPasswordSecurityContext("root", "another"));
  call(core::NewSessionSecurityContext("expired"));
  call(core::NewUserPasswordSecurityContext("root", "busy"));
  call(core::NewSessionSecurityContext("busy"));
  // All five failures must have been logged, and the indexes below depend on it.
  ASSERT_EQ(sites->keys.size(), 5u);
  EXPECT_EQ(sites->keys[0], sites->keys[1]);
  // The first key is left out because it equals the second. The remaining four are refused
  // password, refused session, busy password and busy session, and a set of size four proves them
  // all different.
  const std::set<std::uint64_t> apart(sites->keys.begin() + 1, sites->keys.end());
  EXPECT_EQ(apart.size(), 4u);
}

// The texts fail at different stages: some do not parse, "[]" and the text under "Authentication"
// have the wrong structure, two put an anonymous scheme on a package or service, and one gives a
// number as a service's reference.
TEST_F(FilterTest, BadMetadataFailsTheConstruction) {
  struct Case {
    std::string text;
  } cases[] = {
      {""},
      {"{"},
      {"[]"},
      {std::string("\x00\xff\x01", 3)},
      {R"({"Authentication":{"Component":{"Name":"x","Schemes":{"a":{"AuthenticationScheme":"com.tarvik.quarn.std.security.no_authentication"}},"Packages":{"com.p":"a"}}}})"},
      {R"({"Authentication":{"Component":{"Name":"x","Schemes":{"a":{"AuthenticationScheme":"com.tarvik.quarn.std.security.no_authentication"}},"Services":{"com.p.s":["a"]}}}})"},
      {R"({"Authentication":{"Component":{"Name":"x","Services":{"com.p.s":7}}}})"},
      {R"({"Authentication":"nope"})"},
  };
  for (const auto& c : cases) {
    // Opening the stream truncates the file, so each case replaces the one before.
    std::ofstream(dir / "bad.json", std::ios::binary) << c.text;
    // An empty handler list does no harm, since loading fails before a handler could be asked.
    EXPECT_FALSE(NewAuthenticationFilter({}, next, {(dir / "bad.json").string()})) << c.text;
  }
  EXPECT_FALSE(NewAuthenticationFilter({}, next, {(dir / "missing.json").string()}));
  // The same anonymous scheme is accepted on a single operation, which shows that the cases above
  // fail because of the level it was assigned to.
  auto anonOp = R"({"Authentication":{"Component":{"Name":"x","Schemes":{"a":{"AuthenticationScheme":"com.tarvik.quarn.std.security.no_authentication"}},"Operations":{"com.p.s.op":"a"}}}})";
  std::ofstream(dir / "ok.json") << anonOp;
  EXPECT_TRUE(NewAuthenticationFilter({}, next, {(dir / "ok.json").string()}));
}

}  // namespace
}  // namespace quarn::security

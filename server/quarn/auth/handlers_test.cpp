#include "server/quarn/auth/handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/quarn/auth/identity.h"
#include "server/quarn/auth/session_manager.h"
#include "tests/fakes/standins.h"

namespace zelc::quarnapi::auth {
namespace {

namespace core = quarn::core;
namespace lt = localization::testing;
using namespace std::chrono_literals;

const Context hbg = Context::Background();

lt::Bundles Messages() {
  return {{"en",
           "korvane.zelc.authentication.general = Authentication failed.\n"
           "korvane.zelc.authentication.general.resolution = Log in again.\n"
           "korvane.zelc.invalid.credentials = Bad credentials.\n"
           "korvane.zelc.authentication.noSAMLToken = No token.\n"}};
}

// The first message ID of a standard error, or its text.
std::string MessageOf(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  auto rec = p ? std::dynamic_pointer_cast<const quarn::common::StandardErrorFields>(p->record) : nullptr;
  return rec && !rec->Messages.empty() ? rec->Messages[0].Id : e.Text();
}

struct FakeTes : TesClientIf {
  std::atomic<int> calls{0};
  Result<std::string> IssueJWT(const Context&, const std::string& saml, const std::string& audience) override {
    ++calls;
    lastAudience = audience;
    if (saml == "bad") return Fail("the SAML token was not exchanged, as it is expired, invalid, or absent");
    return Fail("exchanged " + saml);
  }
  std::string lastAudience;
};

struct FakeSts : StsClientIf {
  std::vector<kalto::sts::TokenRequest> asked;
  bool refuse = false;
  std::optional<kalto::sts::Certificate> Certificate() const override { return std::nullopt; }
  Result<std::shared_ptr<kalto::sts::Signer>> Issue(const Context&, kalto::sts::TokenRequest req) override {
    asked.push_back(req);
    if (refuse) return Fail("ns0:FailedAuthentication");
    auto s = std::make_shared<kalto::sts::Signer>();
    s->Token = "<saml2:Assertion/>";
    return s;
  }
};

core::SecurityContextImpl UserPass(const char* user, const char* password) {
  core::SecurityContextImpl sc;
  sc.SetProperty(core::kSchemeID, std::string(core::kUserPasswordSchemeID));
  if (user) sc.SetProperty(core::kUserKey, std::string(user));
  if (password) sc.SetProperty(core::kPasswordKey, std::string(password));
  return sc;
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sts = std::make_shared<FakeSts>();
    SetStsClientGetterForTest([this](const Context&) -> Result<std::shared_ptr<StsClientIf>> { return sts; });
    SetRootCheckForTest([this](const Context&, const std::string& pw) -> Status {
      ++rootChecks;
      return pw == "right" ? Ok() : Status(Fail("exit status 1"));
    });
    SetRootFailurePauseForTest(0ms);
    InitializeSessionManager(1000);
  }
  void TearDown() override {
    SetStsClientGetterForTest(nullptr);
    SetRootCheckForTest(nullptr);
    SetRootFailurePauseForTest(kRootFailurePause);
  }
  lt::Localized loc{Messages()};
  std::shared_ptr<FakeTes> tes = std::make_shared<FakeTes>();
  std::shared_ptr<FakeSts> sts;
  int rootChecks = 0;
};

TEST_F(HandlersTest, UserAndPassword) {
  auto h = NewUserPasswordAuthenticationHandler(tes);
  struct Case {
    const char* user;
    const char* password;
    std::string want;  // "" identity; else the error's first message or text
    int rootChecks, stsCalls;
  } cases[] = {
      {"root", "right", "", 1, 0},
      {"root", "wrong", "korvane.zelc.authentication.general", 1, 0},
      {"Root", "right", "korvane.zelc.invalid.credentials", 0, 0},
      {"alice", "right", "korvane.zelc.invalid.credentials", 0, 0},
      {"root", "", "korvane.zelc.invalid.credentials", 0, 0},
      {"", "pw", "korvane.zelc.invalid.credentials", 0, 0},
      {nullptr, "pw", "korvane.zelc.invalid.credentials", 0, 0},
      {"root", nullptr, "korvane.zelc.invalid.credentials", 0, 0},
      // "root@x" is an SSO user: the token service is asked, not PAM.
      {"root@x", "right", "exchanged <saml2:Assertion/>", 0, 1},
  };
  for (const auto& c : cases) {
    rootChecks = 0;
    sts->asked.clear();
    auto sc = UserPass(c.user, c.password);
    auto id = h->Authenticate(hbg, sc);
    std::string got = id ? (*id ? "" : "none") : MessageOf(id.error());
    EXPECT_EQ(got, c.want) << (c.user ? c.user : "-") << "/" << (c.password ? c.password : "-");
    EXPECT_EQ(rootChecks, c.rootChecks) << (c.user ? c.user : "-");
    EXPECT_EQ(sts->asked.size(), static_cast<size_t>(c.stsCalls)) << (c.user ? c.user : "-");
    if (id && *id) {
      EXPECT_EQ((*id)->UserName(), "root");
      EXPECT_FALSE((*id)->Domain());
      EXPECT_EQ(sc.Property(kTokenClaimsKey), nullptr);
      EXPECT_EQ(sc.Property(core::kSessionID), nullptr);
    }
  }
  sts->asked.clear();
  auto sc = UserPass("root@x", "pw");
  (void)h->Authenticate(hbg, sc);
  ASSERT_EQ(sts->asked.size(), 1u);
  EXPECT_EQ(sts->asked[0].Userinfo->Username, "root@x");
  EXPECT_EQ(sts->asked[0].Userinfo->Password, "pw");
  EXPECT_EQ(tes->lastAudience, "tarvik-tes:quarn");
  sts->refuse = true;
  auto refused = h->Authenticate(hbg, sc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(MessageOf(refused.error()), "korvane.zelc.authentication.general");
}

TEST_F(HandlersTest, OtherSchemesAreNotTheirs) {
  core::SecurityContextImpl sc;
  sc.SetProperty(core::kSchemeID, std::string(core::kOAuthSchemeID));
  for (auto h : {NewSessionAuthenticationHandler(), NewSamlHokAuthenticationHandler(tes),
                 NewSamlBearerAuthenticationHandler(tes), NewUserPasswordAuthenticationHandler(tes)}) {
    auto id = h->Authenticate(hbg, sc);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, nullptr);
  }
  EXPECT_EQ(tes->calls, 0);
}

TEST_F(HandlersTest, SamlTokensThatAreNoText) {
  core::SecurityContextImpl hok;
  hok.SetProperty(core::kSchemeID, std::string(core::kSAMLHokSchemeID));
  hok.SetProperty(core::kSAMLTokenKey, int64_t{5});
  auto a = NewSamlHokAuthenticationHandler(tes)->Authenticate(hbg, hok);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "invalid key in map");
  core::SecurityContextImpl bearer;
  bearer.SetProperty(core::kSchemeID, std::string(core::kSAMLBearerSchemeID));
  bearer.SetProperty(core::kSAMLTokenKey, int64_t{5});
  auto b = NewSamlBearerAuthenticationHandler(tes)->Authenticate(hbg, bearer);
  ASSERT_FALSE(b);
  EXPECT_EQ(MessageOf(b.error()), "korvane.zelc.authentication.noSAMLToken");
  bearer.SetProperty(core::kSAMLTokenKey, std::string("bad"));
  auto c = NewSamlBearerAuthenticationHandler(tes)->Authenticate(hbg, bearer);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "the SAML token was not exchanged, as it is expired, invalid, or absent");
  EXPECT_EQ(tes->calls, 1);
}

TEST_F(HandlersTest, SessionHandler) {
  auto h = NewSessionAuthenticationHandler();
  core::SecurityContextImpl sc;
  sc.SetProperty(core::kSchemeID, std::string(core::kSessionSchemeID));
  auto missing = h->Authenticate(hbg, sc);
  ASSERT_FALSE(missing);
  sc.SetProperty(core::kSessionID, int64_t{1});
  ASSERT_FALSE(h->Authenticate(hbg, sc));
  sc.SetProperty(core::kSessionID, std::string("0123456789abcdef0123456789abcdef"));
  auto unknown = h->Authenticate(hbg, sc);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(MessageOf(unknown.error()), "korvane.zelc.authentication.general");
  ASSERT_TRUE(GetSessionManager()->Create(hbg, "0123456789abcdef0123456789abcdef",
                                          std::chrono::system_clock::now() + 30min, "erin", std::string("corp.local"),
                                          std::vector<std::string>{"Admins"}));
  auto id = h->Authenticate(hbg, sc);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ((*id)->UserName(), "erin");
  EXPECT_EQ((*id)->Domain(), "corp.local");
  EXPECT_EQ((*id)->Groups(), std::vector<std::string>{"Admins"});
  // The session's identifier is never written to the log.
  for (const auto& line : loc.log->lines) {
    EXPECT_EQ(line.msg.find("0123456789abcdef"), std::string::npos) << line.msg;
  }
}

TEST_F(HandlersTest, ReplacingTheSharedClientRedirectsTheHandlers) {
  auto h = NewSamlBearerAuthenticationHandler(SharedTesClient());
  auto other = std::make_shared<FakeTes>();
  SharedTesClient()->Set(tes);
  core::SecurityContextImpl sc;
  sc.SetProperty(core::kSchemeID, std::string(core::kSAMLBearerSchemeID));
  sc.SetProperty(core::kSAMLTokenKey, std::string("t"));
  (void)h->Authenticate(hbg, sc);
  SharedTesClient()->Set(other);
  (void)h->Authenticate(hbg, sc);
  EXPECT_EQ(tes->calls, 1);
  EXPECT_EQ(other->calls, 1);
  SharedTesClient()->Set(nullptr);
}

// The appliance's PAM check (its stand-in): the password on standard input,
// byte for byte; a check that hangs ends with the caller's context.
class RootCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRootFailurePauseForTest(0ms);
    testutil::WriteFile(root.path() / "etc/tarvik-zelc/fake/root_password", "s3cret\n");
  }
  void TearDown() override {
    SetRootFailurePauseForTest(kRootFailurePause);
    ::unsetenv("ZELC_FAKE_PAM_HANG");
  }
  testutil::TempDir root;
  fakes::StandIns tools{root.path().string()};
};

TEST_F(RootCheckTest, PasswordGoesWholeOnStandardInput) {
  EXPECT_TRUE(authenticateRootUser(hbg, "s3cret\n"));
  EXPECT_FALSE(authenticateRootUser(hbg, "s3cret"));
  EXPECT_FALSE(authenticateRootUser(hbg, "other"));
  EXPECT_EQ(tools.Calls("pam_auth.py").size(), 3u);
}

TEST_F(RootCheckTest, AHangingCheckEndsWithTheCaller) {
  ::setenv("ZELC_FAKE_PAM_HANG", "1", 1);
  auto [ctx, cancel] = WithCancel(hbg);
  std::thread stopper([&, cancel = cancel] {
    // Once the script has started, the caller goes away.
    while (tools.Calls("pam_auth.py").empty()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_FALSE(authenticateRootUser(ctx, "s3cret\n"));
  stopper.join();
}

TEST_F(RootCheckTest, ARefusalIsAnsweredAfterThePause) {
  SetRootFailurePauseForTest(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(authenticateRootUser(hbg, "guess"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// The pause holds whatever the caller does: a request whose context ends
// (the server cancels it when the client half-closes its socket) before,
// during or after the check is refused only after the whole pause.
TEST_F(HandlersTest, ARefusalWaitsOutThePauseWhenTheCallerGoesAway) {
  SetRootFailurePauseForTest(kRootFailurePause);
  auto h = NewUserPasswordAuthenticationHandler(tes);
  for (const char* when : {"before", "during"}) {
    SCOPED_TRACE(when);
    auto [ctx, cancel] = WithCancel(hbg);
    if (std::string(when) == "before") {
      cancel();
    } else {
      SetRootCheckForTest([cancel = cancel](const Context&, const std::string&) -> Status {
        cancel();
        return Fail("exit status 1");
      });
    }
    auto sc = UserPass("root", "wrong");
    auto start = std::chrono::steady_clock::now();
    auto id = h->Authenticate(ctx, sc);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kRootFailurePause);
    ASSERT_FALSE(id);
    cancel();
  }
}

}  // namespace
}  // namespace zelc::quarnapi::auth

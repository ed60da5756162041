#include "server/quarn/impl/pqy/session.h"

#include <gtest/gtest.h>

#include <regex>

#include "quarnrt/common/std_errors.h"
#include "quarnrt/security/identity.h"
#include "server/localization/localization_testing.h"
#include "server/quarn/auth/session_manager.h"

namespace zelc::quarnapi::impl::pqy {
namespace {

namespace core = quarn::core;
namespace lt = localization::testing;

lt::Bundles Messages() {
  std::string en;
  for (const char* id : {"korvane.zelc.authentication.general", "korvane.zelc.authentication.general.resolution",
                         "korvane.zelc.session.max_num_exceeded", "korvane.zelc.session.max_num_exceeded.resolution",
                         "korvane.zelc.session.notFound", "korvane.zelc.session.notFound.resolution"}) {
    en += std::string(id) + " = text\n";
  }
  return {{"en", en}};
}

// The wire name and the message IDs of a provider's error.
std::pair<std::string, std::vector<std::string>> Parts(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  auto rec = p ? std::dynamic_pointer_cast<const quarn::common::StandardErrorFields>(p->record) : nullptr;
  std::vector<std::string> ids;
  if (rec) {
    for (const auto& m : rec->Messages) ids.push_back(m.Id);
    EXPECT_FALSE(rec->ErrorType) << e.Text();
  }
  return {e.Text(), ids};
}

core::ExecutionContextPtr Created(const char* user, std::optional<std::string> domain,
                                  std::optional<std::vector<std::string>> groups) {
  auto ec = core::NewExecutionContext(nullptr, core::NewUserPasswordSecurityContext(user, "pw"));
  ec->GetSecurityContext()->SetProperty(core::kAuthnIdentityKey, quarn::security::NewUserIdentity(user, domain, groups));
  return ec;
}

core::ExecutionContextPtr BySession(std::any id) {
  auto ec = core::NewExecutionContext(nullptr, core::NewSessionSecurityContext(""));
  ec->GetSecurityContext()->SetProperty(core::kSessionID, std::move(id));
  return ec;
}

class SessionApiTest : public ::testing::Test {
 protected:
  void SetUp() override { auth::InitializeSessionManager(1000); }
  void TearDown() override { SetRandomSourceForTest(nullptr); }
  lt::Localized loc{Messages()};
  SessionImpl impl;
  const std::string unavailable = "com.tarvik.quarn.std.errors.service_unavailable";
  const std::string unauthenticated = "com.tarvik.quarn.std.errors.unauthenticated";
};

TEST_F(SessionApiTest, CreateGetDelete) {
  auto a = impl.Create(*Created("erin", "corp.local", std::vector<std::string>{"Admins"}));
  auto b = impl.Create(*Created("erin", "corp.local", std::nullopt));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
  auto stored = auth::GetSessionManager()->GetAllSessions();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& s : stored) {
    EXPECT_EQ(s.Domain, "corp.local");
    EXPECT_TRUE(s.Groups);  // a list, empty when the identity has none
  }
  auto info = impl.Get(*BySession(*a));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->User, "erin@corp.local");
  EXPECT_GE(info->LastAccessedTime, info->CreatedTime);
  ASSERT_TRUE(impl.Delete(*BySession(*a)));
  EXPECT_EQ(Parts(impl.Get(*BySession(*a)).error()),
            (std::pair{unauthenticated, std::vector<std::string>{"korvane.zelc.session.notFound",
                                                                 "korvane.zelc.session.notFound.resolution"}}));
  // A session the store no longer holds is no error.
  EXPECT_TRUE(impl.Delete(*BySession(*a)));
  // A local OS session shows its domain.
  auto local = impl.Create(*Created("ops", "localos", std::nullopt));
  EXPECT_EQ(impl.Get(*BySession(*local))->User, "ops@localos");
}

TEST_F(SessionApiTest, Refusals) {
  const std::vector<std::string> general{"korvane.zelc.authentication.general",
                                         "korvane.zelc.authentication.general.resolution"};
  const std::vector<std::string> notFound{"korvane.zelc.session.notFound", "korvane.zelc.session.notFound.resolution"};
  struct Case {
    const char* name;
    core::ExecutionContextPtr ec;
    std::string error;
    std::vector<std::string> ids;
  } cases[] = {
      {"another scheme", Created("erin", std::nullopt, std::nullopt), unauthenticated, notFound},
      {"empty identifier", BySession(std::string()), unavailable, general},
      {"identifier no text", BySession(int64_t{5}), unavailable, general},
      {"no identifier", core::NewExecutionContext(nullptr, core::NewSessionSecurityContext("")), unavailable, general},
  };
  cases[3].ec->GetSecurityContext()->GetAllProperties().erase(core::kSessionID);
  for (const auto& c : cases) {
    EXPECT_EQ(Parts(impl.Get(*c.ec).error()), (std::pair{c.error, c.ids})) << c.name;
    EXPECT_EQ(Parts(impl.Delete(*c.ec).error()), (std::pair{c.error, c.ids})) << c.name;
  }
}

TEST_F(SessionApiTest, FullStoreAndFailingRandomSource) {
  auto* m = auth::GetSessionManager();
  const auto exp = std::chrono::system_clock::now() + std::chrono::minutes(30);
  // Spread over users: one user holds at most a tenth of the store, and the
  // others together all but root's 10 kept places, which root holds here.
  for (int i = 0; i < 999; ++i) {
    const std::string user = i < 10 ? "root" : "u" + std::to_string(i / 90);
    ASSERT_TRUE(m->Create(Context::Background(), std::to_string(i), exp, user, std::nullopt, {}));
  }
  auto last = impl.Create(*Created("erin", std::nullopt, std::nullopt));
  ASSERT_TRUE(last) << "the 1000th fits";
  auto full = impl.Create(*Created("erin", std::nullopt, std::nullopt));
  ASSERT_FALSE(full);
  EXPECT_EQ(Parts(full.error()),
            (std::pair{unavailable, std::vector<std::string>{"korvane.zelc.session.max_num_exceeded",
                                                             "korvane.zelc.session.max_num_exceeded.resolution"}}));
  EXPECT_EQ(m->Size(), 1000u);
  EXPECT_TRUE(impl.Get(*BySession(*last)));
  m->Cancel(Context::Background(), "0");
  SetRandomSourceForTest([](unsigned char*, size_t) -> Status { return Fail("getrandom: no entropy"); });
  EXPECT_EQ(Parts(impl.Create(*Created("erin", std::nullopt, std::nullopt)).error()).second,
            (std::vector<std::string>{"korvane.zelc.authentication.general",
                                      "korvane.zelc.authentication.general.resolution"}));
  EXPECT_EQ(m->Size(), 999u);
}

// A user past its share of the store is answered as a full store is; any
// other user still gets a session.
TEST_F(SessionApiTest, OneUserPastItsShareIsRefusedAlone) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(impl.Create(*Created("eve", "corp.local", std::nullopt))) << i;
  auto refused = impl.Create(*Created("eve", "corp.local", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(Parts(refused.error()),
            (std::pair{unavailable, std::vector<std::string>{"korvane.zelc.session.max_num_exceeded",
                                                             "korvane.zelc.session.max_num_exceeded.resolution"}}));
  EXPECT_TRUE(impl.Create(*Created("root", std::nullopt, std::nullopt)));
  EXPECT_EQ(auth::GetSessionManager()->Size(), 101u);
}

TEST(SessionID, SixteenBytesHighHalfFirst) {
  SetRandomSourceForTest([](unsigned char* b, size_t n) -> Status {
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0xf0 + i);
    return Ok();
  });
  EXPECT_EQ(*generateSessionID(), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  SetRandomSourceForTest(nullptr);
}

TEST(SessionApiSkeleton, RoutesAndDeclaredErrors) {
  auto api = quarnapi::pqy::NewSessionApiInterface(std::make_shared<SessionImpl>());
  struct Case {
    const char* op;
    const char* method;
    int code;
  } cases[] = {{"create", "POST", 201}, {"delete", "DELETE", 204}, {"get", "GET", 200}};
  for (const auto& c : cases) {
    const auto* md = api->Metadata(c.op);
    ASSERT_NE(md, nullptr) << c.op;
    EXPECT_EQ(md->restMetadata.httpMethod, c.method);
    EXPECT_EQ(md->restMetadata.urlTemplate, "/session");
    EXPECT_EQ(md->restMetadata.successCode, c.code);
    EXPECT_EQ(md->restMetadata.errorCodeMap,
              (std::map<std::string, int>{{"com.tarvik.quarn.std.errors.service_unavailable", 503},
                                          {"com.tarvik.quarn.std.errors.unauthenticated", 401}}));
    EXPECT_NE(api->GetMethodDefinition(core::NewMethodIdentifier("com.tarvik.pqy.session", c.op)), nullptr) << c.op;
  }
  EXPECT_EQ(api->GetMethodDefinition(core::NewMethodIdentifier("com.tarvik.pqy.session", "list")), nullptr);
}

// Through the skeleton: the identifier is a secret value, the error the
// provider's own.
TEST_F(SessionApiTest, SkeletonAnswers) {
  auto api = quarnapi::pqy::NewSessionApiInterface(std::make_shared<SessionImpl>());
  auto empty = quarn::data::NewStructValue("operation-input");
  auto created = api->Invoke(Created("erin", std::nullopt, std::nullopt),
                             core::NewMethodIdentifier("com.tarvik.pqy.session", "create"), empty);
  auto out = created->Output();
  ASSERT_NE(out, nullptr);
  auto secret = quarn::data::dynamic_pointer_cast<quarn::data::SecretValue>(out);
  ASSERT_NE(secret, nullptr);
  EXPECT_TRUE(std::regex_match(secret->Value(), std::regex("[0-9a-f]{32}")));
  auto refused = api->Invoke(Created("erin", std::nullopt, std::nullopt),
                             core::NewMethodIdentifier("com.tarvik.pqy.session", "get"), empty);
  ASSERT_NE(refused->Error(), nullptr);
  EXPECT_EQ(refused->Error()->Name(), unauthenticated);
}

}  // namespace
}  // namespace zelc::quarnapi::impl::pqy

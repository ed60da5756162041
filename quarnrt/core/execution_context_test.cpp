#include "quarnrt/core/execution_context.h"

#include <gtest/gtest.h>

#include "quarnrt/l10n/message_factory.h"

namespace quarn::core {
namespace {

TEST(ExecutionContext, EmptyContextMarshalsAppCtxOnly) {
  auto ec = NewExecutionContext(nullptr, nullptr);
  ASSERT_NE(ec->GetApplicationContext(), nullptr);
  EXPECT_EQ(ec->GetSecurityContext(), nullptr);
  EXPECT_EQ(ec->MarshalJSON(), R"({"appCtx":{}})");
  ec->GetApplicationContext()->SetProperty("opId", "abc");
  ec->GetApplicationContext()->SetProperty("timezone", std::nullopt);
  EXPECT_EQ(ec->MarshalJSON(), R"({"appCtx":{"opId":"abc","timezone":null}})");
}

TEST(SecurityContexts, JSONForms) {
  auto saml = NewSAMLSecurityContext("<Assertion/>", std::string("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_EQ(saml->MarshalJSON(), R"({"schemeId":"com.tarvik.quarn.std.security.saml_hok_token"})");
  // A changed scheme writes its properties, but never the private key.
  saml->SetProperty(kSchemeID, std::string(kSAMLBearerSchemeID));
  EXPECT_EQ(saml->MarshalJSON(),
            R"({"samlToken":"<Assertion/>","schemeId":"com.tarvik.quarn.std.security.saml_bearer_token","signatureAlgorithm":"RS256"})");
  auto up = NewUserPasswordSecurityContext("u", "p");
  EXPECT_EQ(up->MarshalJSON(), R"({"password":"p","schemeId":"com.tarvik.quarn.std.security.user_pass","userName":"u"})");
  auto sess = NewSessionSecurityContext("s1");
  EXPECT_EQ(sess->StringProperty(kSchemeID), kSessionSchemeID);

  PropertyMap nested{{"timestamp", PropertyMap{{"created", std::string("x")}}}, {"n", int64_t(3)}, {"opaque", 3.5f}};
  auto impl = NewSecurityContextImpl(nested);
  EXPECT_EQ(impl->MarshalJSON(), R"({"n":3,"timestamp":{"created":"x"}})");
  auto back = PropertiesFromJSON(impl->MarshalJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(PropertiesToJSON(*back), impl->MarshalJSON());
  for (const char* bad : {"", "[1]", "{\"a\":", "\"s\""}) EXPECT_FALSE(PropertiesFromJSON(bad)) << bad;
}

TEST(ExecutionContext, ConnectionMetadataAndTaskInvocation) {
  auto ec = NewExecutionContext(nullptr, nullptr);
  auto missing = ec->ConnectionMetadata("ResponseType");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "cannot fetch metadata, it has not been set");
  ec->SetConnectionMetadata("ResponseType", 7);
  ec->SetConnectionMetadata("RESTMetadata", std::string("m"));
  EXPECT_EQ(std::any_cast<int>(**ec->ConnectionMetadata("ResponseType")), 7);
  EXPECT_EQ(std::any_cast<std::string>(**ec->ConnectionMetadata("RESTMetadata")), "m");
  // A fetched value stays alive when the entry is replaced afterwards.
  auto held = *ec->ConnectionMetadata("ResponseType");
  ec->SetConnectionMetadata("ResponseType", 8);
  EXPECT_EQ(std::any_cast<int>(*held), 7);
  EXPECT_EQ(std::any_cast<int>(**ec->ConnectionMetadata("ResponseType")), 8);

  auto t = GetTaskInvocationContext(ec->GetContext());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "context with key task invocation context not found");
  auto c = WithTaskInvocationContext(ec->GetContext(), {"svc", "op", nullptr});
  EXPECT_EQ(GetTaskInvocationContext(c)->OperationId, "op");
}

TEST(ErrorContext, OwnErrorWinsOverCancellation) {
  ErrorContext a(zelc::Context::Background());
  a.Cancel(zelc::Error("transport broke"));
  EXPECT_EQ(a.Err()->Text(), "transport broke");
  EXPECT_TRUE(a.GetContext().Done());
  ErrorContext b(zelc::Context::Background());
  EXPECT_FALSE(b.Err());
  b.Cancel(std::nullopt);
  EXPECT_TRUE(b.Err()->Is(zelc::ErrCanceled));
}

TEST(Shared, UUIDsMediaTypesAndErrorTexts) {
  std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[i], '-');
  EXPECT_NE(NewUUID(), u);
  auto ac = NewDefaultApplicationContext();
  EXPECT_EQ(ac->GetProperty("opId")->size(), 36u);
  ApplicationContext keep({{"opId", std::string("mine")}});
  InsertOperationId(keep);
  EXPECT_EQ(*keep.GetProperty("opId"), "mine");

  EXPECT_TRUE(MediaTypeContains({"text/plain, APPLICATION/JSON; charset=utf-8"}, {"application/json"}));
  EXPECT_FALSE(MediaTypeContains({"text/plain, APPLICATION/JSON; charset=utf-8"}, {"APPLICATION/JSON"}));
  EXPECT_FALSE(MediaTypeContains({}, {"application/json"}));
  EXPECT_FALSE(MediaTypeContains({"garbage, /json, application/"}, {"application/json"}));
  EXPECT_TRUE(MediaTypeContains({"nonsense", "application/json"}, {"application/json"}));

  EXPECT_EQ(GetErrorsString({}), "");
  EXPECT_EQ(GetErrorsString({zelc::Error("a")}), "a");
  EXPECT_EQ(GetErrorsString({zelc::Error("a"), zelc::Error("b"), zelc::Error("c")}), "a; b; c");
}

TEST(ExecutionContext, MessageFormatterFollowsTheCaller) {
  l10n::MessageFactory f;
  auto ec = NewExecutionContext(nullptr, nullptr);
  EXPECT_EQ(ec->GetMessageFormatter(f).AcceptLocale(), f.GetDefaultFormatter().AcceptLocale());
}

}  // namespace
}  // namespace quarn::core

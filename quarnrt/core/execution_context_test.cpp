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

// The generic form is the JSON form decoded: what the JSON-RPC client sends.
TEST(ExecutionContext, GenericJSONFormIsTheDecodedJSONForm) {
  auto ac = NewApplicationContext({{"opId", "op-1"}, {"timezone", std::nullopt}});
  auto ec = NewExecutionContext(ac, NewSAMLSecurityContext("<Assertion/>", std::string("key")));
  auto m = ec->JSON();
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 2u);
  const auto& sc = std::any_cast<const PropertyMap&>(m->at("securityCtx"));
  ASSERT_EQ(sc.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(sc.at("schemeId")), kSAMLHokSchemeID);
  const auto& app = std::any_cast<const PropertyMap&>(m->at("appCtx"));
  EXPECT_EQ(std::any_cast<std::string>(app.at("opId")), "op-1");
  EXPECT_FALSE(app.at("timezone").has_value());  // null
  EXPECT_EQ(PropertiesToJSON(*m), *ec->MarshalJSON());

  auto empty = NewExecutionContext(nullptr, nullptr)->JSON();
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE(std::any_cast<const PropertyMap&>(empty->at("appCtx")).empty());
}

// A security context whose own form is not JSON.
class BrokenSecurityContext : public SecurityContextImpl {
 public:
  std::string MarshalJSON() const override { return "{\"schemeId\":"; }
};

// An execution context that cannot be encoded is an error for the caller,
// never the end of the process.
TEST(ExecutionContext, EncodingFailuresAreErrors) {
  PropertyMap deep{{"leaf", std::string("x")}};
  for (int i = 0; i < 600; ++i) deep = PropertyMap{{"d", std::move(deep)}};
  struct Case {
    const char* name;
    ExecutionContextPtr ec;
  } cases[] = {
      {"security context form is not JSON", NewExecutionContext(nullptr, std::make_shared<BrokenSecurityContext>())},
      {"application value not UTF-8", NewExecutionContext(NewApplicationContext({{"opId", "op\xff"}}), nullptr)},
      {"security property not UTF-8",
       NewExecutionContext(nullptr, NewSecurityContextImpl({{"userName", std::string("\xc3")}}))},
      {"properties nested too deep", NewExecutionContext(nullptr, NewSecurityContextImpl({{"timestamp", deep}}))},
  };
  for (const auto& c : cases) {
    auto text = c.ec->MarshalJSON();
    ASSERT_FALSE(text) << c.name;
    EXPECT_TRUE(text.error().Text().starts_with("Error occurred trying to marshal execution context: "))
        << c.name << ": " << text.error().Text();
    auto m = c.ec->JSON();
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Text(), text.error().Text()) << c.name;
  }
  // A decoded map nested too deep is refused the same way.
  std::string nested;
  for (int i = 0; i < 600; ++i) nested += "{\"d\":";
  nested += "1";
  for (int i = 0; i < 600; ++i) nested += "}";
  EXPECT_FALSE(PropertiesFromJSON(nested));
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

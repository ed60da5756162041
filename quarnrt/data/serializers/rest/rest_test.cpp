#include "quarnrt/data/serializers/rest/rest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/data/serializers/json_writer.h"

namespace quarn::data::serializers::rest {
namespace {

using protocol::OperationRestMetadata;

StructValuePtr Input() {
  auto in = NewStructValue("operation-input");
  in->SetField("task", NewStringValue("t 1/x"));
  in->SetField("tags", [] {
    auto l = NewListValue();
    l->Add(NewStringValue("a b"));
    l->Add(NewStringValue("c"));
    return l;
  }());
  in->SetField("none", NewOptionalValue());
  in->SetField("some", NewOptionalValue(NewIntegerValue(7)));
  in->SetField("flag", NewBooleanValue(true));
  in->SetField("ratio", NewDoubleValue(2.0));
  auto spec = NewStructValue("spec");
  spec->SetField("level", NewIntegerValue(3));
  in->SetField("spec", spec);
  return in;
}

OperationRestMetadata Meta(std::string tmpl) {
  OperationRestMetadata m;
  m.httpMethod = "GET";
  m.urlTemplate = std::move(tmpl);
  m.fields["spec"] = bindings::NewStructType("spec", {{"level", bindings::NewIntegerType()}}, nullptr, {});
  return m;
}

TEST(SerializeInput, PathQueryAndDispatch) {
  struct Case {
    const char* name;
    OperationRestMetadata meta;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto m = Meta("/pqy/tasks/{task}");
    m.pathParamsNameMap = {{"task", "task"}};
    m.dispatchParam = "action=cancel";
    cases.push_back({"escaped path and dispatch", m, "/pqy/tasks/t%201%2Fx?action=cancel"});
  }
  {
    auto m = Meta("/t");
    m.dispatchParam = "action=list";
    m.queryParamsNameMap = {{"tags", "tag"}, {"none", "n"}, {"some", "s"}, {"flag", "f"}, {"ratio", "r"}};
    cases.push_back({"lists, optionals and scalars", m, "/t?action=list&f=true&r=2&s=7&tag=a%20b&tag=c"});
  }
  {
    auto m = Meta("/t?x=1");
    m.dispatchParam = "action=old&keep=1";
    m.queryParamsNameMap = {{"task", "action"}};
    cases.push_back({"query key replaces dispatch part, after ?", m, "/t?x=1&keep=1&action=t%201%2Fx"});
  }
  {
    auto m = Meta("/t");
    m.queryParamsNameMap = {{"spec.level", "lvl"}};
    cases.push_back({"nested field path", m, "/t?lvl=3"});
  }
  for (const auto& c : cases) {
    auto r = SerializeInput(Input(), &c.meta);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->URLPath(), c.want) << c.name;
  }
}

TEST(SerializeInput, Failures) {
  auto m = Meta("/t");
  m.queryParamsNameMap = {{"spec", "s"}};
  auto r = SerializeInput(Input(), &m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Data value of type 'STRUCTURE' is not supported to be serialized as part of REST request URL");
  auto none = SerializeInput(Input(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Rest metadata cannot be nil");
  m.queryParamsNameMap = {{"missing", "m"}};
  EXPECT_EQ(SerializeInput(Input(), &m).error().Text(), "quarn.data.structure.getfield.unknown missing");
  m.queryParamsNameMap = {{"task.deeper", "m"}};
  EXPECT_EQ(SerializeInput(Input(), &m).error().Text(), "Parameter task.deeper doesnot have valid binding to be returned.");
}

TEST(SerializeInput, HeadersAndBodies) {
  auto m = Meta("/t");
  m.httpMethod = "POST";
  m.headerParamsNameMap = {{"task", "X-Task"}, {"some", "X-Some"}};
  m.dispatchHeaderParams = {{"X-Task", ""}, {"X-Some", "fixed"}, {"X-Other", "o"}};
  m.bodyFieldsMap = {{"lvl_spec", "spec"}, {"gone", "missing"}};
  auto r = SerializeInput(Input(), &m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->InputHeaders().at("X-Task"), std::vector<std::string>{"t 1/x"});
  EXPECT_EQ(r->InputHeaders().at("X-Some"), std::vector<std::string>{"fixed"});
  EXPECT_EQ(r->InputHeaders().at("X-Other"), std::vector<std::string>{"o"});
  EXPECT_EQ(r->RequestBody(), R"({"lvl_spec":{"level":3}})");

  // Form bodies: keys in order, space as plus, unset optionals left out.
  auto f = Meta("/t");
  f.operationConsumes = "application/x-www-form-urlencoded";
  f.bodyParamActualName = "spec";
  auto in = Input();
  auto body = NewStructValue("b");
  body->SetField("b", NewStringValue("two words"));
  body->SetField("a", NewIntegerValue(1));
  body->SetField("c", NewOptionalValue());
  in->SetField("spec", body);
  auto fr = SerializeInput(in, &f);
  ASSERT_TRUE(fr) << fr.error().Text();
  EXPECT_EQ(fr->RequestBody(), "a=1&b=two+words");
  EXPECT_EQ(fr->InputHeaders().at("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});

  // A body that encodes to null is sent empty.
  auto n = Meta("/t");
  n.bodyParamActualName = "none";
  EXPECT_EQ(SerializeInput(Input(), &n)->RequestBody(), "");
}

std::string Gunzip(const Bytes& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(4096, '\0');
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(SecurityContextSerializers, HeadersAndMissingProperties) {
  auto up = core::NewUserPasswordSecurityContext("user", "");
  auto h = NewUserPwdSecContextSerializer()->Serialize(up.get());
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(std::any_cast<std::string>(h->at("Authorization")), "Basic " + Base64Encode(Bytes{'u', 's', 'e', 'r', ':'}));
  auto empty = core::NewSecurityContextImpl({});
  EXPECT_EQ(NewUserPwdSecContextSerializer()->Serialize(empty.get()).error().Text(),
            "username and password are required for UserPwdSecContextSerializer");
  EXPECT_EQ(NewSessionSecContextSerializer()->Serialize(empty.get()).error().Text(),
            "Session ID is required for SessionSecContextSerializer");
  EXPECT_EQ(NewOauthSecContextSerializer()->Serialize(empty.get()).error().Text(),
            "Oauth token is required for OauthSecContextSerializer");
  auto emptyTok = core::NewSecurityContextImpl({{"samlToken", std::string()}});
  EXPECT_EQ(NewSamlBearerSecContextSerializer()->Serialize(emptyTok.get()).error().Text(), "missing SAML token");

  auto saml = core::NewSecurityContextImpl({{"samlToken", std::string("<Assertion/>")}});
  auto s = NewSamlBearerSecContextSerializer()->Serialize(saml.get());
  ASSERT_TRUE(s);
  std::string v = std::any_cast<std::string>(s->at("Authorization"));
  ASSERT_EQ(v.rfind("SIGN token=\"", 0), 0u);
  auto raw = Base64Decode(v.substr(12, v.size() - 13));
  ASSERT_TRUE(raw);
  EXPECT_EQ(Gunzip(*raw), "<Assertion/>");

  auto wrong = core::NewSecurityContextImpl({{"sessionId", std::int64_t{5}}});
  EXPECT_EQ(NewSessionSecContextSerializer()->Serialize(wrong.get()).error().Text(),
            "Invalid type for 'sessionId', expected type string, actual type is int64");
  EXPECT_EQ(GetSecurityCtxStrValue(nullptr, "x").error().Text(), "SecurityContext should not be nil");

  // The serializer's headers replace input headers of the same name.
  auto m = Meta("/t");
  m.headerParamsNameMap = {{"task", "tarvik-api-session-id"}};
  auto ec = core::NewExecutionContext(nullptr, core::NewSessionSecurityContext("sess-1"));
  auto r = SerializeRequestsWithSecCtxSerializers(Input(), *ec, &m, NewSessionSecContextSerializer().get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->InputHeaders().at("tarvik-api-session-id"), std::vector<std::string>{"sess-1"});
}

const std::string kNotFound = "com.tarvik.quarn.std.errors.not_found";

TEST(DeserializeResponse, SuccessShapes) {
  OperationRestMetadata m;
  m.resultHeadersNameMap = {{"etag", "ETag"}};
  auto r = DeserializeResponse(204, {{"X-A", {"1"}}}, "", &m);
  ASSERT_TRUE(r->IsSuccess());
  EXPECT_EQ(r->Output()->Type(), DataType::STRUCTURE);
  EXPECT_EQ(r->GetRuntimeData()->StatusCode, 204);
  EXPECT_EQ(DeserializeResponse(204, {}, "", &m)->Output()->Type(), DataType::VOID);

  auto j = DeserializeResponse(200, {{"content-type", {"application/json; charset=utf-8"}}, {"etag", {"a", "b"}}},
                               R"({"n":12345678901234567})", &m);
  ASSERT_TRUE(j->IsSuccess());
  auto* out = static_cast<StructValue*>(j->Output().get());
  EXPECT_EQ(static_cast<IntegerValue*>(out->Fields().at("n").get())->Value(), 12345678901234567);
  EXPECT_EQ(*out->StringField("etag"), "a,b");

  m.responseBodyName = "items";
  auto w = DeserializeResponse(200, {}, "[1]", &m);
  EXPECT_TRUE(static_cast<StructValue*>(w->Output().get())->HasField("items"));
}

TEST(DeserializeResponse, BadContent) {
  for (auto [ct, body, id] : {std::tuple{"text/html", "<html/>", "quarn.data.serializers.rest.deserialize.not_a_json"},
                              std::tuple{"application/json", R"({"a":)", "quarn.data.serializers.rest.deserialize.json_error"}}) {
    auto r = DeserializeResponse(200, {{"Content-Type", {ct}}}, body, nullptr);
    ASSERT_FALSE(r->IsSuccess());
    auto ev = r->Error();
    EXPECT_EQ(ev->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
    auto* data = static_cast<StructValue*>(static_cast<OptionalValue*>(ev->Fields().at("data").get())->Value().get());
    EXPECT_EQ(*data->StringField("response_type"), "INVALID_JSON");
    EXPECT_EQ(*data->StringField("response_body"), body);
    EXPECT_EQ(static_cast<IntegerValue*>(data->Fields().at("status").get())->Value(), 200);
    auto* msgs = static_cast<ListValue*>(ev->Fields().at("messages").get());
    ASSERT_EQ(msgs->List().size(), 1u);
    EXPECT_EQ(*static_cast<StructValue*>(msgs->List()[0].get())->StringField("id"), id);
  }
}

TEST(DeserializeResponse, ErrorStatuses) {
  OperationRestMetadata m;
  m.errorCodeMap = {{kNotFound, 404}, {"com.tarvik.quarn.std.errors.unauthorized", 401},
                    {"com.tarvik.quarn.std.errors.unauthenticated", 401}};
  m.errorHeadersNameMap["com.tarvik.quarn.std.errors.unauthenticated"] = {{"challenge", "WWW-Authenticate"}};
  auto r = DeserializeResponse(404, {}, R"({"messages":[],"error_type":"NOT_FOUND","extra":1})", &m);
  ASSERT_FALSE(r->IsSuccess());
  auto ev = r->Error();
  EXPECT_EQ(ev->Name(), kNotFound);
  auto* data = static_cast<StructValue*>(static_cast<OptionalValue*>(ev->Fields().at("data").get())->Value().get());
  EXPECT_TRUE(data->HasField("extra"));
  EXPECT_EQ(*ev->StringField("error_type"), "NOT_FOUND");

  // Two names on one status: the first in byte order.
  auto u = DeserializeResponse(401, {{"www-authenticate", {"Basic realm=x"}}}, "{}", &m);
  EXPECT_EQ(u->Error()->Name(), "com.tarvik.quarn.std.errors.unauthenticated");
  EXPECT_EQ(*u->Error()->StringField("challenge"), "Basic realm=x");

  auto t = DeserializeResponse(418, {}, R"({"x":1})", &m);
  EXPECT_EQ(t->Error()->Name(), "com.tarvik.quarn.std.errors.error");
  auto i = DeserializeResponse(599, {}, R"("oops")", &m);
  EXPECT_EQ(i->Error()->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
  EXPECT_EQ(i->Error()->Fields().at("data")->Type(), DataType::STRING);
  EXPECT_TRUE(static_cast<ListValue*>(i->Error()->Fields().at("messages").get())->List().empty());
  // A declared status with a body that is no object still names that error.
  EXPECT_EQ(DeserializeResponse(404, {}, "[1]", &m)->Error()->Name(), kNotFound);
}

}  // namespace
}  // namespace quarn::data::serializers::rest

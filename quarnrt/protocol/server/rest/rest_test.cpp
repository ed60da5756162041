/*
 * Pins down the REST layer piece by piece: query parsing, routing, the readers for query, headers
 * and body, and the building of replies. Requests are put together in memory by Req and replies
 * end in a CaptureWriter, so no socket is involved. The reader tests for query and body walk
 * tables in which an empty message id stands for success. The reader and response functions are
 * called directly, without a RequestHandler around them, so their return values can be checked
 * before they become a reply.
 */
#include <gtest/gtest.h>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/protocol/server/rest/params_reader.h"
#include "quarnrt/protocol/server/rest/request_handler.h"
#include "quarnrt/protocol/server/rest/response_writer.h"
#include "quarnrt/protocol/server/rest/utils.h"

namespace quarn::protocol::rest {
namespace {

// Records a reply for the checks. The first status wins and a Write without one counts as 200, so
// code that writes its body before its status would show up here as a 200.
class CaptureWriter : public ResponseWriter {
 public:
  zelc::http::Header& GetHeader() override { return header; }
  void WriteHeader(int s) override {
    if (!wrote) status = s;
    wrote = true;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
  }
  zelc::http::Header header;
  // Stays 0 until something is written, which tells "no reply" from a real status.
  int status = 0;
  bool wrote = false;
  std::string body;
};

// Path and rawPath get the same text, so a test with percent-escapes in its path would have to set
// rawPath itself.
Request Req(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = path;
  r.rawQuery = std::move(query);
  return r;
}

TEST(ParseQUARNQuery, PlusKeptAbsentValuesAndEmptyKeys) {
  // One string covers the odd forms: a literal plus, an escaped plus, a key without "=", an empty
  // pair between two "&", an empty key, and a repeated key whose second value is empty.
  auto q = ParseQUARNQuery("a=1+2&b=%2B&c&&=v&a=");
  // The plus stays a plus and does not become a space, and "a=" counts as a second, empty value.
  EXPECT_EQ(q.values["a"], (std::vector<std::optional<std::string>>{"1+2", ""}));
  EXPECT_EQ(q.values["b"], (std::vector<std::optional<std::string>>{"+"}));
  ASSERT_EQ(q.values["c"].size(), 1u);
  // "c" without "=" is listed but holds no value, unlike "a=", which holds an empty string. The
  // action matcher in RegisterRestOperations relies on this difference.
  EXPECT_FALSE(q.values["c"][0]);
  // The single entry comes from "=v"; the empty pair in "&&" must add nothing.
  EXPECT_EQ(q.values[""], (std::vector<std::optional<std::string>>{"v"}));
  EXPECT_FALSE(q.error);
  // A broken escape sets the error, but pairs after it are still read.
  auto bad = ParseQUARNQuery("x=%zz&y=1");
  EXPECT_TRUE(bad.error);
  EXPECT_EQ(bad.values["y"].size(), 1u);
}

TEST(Router, OrderPrefixMethodsAndNotFound) {
  // The prefix ends in a slash and the templates begin with one, yet requests with a single slash
  // between them must match.
  auto router = NewDefaultRouter("/lcm/rest/");
  std::string hit;
  // Given in lower case and requested as GET, so method names compare without regard to case.
  router->AddRoute().Methods({"get"}).Path("/pqy/tasks/{task}").Handler(
      RouteHandler([&](ResponseWriter&, const Request&, const RouteMatch& m) { hit = "get:" + m.vars.at("task"); }));
  // Must stand before the plain route with the same method and path. Both fit a request with
  // tvk-task=true, and the first added wins.
  router->AddRoute().Methods({"POST"}).Path("/pqy/tasks").Queries({"tvk-task", "true"}).Handler(
      zelc::http::Handler([&](ResponseWriter&, const Request&) { hit = "task"; }));
  router->AddRoute().Methods({"POST"}).Path("/pqy/tasks").Handler(
      zelc::http::Handler([&](ResponseWriter&, const Request&) { hit = "plain"; }));
  // A template without a leading slash must never match. The route has no method condition, so if
  // it did match, the cases that expect an empty hit would show "error route".
  router->AddRoute().Path("no-slash").Handler(zelc::http::Handler([&](ResponseWriter&, const Request&) {
    hit = "error route";
  }));
  int notFound = 0, notAllowed = 0;
  router->AddNotFoundHandler([&](ResponseWriter&, const Request&) { ++notFound; });
  router->AddMethodNotAllowedHandler([&](ResponseWriter&, const Request&) { ++notAllowed; });
  struct Case {
    std::string method, path, query, hit;
    int notFound, notAllowed;
  };
  // "TRUE" is not the required value, so the request falls through to the plain route. The doubled
  // slash is not merged, and the variable does not accept an empty segment, so both end as not
  // found. DELETE fits a path but no method, which counts as not allowed and not as not found.
  const std::vector<Case> cases{
      {"GET", "/lcm/rest/pqy/tasks/t1", "", "get:t1", 0, 0},
      {"POST", "/lcm/rest/pqy/tasks", "tvk-task=true", "task", 0, 0},
      {"POST", "/lcm/rest/pqy/tasks", "tvk-task=TRUE", "plain", 0, 0},
      {"GET", "/lcm/rest//pqy/tasks/t1", "", "", 1, 0},
      {"GET", "/lcm/rest/pqy/tasks/", "", "", 1, 0},
      {"GET", "/other/pqy/tasks/t1", "", "", 1, 0},
      {"DELETE", "/lcm/rest/pqy/tasks/t1", "", "", 0, 1},
  };
  for (const auto& c : cases) {
    hit.clear();
    // The handlers write to variables shared by the whole table, so a hit or count left from the
    // case before would spoil the next one.
    notFound = notAllowed = 0;
    CaptureWriter w;
    router->ServeHTTP(w, Req(c.method, c.path, c.query));
    EXPECT_EQ(hit, c.hit) << c.method << " " << c.path;
    EXPECT_EQ(notFound, c.notFound) << c.path;
    EXPECT_EQ(notAllowed, c.notAllowed) << c.path;
  }
}

TEST(Router, VariablePatternsAndHeaderConditions) {
  auto router = NewDefaultRouter("");
  std::string hit;
  // The name pattern admits no dot, so in "abc.tar.gz" it ends at the first one, and the variable
  // without a pattern takes the rest, "tar.gz".
  router->AddRoute().Path("/files/{name:[a-z]+}.{ext}").Handler(
      RouteHandler([&](ResponseWriter&, const Request&, const RouteMatch& m) {
        hit = m.vars.at("name") + "|" + m.vars.at("ext");
      }));
  router->AddRoute().Path("/h").HeadersRegexp({"X-Kind", "^a+$"}).Handler(
      zelc::http::Handler([&](ResponseWriter&, const Request&) { hit = "h"; }));
  CaptureWriter w;
  router->ServeHTTP(w, Req("GET", "/files/abc.tar.gz"));
  EXPECT_EQ(hit, "abc|tar.gz");
  hit.clear();
  // Upper case does not fit [a-z]+. No not-found handler is set on this router, and the request
  // must still pass without a hit.
  router->ServeHTTP(w, Req("GET", "/files/ABC.txt"));
  EXPECT_EQ(hit, "");
  auto r = Req("GET", "/h");
  // Added in lower case while the condition says X-Kind, so the header name is matched in any
  // case; the value still has to fit the whole pattern.
  r.header.Add("x-kind", "aaa");
  router->ServeHTTP(w, r);
  EXPECT_EQ(hit, "h");
}

TEST(QueryParams, ConversionsAndRefusals) {
  OperationRestMetadata rest;
  // The dispatch key is not in the parameter map. The first case sends it and must not be refused
  // as an unknown property.
  rest.dispatchParam = "action=list";
  rest.queryParamsNameMap = {{"n", "n"}, {"b", "b"}, {"d", "d"}, {"l", "l"}, {"o", "o"}, {"u", "u"}, {"blob", "blob"}};
  rest.paramsTypeMap = {{"n", bindings::NewIntegerType()},
                        {"b", bindings::NewBooleanType()},
                        {"d", bindings::NewDoubleType()},
                        {"l", bindings::NewListType(bindings::NewStringType())},
                        {"o", bindings::NewOptionalType(bindings::NewStringType())},
                        {"u", bindings::NewUriType()},
                        {"blob", bindings::NewBlobType()}};
  struct Case {
    std::string query;
    std::string messageId;  // empty: success
    std::string arg;
  };
  // The first row puts all the accepted forms into one query; every other row has one reason for
  // refusal. The unknown names come as foo, bar and are reported sorted, as "bar,foo". For a plain
  // integer, a repeated key reads as a list and a key without "=" as nil, and both are refused.
  const std::vector<Case> cases{
      {"action=list&tvk-task=true&n=null&b=TRUE&d=5&l=1&l=2&l=3&o&blob=AAE-", "", ""},
      {"foo=1&bar=2", "quarn.protocol.server.rest.unsupported_property", "bar,foo"},
      {"n=1&n=2", "quarn.protocol.server.rest.param.invalid_value", "Expected type different from 'LIST'"},
      {"n", "quarn.protocol.server.rest.param.invalid_value", "Expected type different from 'nil'"},
      {"n=12abc", "quarn.protocol.server.rest.param.invalid_type", "Int"},
      {"b=yes", "quarn.protocol.server.rest.param.invalid_type", "Bool"},
      {"u=http://x", "quarn.protocol.server.rest.param.unsupport_type", ""},
      {"blob=***", "quarn.protocol.server.rest.param.invalid_value", ""},
  };
  for (const auto& c : cases) {
    auto input = data::NewStructValue("operation-input");
    auto errs = ParseQueryParams(Req("GET", "/", c.query), *input, rest);
    if (c.messageId.empty()) {
      ASSERT_TRUE(errs.empty()) << c.query << ": " << l10n::GetErrorsString(errs);
      // The text "null" for an integer reads as 0.
      EXPECT_EQ(static_cast<const data::IntegerValue*>(input->FindField("n"))->Value(), 0);
      EXPECT_TRUE(static_cast<const data::BooleanValue*>(input->FindField("b"))->Value());
      EXPECT_EQ(static_cast<const data::DoubleValue*>(input->FindField("d"))->Value(), 5.0);
      EXPECT_EQ(static_cast<const data::ListValue*>(input->FindField("l"))->List().size(), 3u);
      // "o" without "=" is accepted here because the type is optional; the field is present but
      // unset.
      EXPECT_FALSE(static_cast<const data::OptionalValue*>(input->FindField("o"))->IsSet());
      // "AAE-" is the URL-safe alphabet, where "-" stands for 62. The four values 0, 0, 4, 62 give
      // the bytes 0, 1 and 0x3e.
      EXPECT_EQ(static_cast<const data::BlobValue*>(input->FindField("blob"))->Value(), (data::Bytes{0, 1, 0x3e}));
      // The dispatch key steers routing and must not reach the operation as a field.
      EXPECT_FALSE(input->HasField("action"));
      continue;
    }
    // ASSERT and not EXPECT, since errs[0] is read right after.
    ASSERT_EQ(errs.size(), 1u) << c.query;
    EXPECT_EQ(errs[0].ID(), c.messageId) << c.query;
    if (!c.arg.empty()) {
      bool found = false;
      for (const auto& [k, v] : errs[0].Args()) found = found || v == c.arg;
      EXPECT_TRUE(found) << c.query << ": " << errs[0].Text();
    }
  }
}

TEST(HeaderParams, JoinedValuesAnyCase) {
  OperationRestMetadata rest;
  // The names in the map and in the request differ in case on purpose.
  rest.headerParamsNameMap = {{"s", "x-thing"}, {"l", "X-List"}};
  rest.paramsTypeMap = {{"s", bindings::NewStringType()}, {"l", bindings::NewListType(bindings::NewStringType())}};
  auto r = Req("GET", "/");
  r.header.Add("X-THING", "x");
  r.header.Add("x-thing", "y");
  r.header.Add("x-list", "a");
  auto input = data::NewStructValue("operation-input");
  ASSERT_TRUE(ParseHeaderParams(r, *input, rest).empty());
  // Two headers for a string parameter become one value joined by a comma.
  EXPECT_EQ(*input->StringField("s"), "x,y");
  // A list parameter accepts a single header and gives one element, unlike the form reader, which
  // refuses a list given once.
  EXPECT_EQ(static_cast<const data::ListValue*>(input->FindField("l"))->List().size(), 1u);
}

TEST(BodyReader, FieldsByContentType) {
  OperationRestMetadata rest;
  rest.bodyFieldsMap = {{"n", "n"}, {"s", "s"}, {"m", "m"}, {"l", "l"}};
  rest.fields = {{"n", bindings::NewIntegerType()},
                 {"s", bindings::NewSetType(bindings::NewIntegerType())},
                 {"m", bindings::NewMapType(bindings::NewStringType(), bindings::NewIntegerType())},
                 {"l", bindings::NewListType(bindings::NewStringType())}};
  struct Case {
    std::string name, contentType, method, query, body;
    std::string messageId;  // empty: success
    std::string param;      // a parameter text the message must carry
  };
  // Form values arrive as text, so "n=7" is fine as an integer, while a JSON string "5" is
  // refused. The unknown JSON field z is ignored, but a dispatch key in the query of a form
  // request is refused. The last body has 10485762 bytes: over 10 MiB, yet below the handler's
  // default limit of 16 MiB, so this refusal belongs to the form reader.
  const std::vector<Case> cases{
      {"json ok", "application/json", "POST", "", R"({"n":5,"s":[1,2],"m":{"a":1},"l":["x"],"z":null})", "", ""},
      {"string for integer", "application/json", "POST", "", R"({"n":"5"})",
       "quarn.protocol.server.rest.param.body.unexpected", "string"},
      {"null for integer", "application/json", "POST", "", R"({"n":null})",
       "quarn.protocol.server.rest.param.body.unexpected", "null"},
      {"set twice", "application/json", "POST", "", R"({"s":[1,1]})",
       "quarn.protocol.server.rest.param.invalid_argument", "Invalid SET value passed"},
      {"map null value", "application/json", "POST", "", R"({"m":{"a":null}})",
       "quarn.protocol.server.rest.param.invalid_value", "Invalid Map value was provided"},
      {"array body", "application/json", "POST", "", "[1]", "quarn.protocol.server.rest.param.bodyfield_parse_invalid",
       ""},
      {"null body, required fields", "application/json", "POST", "", "null",
       "quarn.protocol.server.rest.param.bodyfield_parse_invalid", ""},
      {"no content type", "", "POST", "", "{}", "quarn.protocol.server.rest.unsupported_media_type", ""},
      {"form ok", "application/x-www-form-urlencoded", "POST", "", "n=7&l=a&l=b+c", "", ""},
      {"form empty key", "application/x-www-form-urlencoded", "POST", "", "=1",
       "quarn.protocol.server.rest.param.body_parse_error", "Form URL encoded body contained key-value pair with no key."},
      {"form with dispatch key", "application/x-www-form-urlencoded", "POST", "action=run", "n=1",
       "quarn.protocol.server.rest.unsupported_property", "action"},
      {"form list given once", "application/x-www-form-urlencoded", "POST", "", "l=a",
       "quarn.protocol.server.rest.param.body.unexpected", "LIST"},
      {"form too large", "application/x-www-form-urlencoded", "POST", "", "n=" + std::string(10485760, '1'),
       "quarn.protocol.server.rest.param.body_parse_error", "http: POST too large"},
  };
  for (const auto& c : cases) {
    auto r = Req(c.method, "/", c.query);
    if (!c.contentType.empty()) r.header.Add("Content-Type", c.contentType);
    // Set from the real size, because the reader is meant to see a request whose declared length
    // agrees with its body.
    r.header.Add("Content-Length", std::to_string(c.body.size()));
    r.body = c.body;
    auto input = data::NewStructValue("operation-input");
    auto errs = ParseBodyFieldParams(r, *input, rest);
    if (c.messageId.empty()) {
      ASSERT_TRUE(errs.empty()) << c.name << ": " << errs.front().Text();
      // Shared by both success rows, so a new success row needs n and l in its body.
      EXPECT_TRUE(input->HasField("n")) << c.name;
      EXPECT_TRUE(input->HasField("l")) << c.name;
      continue;
    }
    ASSERT_EQ(errs.size(), 1u) << c.name;
    // The body readers return general errors; FromError gets back the framework message that
    // carries the id and arguments.
    const auto* m = l10n::Error::FromError(errs[0]);
    ASSERT_NE(m, nullptr) << c.name << ": " << errs[0].Text();
    EXPECT_EQ(m->ID(), c.messageId) << c.name;
    if (!c.param.empty()) {
      bool found = false;
      for (const auto& [k, v] : m->Args()) found = found || v == c.param;
      EXPECT_TRUE(found) << c.name << ": " << m->Text();
    }
  }
}

TEST(BodyReader, OptionalBodyAndNestedOptionalParent) {
  auto spec = bindings::NewStructType("spec", {{"name", bindings::NewStringType()}}, nullptr, {});
  OperationRestMetadata rest;
  rest.paramsTypeMap = {{"body", bindings::NewOptionalType(bindings::NewStringType())},
                        {"spec.name", bindings::NewStringType()}};
  rest.fields = {{"spec", bindings::NewOptionalType(spec)}};
  auto empty = Req("POST", "/");
  empty.header.Add("Content-Length", "0");
  auto input = data::NewStructValue("operation-input");
  // An empty body is no error for an optional parameter: the field is set, holding an unset
  // optional.
  EXPECT_TRUE(ParseBodyParams(empty, "body", *input, rest).empty());
  EXPECT_FALSE(static_cast<const data::OptionalValue*>(input->FindField("body"))->IsSet());
  // "spec.name" lies inside an optional parent. With no body the parent is left out entirely, not
  // created empty.
  EXPECT_TRUE(ParseBodyParams(empty, "spec.name", *input, rest).empty());
  EXPECT_FALSE(input->HasField("spec"));
  auto blob = Req("POST", "/");
  blob.header.Add("Content-Type", "application/json");
  // Valid JSON, but the string is not valid base64, so the failure comes from decoding the value
  // and not from parsing the body.
  blob.body = "\"***\"";
  OperationRestMetadata b;
  b.paramsTypeMap = {{"data", bindings::NewBlobType()}};
  auto errs = ParseBodyParams(blob, "data", *input, b);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(l10n::Error::FromError(errs[0]), nullptr);  // the decoder's own error
}

TEST(ResponseWriter, StatusRules) {
  auto err = [](std::string_view name) {
    return bindings::CreateErrorValueFromMessageId(bindings::StdErrorDefinition(name), "quarn.method.input.invalid");
  };
  // Shared prefix of the standard names, used both for making the errors and as keys of the own
  // map, which has to hold full names.
  const std::string p = "com.tarvik.quarn.std.errors.";
  struct Case {
    std::string name;
    ResultView result;
    int successCode;
    std::map<std::string, int> errorCodeMap;
    int status;
    bool notSupported;
  };
  // The two own-map rows show that such a map takes precedence: not_found gives the mapped 410,
  // and an error outside the map gives 500. The last two rows leave the map empty, so the standard
  // table decides, and an error without an entry there is unsupported.
  const std::vector<Case> cases{
      {"success 201", {data::NewVoidValue(), nullptr}, 201, {}, 201, false},
      {"success 0", {data::NewVoidValue(), nullptr}, 0, {}, 200, false},
      {"success 206", {data::NewVoidValue(), nullptr}, 206, {}, 200, false},
      {"own map hit", {nullptr, err(p + "not_found")}, 0, {{p + "not_found", 410}}, 410, false},
      {"own map miss", {nullptr, err(p + "invalid_argument")}, 0, {{p + "not_found", 410}}, 500, true},
      {"standard 409", {nullptr, err(p + "concurrent_change")}, 0, {}, 409, false},
      {"no row", {nullptr, err(p + "error")}, 0, {}, 500, true},
  };
  for (const auto& c : cases) {
    OperationRestMetadata rest;
    rest.successCode = c.successCode;
    rest.errorCodeMap = c.errorCodeMap;
    auto [code, reason, errs] = CreateResponseStatus(c.result, rest);
    EXPECT_EQ(code, c.status) << c.name;
    EXPECT_EQ(!errs.empty(), c.notSupported) << c.name;
    // Read only for the unsupported rows, since errs is empty in the others.
    if (c.notSupported) {
      EXPECT_EQ(errs[0].ID(), "quarn.protocol.server.rest.error.not_supported");
    }
  }
}

TEST(ResponseWriter, HeadersAndBodies) {
  auto out = data::NewStructValue("com.example.thing");
  out->SetStringField("id", "x");
  out->SetStringField("etag", "7");
  auto list = data::NewListValue();
  list->Add(data::NewIntegerValue(1));
  list->Add(data::NewIntegerValue(2));
  out->SetField("items", list);
  OperationRestMetadata rest;
  rest.resultHeadersNameMap = {{"etag", "ETag"}, {"items", "x-items"}};
  zelc::http::Header h;
  // A type already in place must survive, with the JSON type added behind it.
  h.Add("Content-Type", "text/plain");
  EXPECT_TRUE(SetResponseHeader({out, nullptr}, rest.resultHeadersNameMap, {}, h).empty());
  // Looked up as "Etag" although the map says "ETag", because names are stored in canonical form.
  EXPECT_EQ(h.Values("Etag"), (std::vector<std::string>{"7"}));
  EXPECT_EQ(h.Values("X-Items"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Values("Content-Type"), (std::vector<std::string>{"text/plain", "application/json"}));
  // etag and items went into headers, so id is what remains in the body.
  EXPECT_EQ(CreateResponseBody({out, nullptr}, rest).first, R"({"id":"x"})");
  // Without this the items field would be dropped before the body name is looked up, and the whole
  // remaining structure would be encoded instead of the list.
  rest.resultHeadersNameMap.clear();
  rest.responseBodyName = "items";
  EXPECT_EQ(CreateResponseBody({out, nullptr}, rest).first, "[1,2]");
  EXPECT_EQ(CreateResponseBody({data::NewVoidValue(), nullptr}, rest).first, "null");
  // The encoder keeps "<" as it is and does not escape it for HTML.
  EXPECT_EQ(CreateResponseBody({data::NewStringValue("a<b"), nullptr}, {}).first, "\"a<b\"");
  auto withOpt = data::NewStructValue("s");
  auto optList = data::NewListValue();
  optList->Add(data::NewOptionalValue(data::NewIntegerValue(1)));
  withOpt->SetField("l", optList);
  zelc::http::Header h2;
  // The optional is set, so the refusal is due to its type within a list and not to a missing
  // value.
  auto errs = SetResponseHeader({withOpt, nullptr}, {{"l", "X-L"}}, {}, h2);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Args().at("dataType"), "LIST<OPTIONAL>");
  // The content type is added even though the header mapping failed.
  EXPECT_EQ(h2.Get("Content-Type"), "application/json");
}

TEST(ErrorReply, ReplacesContentTypeAndMapsMessages) {
  CaptureWriter w;
  // Set beforehand to show that an error reply replaces the type, where SetResponseHeader would
  // add a second one.
  w.header.Add("Content-Type", "text/plain");
  returnError({l10n::NewRuntimeError("quarn.protocol.server.rest.response.not_structure").ToError()}, w);
  // The message id maps to internal_server_error, which gives 500 in place of the default 400.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.header.Values("Content-Type"), (std::vector<std::string>{"application/json"}));
  CaptureWriter plain;
  returnError({zelc::Error("not a framework message")}, plain);
  EXPECT_EQ(plain.status, 400);
  // An error without a framework message still gives a well-formed reply; its text is left out and
  // the message list is empty.
  EXPECT_NE(plain.body.find("\"messages\":[]"), std::string::npos) << plain.body;
}

}  // namespace
}  // namespace quarn::protocol::rest

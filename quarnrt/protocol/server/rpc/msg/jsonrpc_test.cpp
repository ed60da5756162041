/*
 * Runs literal JSON through the codec and compares the outcome as exact text, error code or
 * message, so a changed byte in the wire form fails a test. Three helpers carry most of the work:
 * one parses text into a tree, one writes a value as typed JSON, and one decodes a text along
 * three paths and demands the same value from each. Decoded values are compared by writing them
 * again, so a decoding check also leans on the encoder. Most tests loop over a table of cases, and
 * each failure prints the body concerned. The tests share no state and can run in any order.
 */
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"

#include <gtest/gtest.h>

#include <cmath>

#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"

namespace quarn::protocol::server::rpc::msg {
namespace {

using namespace quarn::data;
using data::serializers::ParseJson;
using data::serializers::ToJsonText;

// A failed parse is recorded with EXPECT, because ASSERT needs a function returning void; the test
// then goes on with a default-constructed value. Callers pass the returned temporary straight on,
// which selects the overloads taking JsonValue&&.
JsonValue Parse(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// Turns an encoding failure into text starting with "ERR:", so one string comparison covers both
// outcomes and whatever was already appended to out is dropped. A null pointer is accepted and
// comes out as null.
std::string Typed(const DataValuePtr& v, bool redact = false) {
  std::string out;
  auto st = AppendTyped(out, v.get(), redact);
  return st ? out : "ERR:" + st.error().Text();
}

// Returns nullptr both for a failed decode and for JSON that stands for no value; only the failure
// is recorded by EXPECT_TRUE. A caller that dereferences the result has to rule out nullptr first.
DataValuePtr Decode(std::string_view text) {
  auto v = JsonRpcDecoder().DecodeText(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Text());
  // The tree path must agree with the text path.
  JsonValue parsed = Parse(text);
  // The copying overload has to run before the moving one, since the move may leave the tree
  // without its texts. Swapping the two calls would compare against a tree already used up.
  auto tree = JsonRpcDecoder().GetDataValue(parsed);
  EXPECT_TRUE(tree);
  auto moved = JsonRpcDecoder().GetDataValue(std::move(parsed));
  EXPECT_TRUE(moved);
  // The three results are separate objects, so they are compared by their typed text. A path that
  // gives no value writes null and would differ from one that gives, say, 12.
  if (v && tree && moved) {
    EXPECT_EQ(Typed(*v), Typed(*tree)) << text;
    EXPECT_EQ(Typed(*v), Typed(*moved)) << text;
  }
  return v ? *v : nullptr;
}

// The rows follow the order of the checks: version, id, method, params. A body with two faults
// shows which check comes first: the row without an id that also has method "nope" must report the
// id. The id 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it is
// refused like 1.5.
TEST(RequestChecks, FirstFailingCheckDecides) {
  struct Case {
    const char* body;
    const char* data;  // nullptr: passes
  } cases[] = {
      {R"({"id": 1, "method": "invoke"})", "field 'jsonrpc' is required"},
      {R"({"jsonrpc": 2.0, "id": 1, "method": "invoke"})", "field 'jsonrpc' must be a string"},
      {R"({"jsonrpc": "1.0", "id": 1, "method": "invoke"})", "unsupported 'jsonrpc' version: 1.0"},
      {R"({"jsonrpc": "2.0", "method": "nope"})", "field 'id' is required"},
      {R"({"jsonrpc": "2.0", "id": null, "method": "invoke"})", "field 'id' is required"},
      {R"({"jsonrpc": "2.0", "id": 1.5, "method": "invoke"})", "field 'id' must be string or int"},
      {R"({"jsonrpc": "2.0", "id": 9223372036854775808, "method": "invoke"})", "field 'id' must be string or int"},
      {R"({"jsonrpc": "2.0", "id": true, "method": "invoke"})", "field 'id' must be string or int"},
      {R"({"jsonrpc": "2.0", "id": [1], "method": "invoke"})", "field 'id' must be string or int"},
      {R"({"jsonrpc": "2.0", "id": 1})", "field 'method' is required"},
      {R"({"jsonrpc": "2.0", "id": 1, "method": 5})", "field 'method' must be a string"},
      {R"({"jsonrpc": "2.0", "id": 1, "method": "call"})", "unsupported JSON-RPC method: call"},
      {R"({"jsonrpc": "2.0", "id": 1, "method": "invoke", "params": [1]})", "field 'params' must be a JSON object"},
      {R"({"jsonrpc": "2.0", "id": 1, "method": "invoke"})", nullptr},
      {R"({"jsonrpc": "2.0", "id": "7", "method": "invoke", "params": null})", nullptr},
      {R"({"jsonrpc": "2.0", "id": -7, "method": "invoke", "params": {"serviceId": "s"}})", nullptr},
      {"null", "field 'jsonrpc' is required"},
  };
  for (const auto& c : cases) {
    auto obj = DeSerializeJson(c.body);
    ASSERT_TRUE(obj) << c.body;
    // Passing the named object picks the overload that copies the params; the next test passes
    // temporaries and so covers the moving one.
    auto r = getJsonRpc20Request(*obj);
    if (c.data == nullptr) {
      EXPECT_TRUE(r) << c.body;
      continue;
    }
    // ASSERT, not EXPECT: reading error() of an expected that holds a value is undefined
    // behaviour, so the test must stop here if the request was accepted.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code, kInvalidRequest);
    EXPECT_EQ(r.error().message, "Invalid Request");
    EXPECT_EQ(r.error().data->Text(), c.data) << c.body;
  }
}

// The string "7" and the integer 7 must stay different from request to response, or a client could
// not match the reply to its call. The id is therefore read back from the variant by type and then
// written out, once without quotes and once with them.
TEST(RequestChecks, IdsAndParamsKept) {
  auto r = getJsonRpc20Request(Parse(R"({"jsonrpc":"2.0","id":"7","method":"invoke","params":{"a":1}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<std::string>(r->id), "7");
  EXPECT_EQ(ToJsonText(*r->params), R"({"a":1})");
  r = getJsonRpc20Request(Parse(R"({"jsonrpc":"2.0","id":7,"method":"invoke"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<std::int64_t>(r->id), 7);
  EXPECT_FALSE(r->params);

  JsonRpc20Response resp{r->id, ResponseResult(JsonValue::MakeObject()), std::nullopt};
  EXPECT_EQ(*JsonRpc20ResponseSerializer(resp, false), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  resp.id = RpcId(std::string("7"));
  EXPECT_EQ(*JsonRpc20ResponseSerializer(resp, false), R"({"id":"7","jsonrpc":"2.0","result":{}})");
}

// "[1]" is valid JSON and still fails, because the body must be an object. The last body shows
// that reading stops after the first object, so the second one neither fails nor shows up in the
// result.
TEST(ParseBody, NotAnObject) {
  EXPECT_FALSE(DeSerializeJson("[1]"));
  EXPECT_FALSE(DeSerializeJson("{"));
  EXPECT_FALSE(DeSerializeJson(""));
  auto v = DeSerializeJson(R"({"a":1} {"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(ToJsonText(*v), R"({"a":1})");
}

TEST(ResponseChecks, Cases) {
  struct Case {
    const char* body;
    // Zero can stand for "passes" because the error codes used here are all negative. A null data
    // pointer in a failing row means that only code and message are compared.
    std::int64_t code;  // 0: passes
    const char* data;
  } cases[] = {
      {"not json", kParseError, nullptr},
      {"[]", kParseError, nullptr},
      {R"({"id": 1, "result": 1})", kInvalidParams, "field 'jsonrpc' is required"},
      {R"({"jsonrpc": "2.0", "id": 1.5, "result": 1})", kInvalidParams, "field 'id' must be string or int"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": "x"})", kInvalidParams, "field 'error' must be a JSON object"},
      {R"({"jsonrpc": "2.0", "id": 1})", kInvalidParams, "response must contain either 'result' or 'error' field"},
      {R"({"jsonrpc": "2.0", "result": null})", 0, nullptr},
      {R"({"jsonrpc": "2.0", "id": "a", "error": {"code": 1}})", 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = DeSerializeResponse(c.body);
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
    EXPECT_EQ(r.error().message, ErrorCodeMessage(c.code));
    if (c.data) {
      EXPECT_EQ(r.error().data->Text(), c.data);
    }
  }
  // A result of null counts as a result: the optional is set and holds JSON null, which differs
  // from a response lacking the member. The missing id is accepted and read as monostate.
  auto ok = DeSerializeResponse(R"({"jsonrpc":"2.0","result":null})");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ok->id));
  EXPECT_TRUE(ok->result);
  EXPECT_FALSE(ok->error);
}

// The fields arrive as c, b, a and are written as a, b, c, so the text sent back need not match
// the text received. The static_casts are unchecked; the type of the structure is asserted before
// the first of them.
TEST(TypedDecode, AStructureIsReadByFieldNameAndWrittenBackInFieldOrder) {
  std::string text = R"({"STRUCTURE": {"spec": {"c": 2.5, "b": {"OPTIONAL": null}, "a": 1}}})";
  DataValuePtr v = Decode(text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Type(), DataType::STRUCTURE);
  const auto& s = static_cast<const StructValue&>(*v);
  EXPECT_EQ(s.Name(), "spec");
  EXPECT_EQ(static_cast<const IntegerValue*>(s.FindField("a"))->Value(), 1);
  EXPECT_FALSE(static_cast<const OptionalValue*>(s.FindField("b"))->IsSet());
  EXPECT_EQ(static_cast<const DoubleValue*>(s.FindField("c"))->Value(), 2.5);
  EXPECT_EQ(Typed(v), R"({"STRUCTURE":{"spec":{"a":1,"b":{"OPTIONAL":null},"c":2.5}}})");
}

// A number written with a fraction or exponent stays a double, so 12.0 is not turned into 12 and
// 1e3 returns as 1000.0. A 24-digit integer exceeds 64 bits and becomes the nearest double, losing
// its last digits. 1e400 exceeds the double range and gives no value.
TEST(TypedDecode, ValueTable) {
  struct Case {
    const char* in;
    // "nil" means that the decoder returned nullptr. Inside a list such an element keeps its place
    // and is written as null, so [1, null, {"x": 1}, "s"] still has four entries.
    const char* typedBack;  // the value written again; "nil" for no value
  } cases[] = {
      {"null", "nil"},
      {"12", "12"},
      {"12.0", "12.0"},
      {"1e3", "1000.0"},
      {"-0.5", "-0.5"},
      {"123456789012345678901234", "123456789012345690000000.0"},
      {"1e400", "nil"},
      {R"("a<b")", R"("a\u003cb")"},
      {"true", "true"},
      {"[1, null, {\"x\": 1}, \"s\"]", R"([1,null,null,"s"])"},
      {R"({"x": 1})", "nil"},
      {R"({"BINARY": "AAE="})", R"({"BINARY":"AAE="})"},
      {R"({"SECRET": "pw"})", R"({"SECRET":"pw"})"},
      {R"({"OPTIONAL": {"OPTIONAL": 5}})", R"({"OPTIONAL":{"OPTIONAL":5}})"},
      {R"({"OPTIONAL": {"x": 1}})", R"({"OPTIONAL":null})"},
      {R"({"OPTIONAL": [true]})", R"({"OPTIONAL":[true]})"},
      {R"({"ERROR": {"com.e": {"messages": []}}})", R"({"ERROR":{"com.e":{"messages":[]}}})"},
      {R"({"STRUCTURE": {}})", R"({"STRUCTURE":{"":{}}})"},
      // Of several names or tags the first in byte order applies, of equal ones the later.
      {R"({"STRUCTURE": {"n": {}, "m": {"x": 1}}})", R"({"STRUCTURE":{"m":{"x":1}}})"},
      {R"({"STRUCTURE": {"m": {"x": 1}, "n": {}}})", R"({"STRUCTURE":{"m":{"x":1}}})"},
      {R"({"STRUCTURE": {"m": {"x": 1}, "m": {"y": 2}}})", R"({"STRUCTURE":{"m":{"y":2}}})"},
      {R"({"x": {"STRUCTURE": 5}, "SECRET": "s", "OPTIONAL": 1})", R"({"OPTIONAL":1})"},
      {R"({"OPTIONAL": 1, "SECRET": "s"})", R"({"OPTIONAL":1})"},
      {R"({"SECRET": "a", "SECRET": "b"})", R"({"SECRET":"b"})"},
      // A member that would fail does not count when another applies instead (found by fuzzing).
      {R"({"STRUCTURE":{"spec44output":1,"b":{"OPTIOVA{a":null},"c":22.5}})", R"({"STRUCTURE":{"b":{"OPTIOVA{a":null}}})"},
      {R"({"STRUCTURE": 5, "OPTIONAL": 1})", R"({"OPTIONAL":1})"},
      {R"({"STRUCTURE": {"z": {"a": {"BINARY": "*"}, "l": [[{"SECRET": 1}]]}, "b": {}}})", R"({"STRUCTURE":{"b":{}}})"},
      {R"({"SECRET": [1, {"x": 2}], "BINARY": "AAE="})", R"({"BINARY":"AAE="})"},
      {R"({"STRUCTURE":{"s":{"l":{"BINARY":"="},"e":1,"l":[true]}}})", R"({"STRUCTURE":{"s":{"e":1,"l":[true]}}})"},
      {R"({"STRUCTURE": {"s": {"f": null, "l": [{"OPTIONAL": null}]}}})",
       R"({"STRUCTURE":{"s":{"f":null,"l":[{"OPTIONAL":null}]}}})"},
  };
  // Tags rank in byte order as BINARY, ERROR, OPTIONAL, SECRET, STRUCTURE, wherever they stand in
  // the text. With {"STRUCTURE": 5, "OPTIONAL": 1} the optional applies, and the 5, which alone
  // would fail, is ignored. A decoder reading in one pass must therefore hold back a failure until
  // it knows which member applies.
  for (const auto& c : cases) {
    DataValuePtr v = Decode(c.in);
    EXPECT_EQ(v ? Typed(v) : "nil", c.typedBack) << c.in;
  }
}

// The counterpart of the ignored members above: here the member that applies is the bad one. In
// {"b": 5, "z": {}} the name b comes first, so its 5 fails the structure although z is well
// formed. The helper Decode is not used for these, because it expects success.
TEST(TypedDecode, WrongWrapperTypesFail) {
  for (const char* bad : {R"({"STRUCTURE": 5})", R"({"STRUCTURE": []})", R"({"STRUCTURE": {"n": 5}})",
                          R"({"STRUCTURE": {"b": 5, "z": {}}})", R"({"OPTIONAL": {"SECRET": 1}, "STRUCTURE": {}})",
                          R"([{"STRUCTURE": {"s": {"f": {"BINARY": "x"}}}}])",
                          R"({"STRUCTURE": {"s": {"f": [1], "f": {"SECRET": 2}}}})",
                          R"({"ERROR": {"n": [1]}})", R"({"SECRET": 5})", R"({"SECRET": {}})", R"({"BINARY": null})",
                          R"({"BINARY": "AAE"})", R"([{"BINARY": "A*=="}])"}) {
    EXPECT_FALSE(JsonRpcDecoder().DecodeText(bad)) << bad;
    EXPECT_FALSE(JsonRpcDecoder().GetDataValue(Parse(bad))) << bad;
  }
  // The reported position counts from zero within the base64 text: in "AA*=" the star is byte 2.
  auto r = JsonRpcDecoder().DecodeText(R"({"BINARY": "AA*="})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte 2");
  // The letters A, A, E stand for 0, 0, 4, in bits 000000 000000 000100; the first sixteen bits
  // are the bytes 0 and 1, and the last two are padding.
  auto blob = Decode(R"({"BINARY": "AAE="})");
  EXPECT_EQ(static_cast<const BlobValue&>(*blob).Value(), (Bytes{0, 1}));
}

TEST(TypedEncode, ValueTable) {
  // The fields are listed out of order on purpose of the check: the output must have them sorted
  // by name. The double 3 is written as 3.0 so that it reads back as a double, and both a void
  // value and a null pointer become null.
  auto s = NewStructValue("com.x", {{"sec", NewSecretValue("pw")},
                                    {"d", NewDoubleValue(3)},
                                    {"small", NewDoubleValue(0.0000015)},
                                    {"b", NewBlobValue({0, 1})},
                                    {"v", NewVoidValue()},
                                    {"nil", nullptr},
                                    {"t", NewBooleanValue(true)},
                                    {"s", NewStringValue("<&>")}});
  EXPECT_EQ(Typed(s),
            R"({"STRUCTURE":{"com.x":{"b":{"BINARY":"AAE="},"d":3.0,"nil":null,"s":"\u003c\u0026\u003e",)"
            R"("sec":{"SECRET":"pw"},"small":0.0000015,"t":true,"v":null}}})");
  auto l = NewListValue();
  l->Add(NewOptionalValue(s));
  l->Add(NewErrorValue("e"));
  // With redaction on, the flag must travel through the list, the optional and the structure to
  // reach the secret. The other fields come out exactly as in the unredacted text above.
  EXPECT_EQ(Typed(l, true),
            R"([{"OPTIONAL":{"STRUCTURE":{"com.x":{"b":{"BINARY":"AAE="},"d":3.0,"nil":null,"s":"\u003c\u0026\u003e",)"
            R"("sec":{"SECRET":"*redacted*"},"small":0.0000015,"t":true,"v":null}}}},{"ERROR":{"e":{}}}])");
  // JSON has no form for NaN, so the failure of one element fails the whole list instead of
  // writing null in its place.
  auto nan = NewListValue();
  nan->Add(NewDoubleValue(std::nan("")));
  EXPECT_EQ(Typed(nan), "ERR:json: unsupported value: NaN");
  // A map travels as its plain list of entries.
  auto m = NewListValue();
  m->MarkAsMap();
  m->Add(NewStructValue("map-entry", {{"key", NewStringValue("k")}, {"value", NewIntegerValue(1)}}));
  EXPECT_EQ(Typed(m), R"([{"STRUCTURE":{"map-entry":{"key":"k","value":1}}}])");
}

// Texts are quoted as AppendString quotes them, whatever their length and
// wherever a byte that needs escaping sits (the copy of plain texts scans
// them in steps).
TEST(TypedEncode, TextsAsAppendStringQuotesThem) {
  for (std::size_t n = 0; n <= 40; ++n) {
    // The set mixes quotes, control bytes, a two-byte UTF-8 letter and a lone byte that is not
    // valid UTF-8. "=" and "?" are the ASCII neighbours of "<" and ">", which catches a range test
    // that is off by one.
    for (std::string_view special : {"\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f", "=", "?", "\xc3\xa9", "\xff"}) {
      // The bound is inclusive so that the special text also lands at the very end. For n = 0 it
      // then stands alone.
      for (std::size_t at = 0; at <= n; ++at) {
        std::string text(n, 'a');
        text.insert(at, special);
        std::string want = "[";
        data::serializers::AppendString(want, text, true);
        want += ",";
        data::serializers::AppendString(want, text, true);
        want += "]";
        auto l = NewListValue();
        l->Add(NewStringValue(text));
        l->Add(NewStringValue(text));
        EXPECT_EQ(Typed(l), want) << n << " " << at;
        auto mixed = NewListValue();
        mixed->Add(NewStringValue(std::string(n, 'b')));
        mixed->Add(NewStringValue(text));
        std::string plain = "[\"" + std::string(n, 'b') + "\",";
        // The first comma in want is the separator, since neither the letters nor the special
        // texts contain one. What follows it is the second quoted text with the closing bracket,
        // here placed behind a plain text of n letters.
        EXPECT_EQ(Typed(mixed), plain + want.substr(want.find(',') + 1)) << n << " " << at;
        std::string one;
        data::serializers::AppendString(one, text, true);
        // The same text serves as structure name, field name and value, so names must be quoted by
        // the same rules as string values.
        EXPECT_EQ(Typed(NewStructValue(text, {{text, NewStringValue(text)}})),
                  "{\"STRUCTURE\":{" + one + ":{" + one + ":" + one + "}}}");
      }
    }
  }
}

TEST(Dispatcher, KindsAndResults) {
  auto s = NewStructValue("n", {{"x", NewSecretValue("p")}});
  EXPECT_EQ(*dispatcher(s.get(), true), R"({"STRUCTURE":{"n":{"x":{"SECRET":"*redacted*"}}}})");
  // Writing the same structure again without redaction still gives "p": redaction affects the text
  // written, not the stored secret.
  EXPECT_EQ(*dispatcher(s.get(), false), R"({"STRUCTURE":{"n":{"x":{"SECRET":"p"}}}})");
  // The capture must start before the call, because dispatcher prints the type name of a value it
  // refuses. GetCapturedStdout ends the capture, so later output is not swallowed.
  testing::internal::CaptureStdout();
  auto bad = dispatcher(NewStringValue("x").get(), false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "STRING\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Could not Serialize");
  EXPECT_EQ(*dispatcher(ResultValue{s, nullptr}, true), R"({"output":{"STRUCTURE":{"n":{"x":{"SECRET":"*redacted*"}}}}})");
  EXPECT_EQ(*dispatcher(ResultValue{nullptr, NewErrorValue("e")}, false), R"({"error":{"ERROR":{"e":{}}}})");
  // A bare string is refused by dispatcher on its own but accepted as the output of a method
  // result, since only the outer form is restricted.
  EXPECT_EQ(*dispatcher(ResultValue{NewStringValue("<"), nullptr}, false), R"({"output":"\u003c"})");

  // Redaction reaches secrets inside a response result.
  JsonRpc20Response resp{RpcId(std::int64_t{1}), ResponseResult(ResultValue{s, nullptr}), std::nullopt};
  EXPECT_EQ(*JsonRpc20ResponseSerializer(resp, true),
            R"({"id":1,"jsonrpc":"2.0","result":{"output":{"STRUCTURE":{"n":{"x":{"SECRET":"*redacted*"}}}}}})");
}

// An error without a request has no "id" member at all, while one with a request repeats its id.
// Absent data is left out and not written as null.
TEST(ErrorSerializers, Forms) {
  JsonRpcRequestError unreadable{NewProtocolError(kParseError, "bad"), std::nullopt};
  EXPECT_EQ(JsonRpcRequestErrorSerializer(unreadable),
            R"({"error":{"code":-32700,"data":"bad","message":"Parse Error"},"jsonrpc":"2.0"})");
  JsonRpcRequestError withId{JsonRpc20Error{kMismatchingOperation, std::nullopt, "m"},
                             JsonRpc20Request{std::nullopt, RpcId(std::string("x"))}};
  EXPECT_EQ(JsonRpcRequestErrorSerializer(withId), R"({"error":{"code":-31001,"message":"m"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_EQ(ErrorCodeMessage(kMismatchingOperation), "Mismatching operation identifier in HTTP header and payload");

  struct Case {
    const char* error;
    const char* want;
  } cases[] = {
      {R"({"code": -32600, "message": "Invalid Request"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"code": "-32700"})", R"({"error":{"code":"-32700"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"code": -32602})", R"({"error":{"code":-32602},"id":5,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    // Each response carries id 5, yet the codes -32600 and -32700 replace it with null, even when
    // the code is given as a string. With -32602 the id stays. The error object is otherwise
    // written as given: a missing message is not filled in.
    JsonRpc20Response r{RpcId(std::int64_t{5}), std::nullopt, Parse(c.error)};
    EXPECT_EQ(*JsonRpc20ResponseSerializer(r, false), c.want);
  }
}

TEST(Requests, SerializerForm) {
  auto params = Parse(R"({"serviceId": "s", "operationId": "o", "input": {"STRUCTURE": {"x": {}}}})");
  EXPECT_EQ(JsonRpc20RequestSerializer(params, RpcId(std::string("u-1"))),
            R"({"id":"u-1","jsonrpc":"2.0","method":"invoke","params":{"input":{"STRUCTURE":{"x":{}}},)"
            R"("operationId":"o","serviceId":"s"}})");
}

// A context that is no object yields an empty application context and no security context, and the
// encoder then leaves "securityCtx" out.
TEST(ExecutionContext, DecodeAndEncode) {
  JsonRpcDecoder d;
  auto none = d.DeSerializeExecutionContext(JsonValue());
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->GetSecurityContext());
  EXPECT_TRUE((*none)->GetApplicationContext()->GetAllProperties().empty());
  EXPECT_EQ(ExecutionContextJson(**none), R"({"appCtx":{}})");

  auto ec = d.DeSerializeExecutionContext(Parse(
      R"({"appCtx": {"opId": "o1", "n": 5, "z": null}, "securityCtx": {"schemeId": "s", "k": 7, "m": {"a": [1, "b"]}}})"));
  ASSERT_TRUE(ec) << ec.error().Text();
  const auto& app = (*ec)->GetApplicationContext()->GetAllProperties();
  EXPECT_EQ(app.at("opId"), "o1");
  // The number 5 is not converted to text: its key stays with no value, just like the null one,
  // and both are written as null further down.
  EXPECT_FALSE(app.at("n"));
  EXPECT_FALSE(app.at("z"));
  auto& sc = *(*ec)->GetSecurityContext();
  EXPECT_EQ(sc.StringProperty("schemeId"), "s");
  // any_cast demands the exact stored type, so integers in the security context must be kept as
  // std::int64_t; asking for int would throw.
  EXPECT_EQ(std::any_cast<std::int64_t>(*sc.Property("k")), 7);
  EXPECT_EQ(ExecutionContextJson(**ec).substr(0, 15), R"({"securityCtx":)");
  EXPECT_NE(ExecutionContextJson(**ec).find(R"("appCtx":{"n":null,"opId":"o1","z":null}})"), std::string::npos);

  // An object that lacks "securityCtx" gets an empty security context, unlike a context that is no
  // object. An explicit null is accepted for "appCtx" but refused for "securityCtx", as the last
  // checks show.
  auto noSec = d.DeSerializeExecutionContext(Parse(R"({"appCtx": null})"));
  ASSERT_TRUE(noSec);
  ASSERT_TRUE((*noSec)->GetSecurityContext());
  EXPECT_TRUE((*noSec)->GetSecurityContext()->GetAllProperties().empty());

  EXPECT_FALSE(d.DeSerializeExecutionContext(Parse(R"({"appCtx": 5})")));
  EXPECT_FALSE(d.DeSerializeExecutionContext(Parse(R"({"securityCtx": null})")));
  EXPECT_FALSE(d.DeSerializeExecutionContext(Parse(R"({"securityCtx": "x"})")));
}

TEST(MethodResults, TypedDecoder) {
  JsonRpcDecoder d;
  auto r = d.DeserializeMethodResult(Parse(R"({"error": {"ERROR": {"com.tarvik.quarn.std.errors.not_found": {}}}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error->Name(), "com.tarvik.quarn.std.errors.not_found");
  // An error may also arrive as a structure: its error_type "TIMED_OUT" selects the standard error
  // whose name ends in timed_out. A plain 5 is neither form and fails the whole result.
  r = d.DeserializeMethodResult(Parse(R"({"error": {"STRUCTURE": {"": {"error_type": "TIMED_OUT"}}}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error->Name(), "com.tarvik.quarn.std.errors.timed_out");
  r = d.DeserializeMethodResult(Parse(R"({"output": {"SECRET": "x"}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output->Type(), DataType::SECRET);
  EXPECT_FALSE(d.DeserializeMethodResult(Parse(R"({"error": 5})")));
}

// Compares the single-pass reader with parsing the body first and decoding the result afterwards.
// The two must agree on ids, on repeated names and on which results are kept as raw JSON.
TEST(ResponseBody, OnePassAgreesWithTwoPasses) {
  const char* bodies[] = {
      R"({"jsonrpc":"2.0","id":7,"result":{"output":{"STRUCTURE":{"s":{"a":[1,{"OPTIONAL":null}],"b":{"SECRET":"p"}}}}}})",
      R"({"result":{"error":{"ERROR":{"com.e":{"messages":[]}}}},"id":"x","jsonrpc":"2.0"})",
      R"({"result":{"error":{"STRUCTURE":{"":{"error_type":"NOT_FOUND"}}}},"jsonrpc":"2.0"})",
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"x":[1,2],"output":5}})",
      R"({"jsonrpc":"2.0","id":1,"result":null})",
      R"({"jsonrpc":"2.0","id":1,"result":[1]})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})",
      // Repeated names: the later member applies, also over one that would fail.
      R"({"jsonrpc":"2.0","result":{"output":{"BINARY":"*"},"output":[1]}})",
      R"({"jsonrpc":"2.0","result":{"output":1},"result":5})",
      R"({"jsonrpc":"2.0","result":{"error":{"SECRET":1},"output":{"OPTIONAL":{"BINARY":"AAE="}}}})",
  };
  for (const char* body : bodies) {
    auto one = DecodeResponseBody(body);
    auto two = DeSerializeResponse(body);
    ASSERT_TRUE(one) << body;
    ASSERT_TRUE(two) << body;
    ASSERT_FALSE(one->resultError) << body;
    EXPECT_EQ(one->id, two->id) << body;
    EXPECT_EQ(one->error.has_value(), two->error.has_value()) << body;
    // Error responses have no result to compare, and the std::get below would dereference an empty
    // optional.
    if (!two->result) continue;
    const JsonValue& raw = std::get<JsonValue>(*two->result);
    auto mr = JsonRpcDecoder().DeserializeMethodResult(raw);
    // The explicit copy feeds the consuming overload, so raw stays whole for the comparison
    // further down.
    auto consumed = JsonRpcDecoder().DeserializeMethodResult(JsonValue(raw));
    EXPECT_EQ(mr.has_value(), consumed.has_value()) << body;
    if (mr && consumed) {
      EXPECT_EQ(*dispatcher(*mr, false), *dispatcher(*consumed, false)) << body;
    }
    // A result such as {} has neither "output" nor "error", so the tree decoder must fail on it
    // and the single pass must keep it as rawResult. A result of 5 or [1] goes the same way
    // because it is no object.
    if (mr && raw.IsObject()) {
      ASSERT_TRUE(one->result) << body;
      EXPECT_EQ(*dispatcher(*one->result, false), *dispatcher(*mr, false)) << body;
    } else {
      ASSERT_TRUE(one->rawResult) << body;
      EXPECT_EQ(ToJsonText(*one->rawResult), ToJsonText(raw)) << body;
    }
  }
}

TEST(MethodResults, ProviderChainResults) {
  auto mr = ToMethodResult(ResultValue{nullptr, NewErrorValue("e")});
  ASSERT_FALSE(mr->IsSuccess());
  // Taking the outcome consumes it, so success has to be queried before this call.
  ResultValue back = FromMonoResult(*mr);
  EXPECT_EQ(*dispatcher(back, false), R"({"error":{"ERROR":{"e":{}}}})");
  auto ok = core::NewMethodResult(NewIntegerValue(3), nullptr);
  EXPECT_EQ(*dispatcher(FromMonoResult(*ok), false), R"({"output":3})");
}

// The body null ends in kInvalidParams, not in a parse error: it is treated as an empty object and
// then fails the version check. The bodies 5 and [1] are JSON too but count as parse errors.
TEST(ResponseBody, Failures) {
  struct Case {
    const char* body;
    std::int64_t code;
  } cases[] = {
      {"nope", kParseError},
      {"[1]", kParseError},
      {"5", kParseError},
      {"null", kInvalidParams},
      {R"({"jsonrpc":"1.0","result":1})", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1.5,"result":1})", kInvalidParams},
      {R"({"jsonrpc":"2.0","error":3})", kInvalidParams},
      {R"({"jsonrpc":"2.0"})", kInvalidParams},
  };
  for (const auto& c : cases) {
    auto r = DecodeResponseBody(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
  }
  // A result that cannot be decoded does not fail the call: the response is returned with
  // resultError set, so the caller can tell a broken payload from a broken envelope.
  auto bad = DecodeResponseBody(R"({"jsonrpc":"2.0","result":{"output":{"BINARY":"*"}}})");
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->resultError);
  EXPECT_EQ(bad->resultError->Text(), "illegal base64 data at input byte 0");
  // Here the later of two outputs is the bad one, so the valid [1] before it does not rescue the
  // result.
  auto first = DecodeResponseBody(R"({"jsonrpc":"2.0","result":{"output":[1],"output":{"BINARY":"*"},"error":{}}})");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->resultError);
  // The 5 decodes as an integer, which is no error value, so the failure has a general message and
  // no position.
  auto badErr = DecodeResponseBody(R"({"jsonrpc":"2.0","result":{"error":5}})");
  ASSERT_TRUE(badErr);
  ASSERT_TRUE(badErr->resultError);
  EXPECT_EQ(badErr->resultError->Text(), "error de-serializing method result");
}

}  // namespace
}  // namespace quarn::protocol::server::rpc::msg

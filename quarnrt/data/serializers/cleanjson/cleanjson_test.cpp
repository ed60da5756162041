/*
 * Pins the clean JSON encoder, decoder and stream frames to exact texts, kinds and error ids. The
 * encode tests build values by hand and compare the whole text, so key order, escapes and number
 * forms are all fixed by them. The decode tests go the other way, from text both directly and
 * through a parsed tree, and often encode the result again to compare it in one string. Further
 * tests hold the room reserved for texts and lists, and the nesting limits.
 */
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"

#include <gtest/gtest.h>

#include <cmath>

#include "quarnrt/data/nesting.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/l10n/error.h"

namespace quarn::data::serializers::cleanjson {
namespace {

// Null keys and values are stored as given, which lets the map test build entries that must fail.
DataValuePtr MapEntry(DataValuePtr key, DataValuePtr value) {
  auto e = NewStructValue(std::string(kMapEntry));
  e->SetField("key", std::move(key));
  e->SetField("value", std::move(value));
  return e;
}

// Folds a failure into the returned text, so a comparison shows the error's words instead of
// dereferencing an empty result.
std::string Enc(const DataValuePtr& v) {
  auto r = DataValueToJsonEncoder().Encode(v);
  return r ? *r : "ERR:" + r.error().Text();
}

// Gives an empty id for an error that carries no l10n message, so a test on the id fails plainly
// rather than reading through null.
std::string MessageId(const zelc::Error& e) {
  const l10n::Error* m = l10n::Error::FromError(e);
  return m ? m->ID() : "";
}

TEST(CleanEncode, Structures) {
  auto s = NewStructValue("spec");
  s->SetField("c", NewStringValue("x<y"));
  // An unset optional field is left out of a plain structure and of an error, but the same fields
  // under kMapStruct give "b":null, since a map's key must survive without a value.
  s->SetField("b", NewOptionalValue());
  s->SetField("a", NewIntegerValue(1));
  // The fields were set as c, b, a: the text has them sorted by name, whatever the order of
  // setting.
  EXPECT_EQ(Enc(s), R"({"a":1,"c":"x\u003cy"})");
  EXPECT_EQ(Enc(NewStringValue("x<y")), R"("x<y")");

  auto m = NewStructValue(std::string(kMapStruct), s->Fields());
  EXPECT_EQ(Enc(m), R"({"a":1,"b":null,"c":"x\u003cy"})");
  auto e = NewErrorValue("com.tarvik.quarn.std.errors.not_found", s->Fields());
  EXPECT_EQ(Enc(e), R"({"a":1,"c":"x\u003cy"})");
}

TEST(CleanEncode, ValueTable) {
  auto nested = NewListValue();
  nested->Add(NewOptionalValue(NewBooleanValue(false)));
  nested->Add(NewVoidValue());
  // Base64 with padding: the 16 bits of 0, 1 split into 000000, 000000 and 0001 filled up with 00,
  // which are A, A and E, then one = sign.
  nested->Add(NewBlobValue({0, 1}));
  nested->Add(NewSecretValue("s&p"));
  nested->Add(NewDoubleValue(2.0));
  nested->Add(NewDoubleValue(0.0000001));
  nested->Add(NewDoubleValue(1e21));
  nested->Add(NewDoubleValue(-1.5));
  // The magnitude is 2^53 + 1, which a double cannot hold, so a detour through double would change
  // the last digit.
  nested->Add(NewIntegerValue(-9007199254740993));
  nested->Add(NewListValue());
  nested->Add(NewStructValue("x"));
  EXPECT_EQ(Enc(nested), R"([false,null,"AAE=","s\u0026p",2,1e-7,1e+21,-1.5,-9007199254740993,[],{}])");
  EXPECT_EQ(Enc(NewOptionalValue()), "null");
  // Only a plain string at the top keeps its <. One wrapped in an optional, or a secret, is
  // escaped even at the top.
  EXPECT_EQ(Enc(NewOptionalValue(NewStringValue("<"))), R"("\u003c")");
  EXPECT_EQ(Enc(NewSecretValue("<")), R"("\u003c")");
}

TEST(CleanEncode, Maps) {
  auto l = NewListValue();
  l->MarkAsMap();
  l->Add(MapEntry(NewStringValue("a"), NewIntegerValue(2)));
  // Integer keys are written as strings and sorted with the others as text: "1" (0x31) comes
  // before "<k>" (0x3C) and "a" (0x61).
  l->Add(MapEntry(NewIntegerValue(1), NewBooleanValue(true)));
  l->Add(MapEntry(NewStringValue("<k>"), NewOptionalValue()));
  EXPECT_EQ(Enc(l), R"({"1":true,"\u003ck\u003e":null,"a":2})");
  // For equal keys the entry added last wins, so a goes from 2 to 3 and appears once.
  l->Add(MapEntry(NewStringValue("a"), NewIntegerValue(3)));
  EXPECT_EQ(Enc(l), R"({"1":true,"\u003ck\u003e":null,"a":3})");

  struct Bad {
    DataValuePtr entry;
    const char* why;
  } bad[] = {
      {NewIntegerValue(1), "invalid map entry in ListValue"},
      {MapEntry(NewBooleanValue(true), NewIntegerValue(1)), "invalid type of key field in map dataValue representation"},
      {MapEntry(nullptr, NewIntegerValue(1)), "invalid type of key field in map dataValue representation"},
      {MapEntry(NewStringValue("k"), nullptr), "Error serializing DataValue of type 'nil'"},
  };
  // Each bad entry gets a map of its own, so the failure can come from nothing else. A null key is
  // reported like one of a wrong type, while a null value has its own message.
  for (const auto& b : bad) {
    auto m = NewListValue();
    m->MarkAsMap();
    m->Add(b.entry);
    auto r = DataValueToJsonEncoder().Encode(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(MessageId(r.error()), "quarn.data.serializers.json.marshall.error");
    EXPECT_EQ(r.error().Text(), std::string("Error converting the object to byte stream: '") + b.why + "'");
  }
}

// The text is reserved once from its measured length, not grown by
// doubling: a few bytes spare at most (a comma per container, equal map
// keys), over every kind and escape.
TEST(CleanEncode, TextReservedOnceFromItsLength) {
  auto list = NewListValue();
  for (int i = 0; i < 300; ++i) {
    auto s = NewStructValue("rec");
    // Mixes an escaped name, quotes, a line feed, U+2028, a byte that is not UTF-8 and a valid
    // two-byte character, since each can take a different length in the output than in the value.
    s->SetField("text<" + std::to_string(i) + ">", NewStringValue("a&b \"q\" \n \xe2\x80\xa8 \xff caf\xc3\xa9"));
    s->SetField("n", NewIntegerValue(-1234567 * i));
    s->SetField("d", NewDoubleValue(i * 0.37e-3));
    s->SetField("big", NewDoubleValue(i * 1e19));
    // Lengths 0 to 6 cover every remainder modulo 3, and so every amount of base64 padding.
    s->SetField("blob", NewBlobValue(Bytes(static_cast<std::size_t>(i % 7), 0xAB)));
    s->SetField("absent", NewOptionalValue());
    s->SetField("flags", NewOptionalValue(NewBooleanValue(i % 2 == 0)));
    s->SetField("secret", NewSecretValue("s<p"));
    s->SetField("void", NewVoidValue());
    list->Add(s);
  }
  // Texts longer than the writer's block, escapes on its edges.
  std::string longText;
  // Every 97th piece has 5 bytes instead of 2, so the escapes and the three-byte character fall at
  // shifting offsets.
  for (int i = 0; i < 3000; ++i) longText += i % 97 ? "ab" : "<\xe2\x82\xac\x01";
  list->Add(NewStringValue(longText));
  // Each & becomes six bytes: 6 * 1365 = 8190, and the two quotes make it 8192.
  list->Add(NewStringValue(std::string(1365, '&')));
  auto map = NewListValue();
  map->MarkAsMap();
  map->Add(MapEntry(NewIntegerValue(-42), NewStringValue("x")));
  map->Add(MapEntry(NewStringValue("<k>"), list));
  auto r = DataValueToJsonEncoder().Encode(map);
  ASSERT_TRUE(r);
  EXPECT_GE(r->capacity(), r->size());
  // One spare comma for each of the 302 containers (300 records, the list and the map) stays
  // within 310.
  EXPECT_LE(r->capacity(), r->size() + 310);
  // The leading bracket must still be there afterwards: AppendClean adds to the string and does
  // not clear it.
  std::string appended = "[";
  ASSERT_TRUE(AppendClean(appended, *map));
  EXPECT_EQ(appended, "[" + *r);
  // The name absent would sort before big, so this start also shows that the unset field was
  // dropped.
  EXPECT_EQ(r->substr(0, 53), R"({"-42":"x","\u003ck\u003e":[{"big":0,"blob":"","d":0,)");
  std::string tail = ",";
  AppendString(tail, longText, true);
  tail += ",";
  AppendString(tail, std::string(1365, '&'), true);
  tail += "]}";
  EXPECT_EQ(r->substr(r->size() - tail.size()), tail);
  // A text within one block is taken whole, unmeasured.
  auto small = NewStructValue("s");
  small->SetField("text", NewStringValue(std::string(100, '<')));
  auto t = DataValueToJsonEncoder().Encode(small);
  ASSERT_TRUE(t);
  // 100 escapes of six bytes are 600, and {"text":""} adds 11.
  EXPECT_EQ(t->size(), 611u);
  EXPECT_EQ(t->capacity(), t->size());
}

TEST(CleanEncode, Failures) {
  auto r = DataValueToJsonEncoder().Encode(DataValuePtr());
  ASSERT_FALSE(r);
  EXPECT_EQ(MessageId(r.error()), "quarn.data.serializers.rest.datavalue.error");
  EXPECT_EQ(r.error().Text(), "Error serializing DataValue of type 'nil'");

  auto s = NewStructValue("s");
  // A null pointer is not an unset optional: it fails the encoding instead of being left out.
  s->SetField("f", nullptr);
  r = DataValueToJsonEncoder().Encode(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(MessageId(r.error()), "quarn.data.serializers.json.marshall.error");

  auto l = NewListValue();
  l->Add(NewDoubleValue(std::nan("")));
  r = DataValueToJsonEncoder().Encode(l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Error converting the object to byte stream: 'json: unsupported value: NaN'");
}

TEST(CleanEncode, DeepValuesAreBounded) {
  DataValuePtr v = NewIntegerValue(1);
  // Wraps the integer in exactly kMaxNesting lists, the deepest value that still encodes; the one
  // list added below goes over the limit.
  for (int i = 0; i < kMaxNesting; ++i) {
    auto l = NewListValue();
    l->Add(v);
    v = l;
  }
  EXPECT_TRUE(DataValueToJsonEncoder().Encode(v));
  auto l = NewListValue();
  l->Add(v);
  auto r = DataValueToJsonEncoder().Encode(l);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("nested deeper than 512"), std::string::npos);
}

TEST(CleanDecode, DeepestDocumentDecodes) {
  // The reader refuses a container only once its depth exceeds kMaxJsonDepth, so this is the
  // deepest text it takes. The writer and both decoding paths must manage the same depth.
  std::string deep(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']');
  auto tree = ParseJson(deep);
  ASSERT_TRUE(tree);
  EXPECT_EQ(ToJsonText(*tree), deep);
  EXPECT_TRUE(JsonToDataValueDecoder().Decode(*tree));
  EXPECT_TRUE(JsonToDataValueDecoder().DecodeText(deep));
}

TEST(CleanDecode, ValueTable) {
  JsonToDataValueDecoder d;
  auto v = d.DecodeText(R"({"n": null, "i": -5, "big": 9223372036854775808, "d": 2.5, "two": 2.0,
                            "s": "x<y", "t": true, "o": {"k": []}, "a": [1, "a", {}]})");
  ASSERT_TRUE(v) << v.error().Text();
  // The casts that follow rely on this check and on each field having the kind its JSON form calls
  // for.
  ASSERT_EQ((*v)->Type(), DataType::STRUCTURE);
  const auto& s = static_cast<const StructValue&>(**v);
  EXPECT_EQ(s.Name(), "");
  EXPECT_EQ(s.FieldNames(), (std::vector<std::string>{"a", "big", "d", "i", "n", "o", "s", "t", "two"}));
  EXPECT_FALSE(static_cast<const OptionalValue*>(s.FindField("n"))->IsSet());
  EXPECT_EQ(static_cast<const IntegerValue*>(s.FindField("i"))->Value(), -5);
  // The number is 2^63, one above the largest int64, so it becomes a DOUBLE; that power of two is
  // exact as a double.
  EXPECT_EQ(static_cast<const DoubleValue*>(s.FindField("big"))->Value(), 9223372036854775808.0);
  // The fraction in the text makes it a DOUBLE although its value is whole; only encoding it again
  // would lose that.
  EXPECT_EQ(static_cast<const DoubleValue*>(s.FindField("two"))->Value(), 2.0);
  EXPECT_EQ(static_cast<const StringValue*>(s.FindField("s"))->Value(), "x<y");
  EXPECT_TRUE(static_cast<const BooleanValue*>(s.FindField("t"))->Value());
  const auto* a = static_cast<const ListValue*>(s.FindField("a"));
  ASSERT_EQ(a->List().size(), 3u);
  EXPECT_EQ(a->List()[2]->Type(), DataType::STRUCTURE);

  // The tree path gives the same value as the text path.
  auto tree = ParseJson(R"({"a": [1, "a", {}], "n": null})");
  auto fromTree = d.Decode(*tree);
  ASSERT_TRUE(fromTree);
  // The null decoded to an unset optional in an unnamed structure, so encoding drops n.
  EXPECT_EQ(*DataValueToJsonEncoder().Encode(*fromTree), R"({"a":[1,"a",{}]})");
}

TEST(CleanDecode, NumbersBeyondDoubleFail) {
  JsonToDataValueDecoder d;
  // The reader lets these pass: 1e400 has 1 digit and exponent 400, far below the 4900 at which it
  // checks the range itself. The failure is therefore the decoder's own and has its id, not a
  // syntax error.
  for (const char* text : {"1e400", "[1, -1e999]", R"({"a": {"b": 123e1000}})"}) {
    auto r = d.DecodeText(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(MessageId(r.error()), "quarn.data.invalid.json.number");
  }
  // A later member of the same name replaces a failing one (found by fuzzing).
  auto dup = d.DecodeText(R"({"a": 2e3602, "b": {"c": [1e999], "c": 1}, "a": [1]})");
  ASSERT_TRUE(dup) << dup.error().Text();
  EXPECT_EQ(*DataValueToJsonEncoder().Encode(*dup), R"({"a":[1],"b":{"c":1}})");
  // Here the failing member comes last and replaces the good one, so the failure stands.
  auto stays = d.DecodeText(R"({"a": [1], "b": {"c": 1, "c": [1e999]}})");
  ASSERT_FALSE(stays);
  EXPECT_EQ(MessageId(stays.error()), "quarn.data.invalid.json.number");
  // Too small for a double is no failure: the value becomes zero.
  auto tiny = d.DecodeText("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(static_cast<const DoubleValue&>(**tiny).Value(), 0.0);
}

// Each list is made at its end with room for exactly its items, what a
// failing member had open is dropped without disturbing the members and
// containers around it, and every member keeps its own name.
TEST(CleanDecode, ContainersMadeWholeAtTheirEnd) {
  struct Case {
    const char* text;
    const char* encoded;  // nullptr: the decoding fails
  } cases[] = {
      {R"([[],[1],[1,2],[1,2,3],[1,2,3,4,5],{"a":[[1],[]],"b":{}}])",
       R"([[],[1],[1,2],[1,2,3],[1,2,3,4,5],{"a":[[1],[]],"b":{}}])"},
      {R"({"a":[[1,{"x":[1e999]}],2],"b":[1,2,3],"a":[4]})", R"({"a":[4],"b":[1,2,3]})"},
      {R"({"a":[1,{"x":[1e999],"y":[5,6]},7],"b":[8],"a":{"c":[9]}})", R"({"a":{"c":[9]},"b":[8]})"},
      {R"([{"k":[1,[2,1e999,3],4],"z":1},{"k":[5]}])", nullptr},
      {R"([{"k":[1,[2,1e999,3],4],"k":[0]},{"k":[5]}])", R"([{"k":[0]},{"k":[5]}])"},
      // Names taken where they lie in the text beside unescaped ones, which
      // the strings after them overwrite in the reader.
      {R"({"a\u0062":1,"c":{"\u0064":[2],"e":"\u0078y"},"f\n":"x","ab":[1e999],"ab":4})",
       R"({"ab":4,"c":{"d":[2],"e":"xy"},"f\n":"x"})"},
      // Names past a string's own room (16 bytes), out of order: each kept
      // at its length.
      {R"({"errorerrerro8or_type":"NOT_D","mess/arerror_type":"NOT_D","mespe":"NOT_D","me>ssager":[]})",
       R"({"errorerrerro8or_type":"NOT_D","me\u003essager":[],"mespe":"NOT_D","mess/arerror_type":"NOT_D"})"},
  };
  JsonToDataValueDecoder d;
  for (const auto& c : cases) {
    // Parsing must succeed even for the cases that fail, because a number's range is judged only
    // in decoding.
    auto tree = ParseJson(c.text);
    ASSERT_TRUE(tree) << c.text;
    for (bool fromText : {true, false}) {
      auto v = fromText ? d.DecodeText(c.text) : d.Decode(*tree);
      // The fourth case fails as nothing replaces the k holding 1e999. In the fifth a second k,
      // [0], takes its place, and the list decodes.
      if (c.encoded == nullptr) {
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(MessageId(v.error()), "quarn.data.invalid.json.number");
        continue;
      }
      ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
      EXPECT_EQ(Enc(*v), c.encoded) << c.text;
      // Every list in the value holds a block of exactly its size.
      std::vector<const DataValue*> open = {v->get()};
      // Walks the value with a stack of borrowed pointers, which stay valid because v owns the
      // whole value until the loop ends.
      while (!open.empty()) {
        const DataValue* x = open.back();
        open.pop_back();
        if (x->Type() == DataType::LIST) {
          const auto& items = static_cast<const ListValue*>(x)->List();
          EXPECT_EQ(items.capacity(), items.size()) << c.text;
          for (const auto& i : items) open.push_back(i.get());
        } else if (x->Type() == DataType::STRUCTURE) {
          for (const auto& [name, field] : static_cast<const StructValue*>(x)->Fields()) open.push_back(field.get());
        }
      }
    }
  }
}

TEST(CleanRoundTrip, KindsThatComeBack) {
  struct Case {
    DataValuePtr in;
    const char* text;
    DataType back;
  } cases[] = {
      {NewDoubleValue(2.0), "2", DataType::INTEGER},
      {NewDoubleValue(0.0000001), "1e-7", DataType::DOUBLE},
      {NewBlobValue({1, 2, 3}), R"("AQID")", DataType::STRING},
      {NewSecretValue("pw"), R"("pw")", DataType::STRING},
      {NewErrorValue("e", {{"x", NewIntegerValue(1)}}), R"({"x":1})", DataType::STRUCTURE},
      {NewVoidValue(), "null", DataType::OPTIONAL},
  };
  for (const auto& c : cases) {
    auto text = DataValueToJsonEncoder().Encode(c.in);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = JsonToDataValueDecoder().DecodeText(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->Type(), c.back) << c.text;
    // The kind may change but the text may not: 2.0 gives "2", comes back as an INTEGER and gives
    // "2" again.
    EXPECT_EQ(*DataValueToJsonEncoder().Encode(*back), c.text);
  }
}

TEST(CleanDecode, MethodResults) {
  JsonToDataValueDecoder d;
  auto r = d.DeserializeMethodResult(*ParseJson(R"({"error": {"error_type": "NOT_FOUND", "messages": []}})"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->IsSuccess());
  // The name is derived from error_type, NOT_FOUND giving not_found under the standard prefix, and
  // error_type itself stays among the fields.
  EXPECT_EQ(r->error->Name(), "com.tarvik.quarn.std.errors.not_found");
  EXPECT_EQ(r->error->FieldNames(), (std::vector<std::string>{"error_type", "messages"}));
  auto ok = d.DeserializeMethodResult(*ParseJson(R"({"output": [1]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->output->Type(), DataType::LIST);
  auto bad = d.DeserializeMethodResult(*ParseJson(R"({"result": 1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error de-serializing method result");
  // An error that is not an object is refused with the same text as an object with neither output
  // nor error.
  auto badErr = d.DeserializeMethodResult(*ParseJson(R"({"error": [1]})"));
  ASSERT_FALSE(badErr);
  EXPECT_EQ(badErr.error().Text(), "error de-serializing method result");
}

TEST(CleanStream, Frames) {
  CleanJsonStreamEncoder enc;
  auto out = NewStructValue("s", {{"v", NewStringValue("<&>")}, {"o", NewOptionalValue()}});
  // The pair holds the output first and the error second, with null for the one that is not there.
  auto f = enc.EncodeMonoResult(RpcId(std::int64_t{7}), {out, nullptr});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, R"({"id":7,"jsonrpc":"2.0","result":{"output":{"v":"\u003c\u0026\u003e"}}})");
  f = enc.EncodeMonoResult(RpcId(std::string("a")), {nullptr, NewErrorValue("e", {{"messages", NewListValue()}})});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, R"({"id":"a","jsonrpc":"2.0","result":{"error":{"messages":[]}}})");
  // With neither output nor error the encoder fails; an empty result is written only by
  // EncodeTerminalFrame.
  f = enc.EncodeMonoResult(RpcId(std::string("x")), {nullptr, nullptr});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "failed to get output serializer: Error serializing DataValue of type 'nil'");
  // A top-level string output is escaped in a frame.
  f = enc.EncodeMonoResult(RpcId(), {NewStringValue("<"), nullptr});
  ASSERT_TRUE(f);
  // A default RpcId is written as null, and the id member is not left out.
  EXPECT_EQ(*f, R"({"id":null,"jsonrpc":"2.0","result":{"output":"\u003c"}})");
  EXPECT_EQ(*enc.EncodeTerminalFrame(RpcId(std::int64_t{7})), R"({"id":7,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace quarn::data::serializers::cleanjson

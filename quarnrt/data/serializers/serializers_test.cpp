/*
 * Checks the JSON reader and writer, the JsonValue tree, number and base64 conversion, and the
 * decoding of method results. The first tests compare parsed trees and written text with exact
 * expectations, and the size functions are held against what the append functions really produce.
 * The ReadJson tests at the end run the same text through ReadJson and ReadJsonReference with a
 * Recorder on each side, and ExpectSameAsReference compares events, outcome and error text. Random
 * inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_value.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/data/serializers/method_result.h"

namespace quarn::data::serializers {
namespace {

// Numbers stay as text in the tree, so values outside int64 or double survive and spelling is
// kept: 1.50 does not become 1.5, nor 1E3 become 1000.
TEST(ParseJson, KeepsNumbersAsWritten) {
  auto v = ParseJson(R"({"big": 123456789012345678901234567890, "u": 18446744073709551615,
                         "f": 1.50, "e": 1E3, "n": -42, "huge": 1e400})");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Find("big")->Text(), "123456789012345678901234567890");
  EXPECT_EQ(v->Find("u")->Text(), "18446744073709551615");
  EXPECT_EQ(v->Find("f")->Text(), "1.50");
  EXPECT_EQ(v->Find("e")->Text(), "1E3");
  EXPECT_EQ(v->Find("n")->Text(), "-42");
  EXPECT_EQ(v->Find("huge")->Text(), "1e400");
}

// The order is by byte value, which puts "A" (0x41) before "a" (0x61). The second "b" replaces the
// first, so 3 remains and the name appears once.
TEST(ParseJson, MembersSortedAndLaterDuplicateWins) {
  auto v = ParseJson(R"({"b": 1, "a": 2, "b": 3, "A": [true, null, "x"]})");
  ASSERT_TRUE(v);
  std::vector<std::string> names;
  for (const auto& m : v->Members()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(v->Find("b")->Text(), "3");
  EXPECT_EQ(ToJsonText(*v), R"({"A":[true,null,"x"],"a":2,"b":3})");
}

TEST(ParseJson, TrailingTextIgnoredSyntaxErrorsReported) {
  // ParseJson stops after the first complete value, so what follows is no error; text that breaks
  // off or goes wrong inside that value is one.
  auto v = ParseJson(R"({"a":1} garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("a")->Text(), "1");
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "[1,]", "\"abc"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("parse error"), std::string::npos) << r.error().Text();
  }
}

// Depth counts open containers: kMaxJsonDepth of them pass and one more fails. The expected
// message spells out 10000, so a change of the limit has to change this text too.
TEST(ParseJson, NestingBound) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok));
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Data value nested deeper than 10000 levels");
  // Far deeper input fails the same way, without recursion.
  EXPECT_FALSE(ParseJson(std::string(1000000, '[')));
}

// A value holds only its kind's member: copies, moves and assignments
// between every pair of kinds keep each side whole, also when the source
// lies inside the target; other kinds read as empty.
TEST(JsonValue, EveryKindCopiesMovesAndAssigns) {
  auto obj = JsonValue::MakeObject();
  obj.Set("b", JsonValue::String(std::string(40, 'x')));
  obj.Set("a", JsonValue::MakeArray({JsonValue::Integer(1), JsonValue()}));
  const std::vector<JsonValue> kinds = {JsonValue(),
                                        JsonValue::Bool(true),
                                        JsonValue::Number("12345678901234567890123"),
                                        JsonValue::String("a string longer than the inline buffer"),
                                        JsonValue::MakeArray({JsonValue::String("x"), obj}),
                                        obj};
  // Six kinds against six give 36 pairs, equal kinds included. Each pair goes through copy
  // construction, copy assignment, move assignment and move construction, and the value has to
  // come out equal to b each time.
  for (const auto& a : kinds) {
    for (const auto& b : kinds) {
      JsonValue t = a;
      t = b;
      EXPECT_EQ(t, b);
      JsonValue m = a;
      JsonValue from = b;
      m = std::move(from);
      EXPECT_EQ(m, b);
      JsonValue c(std::move(m));
      EXPECT_EQ(c, b);
    }
    if (!a.IsString() && !a.IsNumber()) {
      EXPECT_EQ(a.Text(), "");
    }
    if (!a.IsArray()) {
      EXPECT_TRUE(a.Items().empty());
    }
    if (!a.IsObject()) {
      EXPECT_TRUE(a.Members().empty());
      EXPECT_EQ(a.Find("a"), nullptr);
    }
  }
  JsonValue nested = JsonValue::MakeArray({obj});
  // The source is an element of the array that the target owns. An assignment that released the
  // old array first would read freed memory, so the element has to be taken out before the array
  // goes.
  nested = std::move(nested.Items()[0]);
  EXPECT_EQ(nested, obj);
  nested = std::move(*nested.Find("a"));
  EXPECT_EQ(nested, JsonValue::MakeArray({JsonValue::Integer(1), JsonValue()}));
  JsonValue self = obj;
  // Self-assignment through a reference: clearing the target before copying would lose the value.
  const JsonValue& alias = self;
  self = alias;
  EXPECT_EQ(self, obj);
  // Changing a value as another kind makes it that kind.
  JsonValue v;
  // The mutable accessors convert in place and drop the old content: Items() makes the null value
  // an array, MutableText() makes that a string, and Set() makes the string an object.
  v.Items().push_back(JsonValue::Bool(false));
  EXPECT_EQ(v, JsonValue::MakeArray({JsonValue::Bool(false)}));
  v.MutableText() = "t";
  EXPECT_EQ(v, JsonValue::String("t"));
  v.Set("k", JsonValue());
  EXPECT_TRUE(v.IsObject());
  // A member that holds null is still found; a null pointer from Find means that there is no such
  // member.
  EXPECT_NE(v.Find("k"), nullptr);
}

// Freeing a tree as deep as the reader allows needs no stack per level: it
// ends on a thread with half a megabyte of stack (the recursive form took
// some 300 bytes a level here, 3 MB at the limit).
TEST(JsonValue, DeepestTreesEndOnASmallStack) {
  std::string text;
  // The innermost part "[1,{"a":[]}]" nests three deep, so the whole comes to exactly
  // kMaxJsonDepth. Arrays stand at even levels and objects at odd ones, and the closing loop runs
  // backwards to match them.
  const int outer = kMaxJsonDepth - 3;  // and three levels in the innermost array
  for (int i = 0; i < outer; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += "[1,{\"a\":[]}]";
  for (int i = outer - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  auto tree = ParseJson(text);
  ASSERT_TRUE(tree) << tree.error().Text();
  // Carries the tree through the void* argument of the thread. It lives on this stack, so the join
  // below must come before the test returns.
  struct Job {
    JsonValue tree;
  } job{std::move(*tree)};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  // Moving the tree into a local makes its destructor run when this function
                  // returns, and so on the small stack rather than on the test's own thread.
                  JsonValue gone = std::move(static_cast<Job*>(arg)->tree);
                  return nullptr;
                },
                &job),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  // An empty tree here shows that the content really moved to the thread and was freed there.
  EXPECT_TRUE(job.tree.Items().empty());
}

// A parsed tree's container blocks come from an arena of the parse: parts
// of it outlive the rest, are changed and freed on another thread, and two
// large trees alive at once (more chunks than the pool keeps, blocks too
// large for a chunk) stay intact. Under ASan a block used after its arena
// gave it back fails here.
TEST(JsonValue, ParsedTreesOwnTheirBlocks) {
  std::string text = "[";
  const int n = 4000;
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    text += R"({"STRUCTURE":{"com.example.record":{"id":)" + std::to_string(i) + R"(,"name":"record )" +
            std::to_string(i) + R"(","tags":["a","b",{"OPTIONAL":null}]}}})";
  }
  text += "]";
  auto first = ParseJson(text);
  auto second = ParseJson(text);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->Items().size(), static_cast<std::size_t>(n));

  // A record kept past its tree, then grown and shrunk.
  JsonValue kept = std::move(first->Items()[n / 2]);
  *first = JsonValue();
  // The tree that held this record has been overwritten by now, so reading kept shows whether its
  // blocks outlived the rest. The second tree supplies the expected text.
  const std::string keptText = ToJsonText(kept);
  EXPECT_EQ(keptText, ToJsonText(second->Items()[n / 2]));
  JsonValue* tags = kept.Find("STRUCTURE")->Find("com.example.record")->Find("tags");
  ASSERT_NE(tags, nullptr);
  // The list starts with three entries, so growing it by 100 and cutting it back to 3 must restore
  // the same text.
  for (int i = 0; i < 100; ++i) tags->Items().push_back(JsonValue::Integer(i));
  tags->Items().resize(3);
  EXPECT_EQ(ToJsonText(kept), keptText);

  // The other tree ends on another thread while this one parses anew.
  std::thread other([tree = std::move(*second)]() mutable { tree = JsonValue(); });
  auto third = ParseJson(text);
  other.join();
  ASSERT_TRUE(third);
  EXPECT_EQ(ToJsonText(third->Items()[n / 2]), keptText);
  // The round trip can be compared byte for byte because the source has no spaces and its member
  // names are already in sorted order.
  EXPECT_EQ(ToJsonText(*third), text);
}

// The int64 limits are read exactly, and one past the maximum is refused instead of wrapping. For
// doubles the two ends differ: 1e-400 underflows to 0.0 and is accepted, while 1e400 overflows and
// is refused.
TEST(Numbers, Int64AndFloat64) {
  EXPECT_EQ(ParseInt64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ParseInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(ParseInt64("9223372036854775808"));
  EXPECT_FALSE(ParseInt64("1.0"));
  EXPECT_FALSE(ParseInt64(""));
  EXPECT_EQ(ParseFloat64("1e3"), 1000.0);
  EXPECT_EQ(ParseFloat64("1e-400"), 0.0);
  EXPECT_FALSE(ParseFloat64("1e400"));
  EXPECT_FALSE(ParseFloat64("-1e400"));
  EXPECT_EQ(ParseFloat64("0.1"), 0.1);
}

TEST(Numbers, Float64ReadsAsFromChars) {
  // Short decimals take a faster way than from_chars: every text, short or
  // not, must read as the same double, bit for bit, and forms that are not
  // JSON's must be left to from_chars.
  std::vector<std::string> texts = {"0.0",     "-0.0",   "1.5",    "00.5",      "5.",     ".5",     "-.5",
                                    "1.e5",    "1e",     "1e+",    "-",         "1.5e-22", "1e22",   "1e23",
                                    "9007199254740993.0", "123456789012345.6", "0.000000000000000000001",
                                    "1.7976931348623157e308", "4.9e-324", "1e-400", "1x", " 1", "+1"};
  // A xorshift generator: next(n) gives 0 to n - 1. The seed must not be zero, since shifts and
  // xors would keep it at zero for good.
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&seed](std::uint64_t n) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed % n;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string t = next(2) ? "" : "-";
    // One to 12 integer digits and 0 to 13 fraction digits, leading zeros allowed. About a third
    // of the texts also get an exponent from -30 to 30.
    const std::uint64_t intDigits = 1 + next(12), fracDigits = next(14);
    for (std::uint64_t k = 0; k < intDigits; ++k) t += static_cast<char>('0' + next(10));
    if (fracDigits > 0) t += '.';
    for (std::uint64_t k = 0; k < fracDigits; ++k) t += static_cast<char>('0' + next(10));
    if (next(3) == 0) t += "e" + std::to_string(static_cast<int>(next(61)) - 30);
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) {
    double want = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), want);
    auto got = ParseFloat64(t);
    // from_chars may stop early and still report success: for "1x" it reads 1 and leaves p at the
    // x. Such a text has to be refused, so the end position counts as well as the error code.
    if (ec == std::errc() && p == t.data() + t.size()) {
      ASSERT_TRUE(got) << t;
      // Compares bits because == takes 0.0 and -0.0 as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want)) << t;
    } else if (ec != std::errc::result_out_of_range) {
      // Out-of-range texts are left unchecked here, since ParseFloat64 accepts underflow and
      // refuses overflow, while from_chars reports both with the same code.
      ASSERT_FALSE(got) << t;
    }
  }
}

TEST(AppendString, Escaping) {
  struct Case {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"plain", true, R"("plain")"},
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f", true, R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"bad\xff\xc3", true, R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {std::string("nul\0x", 5), true, R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The typed form of a whole number keeps ".0", as in "3.0", and writes 1e21 out in full. The clean
// form drops the ".0" and turns to an exponent below 1e-6 and from 1e21 on: 0.000001 stays, 1e-7
// does not.
TEST(Doubles, TypedAndCleanForms) {
  struct Case {
    double v;
    const char* typed;
    const char* clean;
  } cases[] = {
      {3, "3.0", "3"},
      {2.0, "2.0", "2"},
      {0.25, "0.25", "0.25"},
      {0.00001, "0.00001", "0.00001"},
      {0.0000015, "0.0000015", "0.0000015"},
      {0.000001, "0.000001", "0.000001"},
      {0.0000001, "0.0000001", "1e-7"},
      {1.5e-10, "0.00000000015", "1.5e-10"},
      {1e20, "100000000000000000000.0", "100000000000000000000"},
      {1e21, "1000000000000000000000.0", "1e+21"},
      {1.25e300, nullptr, "1.25e+300"},
      {1.2345678901234568e20, "123456789012345680000.0", "123456789012345680000"},
      {123456789012345678901234.0, "123456789012345690000000.0", "1.2345678901234569e+23"},
      {1e300, nullptr, "1e+300"},
      {5e-324, nullptr, "5e-324"},
      {0.5, "0.5", "0.5"},
      {123.456, "123.456", "123.456"},
      {-2.5, "-2.5", "-2.5"},
      {-0.0, "-0.0", "-0"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string t, k;
    ASSERT_TRUE(AppendTypedDouble(t, c.v));
    ASSERT_TRUE(AppendCleanDouble(k, c.v));
    // A null typed text means that only the reading back below checks this form, not its exact
    // spelling.
    if (c.typed) {
      EXPECT_EQ(t, c.typed) << c.v;
    }
    EXPECT_EQ(k, c.clean) << c.v;
    EXPECT_EQ(ParseFloat64(t), c.v) << t;
    EXPECT_EQ(ParseFloat64(k), c.v) << k;
  }
  std::string out;
  EXPECT_FALSE(AppendTypedDouble(out, std::nan("")));
  EXPECT_FALSE(AppendCleanDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(UnsupportedDoubleText(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf");
}

// A writer reserves a document from these sizes: each equals what is
// appended, over escapes, broken UTF-8, integer edges and random doubles.
TEST(WrittenSizes, EqualWhatIsAppended) {
  std::mt19937_64 rng(21);
  const char* pieces[] = {"a", "<", ">", "&", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x80\xa8",
                          "\xe2\x80\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80", "\xe0\x80"};
  for (int i = 0; i < 4000; ++i) {
    std::string in;
    // Pieces are joined at random, so broken sequences end up next to valid ones and to escapes.
    // Every fourth string also gets one random byte at its end.
    for (std::uint64_t k = rng() % (i % 2 ? 12 : 40); k-- > 0;) in += pieces[rng() % std::size(pieces)];
    if (i % 4 == 0) in.push_back(static_cast<char>(rng()));
    for (bool html : {true, false}) {
      std::string out;
      AppendString(out, in, html);
      ASSERT_EQ(StringSize(in, html), out.size()) << out;
      std::string written(6 * in.size() + 2, '\0');
      written.resize(static_cast<std::size_t>(WriteString(written.data(), in, html) - written.data()));
      ASSERT_EQ(written, out);
    }
  }
  std::vector<std::int64_t> ints = {0, 9, 10, -1, -9, -10, 99, 100, std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()};
  // Shifting right by 0 to 62 bits spreads the values over all lengths of digits, for both signs.
  for (int i = 0; i < 64; ++i) ints.push_back(static_cast<std::int64_t>(rng()) >> (i % 63));
  for (std::int64_t n : ints) {
    std::string out;
    AppendInt(out, n);
    ASSERT_EQ(IntSize(n), out.size()) << out;
    // The longest int64 text, -9223372036854775808, takes exactly 20 characters, and no terminator
    // is written.
    char buf[20];
    ASSERT_EQ(std::string_view(buf, static_cast<std::size_t>(WriteInt(buf, n) - buf)), out);
  }
  std::vector<double> doubles = {0.0, -0.0, 1e-6, 1e-7, 9.99e20, 1e21, -1e21, 5e-324, 1e300, 0.1 + 0.2, -123.456};
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns also give NaN, infinities and subnormals. For those that
    // AppendCleanDouble refuses, the expected size is 0.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    doubles.push_back(d);
    doubles.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) / 1024.0);
  }
  for (double d : doubles) {
    std::string out;
    bool finite = AppendCleanDouble(out, d);
    ASSERT_EQ(CleanDoubleSize(d), finite ? out.size() : 0) << out;
  }
}

TEST(Base64, RoundTripAndErrors) {
  // Lengths 0 to 7 cover each remainder by 3, and so each amount of padding. The bytes start at
  // 250 and wrap: the third is 256, stored as 0.
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(250 + i * 3));
    auto back = Base64Decode(Base64Encode(b));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(Base64Encode(Bytes{0, 1}), "AAE=");
  EXPECT_EQ(Base64Encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), (Bytes{'f', 'o', 'o', 'b'}));
  // The offset in the message is part of the contract. An unpadded "AAE" reports the start of its
  // group, "AA=" the end of the text where the second '=' is missing, and "AAE=AAAA" the first
  // byte after the padding.
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"AAE", "illegal base64 data at input byte 0"},
      {"AA*=", "illegal base64 data at input byte 2"},
      {"A===", "illegal base64 data at input byte 1"},
      {"AA=", "illegal base64 data at input byte 3"},
      {"AA=x", "illegal base64 data at input byte 2"},
      {"AAE=AAAA", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.want) << c.in;
  }
}

// A stand-in value decoder: numbers as integers, anything else as a string.
class FakeDecoder final : public MethodResultDeserializer {
 public:
  // Hands itself to the base, which takes its values from GetDataValue below; an error from there
  // can thus surface as the method result's error.
  zelc::Result<ResultValue> DeserializeMethodResult(const JsonValue& o) const override {
    return MethodResultDeserializerBase(*this).DeserializeMethodResult(o);
  }
  zelc::Result<DataValuePtr> GetDataValue(const JsonValue& v) const override {
    if (v.IsNumber()) return DataValuePtr(NewIntegerValue(*ParseInt64(v.Text())));
    if (v.IsObject()) {
      auto s = NewStructValue("");
      // Member results are dereferenced directly, so objects in the test data may hold only
      // numbers, strings, arrays and objects. Arrays decode to an empty list whatever they
      // contain.
      for (const auto& m : v.Members()) {
        auto f = GetDataValue(m.value);
        s->SetField(m.name, *f);
      }
      return DataValuePtr(s);
    }
    if (v.IsArray()) return DataValuePtr(NewListValue());
    if (v.IsString()) return DataValuePtr(NewStringValue(v.Text()));
    return zelc::Fail("bad value");
  }
};

TEST(MethodResultDeserializer, OutputErrorAndFailures) {
  FakeDecoder d;
  auto ok = d.DeserializeMethodResult(*ParseJson(R"({"output": 5})"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->IsSuccess());
  EXPECT_EQ(static_cast<IntegerValue&>(*ok->output).Value(), 5);

  auto err = d.DeserializeMethodResult(*ParseJson(R"({"error": {"error_type": "NOT_FOUND", "messages": []}})"));
  ASSERT_TRUE(err);
  ASSERT_FALSE(err->IsSuccess());
  // The name is derived from error_type, while the decoder above created the structure with an
  // empty name. An unknown type such as NOPE leaves that empty name in place.
  EXPECT_EQ(err->error->Name(), "com.tarvik.quarn.std.errors.not_found");
  EXPECT_EQ(err->error->FieldNames(), (std::vector<std::string>{"error_type", "messages"}));

  auto unknown = d.DeserializeMethodResult(*ParseJson(R"({"error": {"error_type": "NOPE"}})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error->Name(), "");

  // The boolean is refused by GetDataValue, whose own message passes through. The number 3 decodes
  // well but is no structure, so it gets the general message, as do documents with neither an
  // output nor an error.
  for (const char* bad : {R"({"error": 3})", R"({"other": 1})", R"({})", R"({"error": true})"}) {
    auto r = d.DeserializeMethodResult(*ParseJson(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), std::string(bad).find("true") != std::string::npos ? "bad value"
                                                                                       : "error de-serializing method result");
  }
}

// Writes down every event; refuses the one numbered stopAt (from 0).
class Recorder final : public JsonHandler {
 public:
  // The default of -1 matches no event number, so such a recorder never stops the reader.
  explicit Recorder(int stopAt = -1) : stopAt_(stopAt) {}
  bool Null() override { return Note("null"); }
  bool Bool(bool b) override { return Note(b ? "true" : "false"); }
  bool Int(std::int64_t n) override { return Note("int " + std::to_string(n)); }
  bool Uint(std::uint64_t n) override { return Note("uint " + std::to_string(n)); }
  bool Float(std::string_view t) override { return Note("float " + std::string(t)); }
  bool String(std::string&& s) override { return Note("string " + s); }
  bool StartObject() override { return Note("{"); }
  bool Key(std::string&& k) override { return Note("key " + k); }
  bool EndObject() override { return Note("}"); }
  bool StartArray() override { return Note("["); }
  bool EndArray() override { return Note("]"); }

  std::vector<std::string> events;

 private:
  // The event is recorded before the check, so the refused one is the last in the list: with
  // stopAt 2, events ends with three entries. Returning the result of Stop hands the error
  // "stopped" to the reader.
  bool Note(std::string e) {
    events.push_back(std::move(e));
    if (static_cast<int>(events.size()) - 1 == stopAt_) return Stop(zelc::Error("stopped"));
    return true;
  }
  int stopAt_;
};

// The reader and the reference parser agree on the events, on where the
// handler's stop falls, and on the outcome and its text.
void ExpectSameAsReference(std::string_view text, bool everyStop) {
  Recorder fast, ref;
  auto a = ReadJson(text, fast);
  auto b = ReadJsonReference(text, ref);
  // A failed ASSERT leaves only this helper, not the test that called it. Callers with long loops
  // therefore ask HasFatalFailure after each text.
  ASSERT_EQ(a.has_value(), b.has_value()) << text;
  if (!a) {
    ASSERT_EQ(a.error().Text(), b.error().Text()) << text;
  }
  ASSERT_EQ(fast.events, ref.events) << text;
  if (!everyStop) return;
  // Reads the text again once per event, refusing a later one each time. The cost grows with the
  // square of the event count, so long or numerous texts pass everyStop as false.
  for (int k = 0; k < static_cast<int>(ref.events.size()); ++k) {
    Recorder f(k), r(k);
    auto x = ReadJson(text, f);
    auto y = ReadJsonReference(text, r);
    ASSERT_EQ(x.has_value(), y.has_value()) << text << " stop " << k;
    if (!x) {
      ASSERT_EQ(x.error().Text(), y.error().Text()) << text << " stop " << k;
    }
    ASSERT_EQ(f.events, r.events) << text << " stop " << k;
  }
}

TEST(ReadJson, MatchesTheReferenceParser) {
  // Texts with a NUL byte give their length, or they would end at it. The integers sit on both
  // sides of the int64 and uint64 limits, where the reader changes from Int to Uint to Float
  // events, and the byte sequences on both sides of the valid UTF-8 ranges.
  const std::vector<std::string> cases = {
      // Scalars, space and what follows the first value.
      "", " ", "null", " \t\r\nnull \n", "true", "false", "tru", "nul", "truex", "nullnull", "x", "+1",
      "\"a\" tail", "1 2", "{} {", "[] ]", "\xEF\xBB\xBF[1]", "\xEF\xBB[1]", "\xEF", " \xEF\xBB\xBF""1", "\x01",
      std::string("\0", 1), std::string("[1,\0]", 5),
      // Numbers.
      "0", "-0", "01", "[01]", "-", "-x", "1.", "1.x", ".5", "1e", "1e+", "1E+2", "1e-2", "-1.5E-0", "2.50",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "1e400", "1e4932",
      "1e4933", "-1e5000", "1e-5000", "0.0000001e4940", "1" + std::string(5000, '0'), "1e99999999999999999999",
      "[1e5000]", "[1,1e9999,2]",
      // Strings.
      R"("")", R"("plain")", R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u0041\u00e9\u20AC\ud83d\ude00")",
      R"("\u0000x")", R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ude00")", R"("\u12")",
      R"("\u12g4")", R"("\x")", "\"a\tb\"", "\"a\nb\"", "\"a\x1f\"", "\"a\x7f\"", "\"unterminated",
      "\"\\", "\"\xC3\xA9\"", "\"\xC2\x80\"", "\"\xC1\xBF\"", "\"\xC3\"", "\"\xC3x\"", "\"\xE0\xA0\x80\"",
      "\"\xE0\x9F\xBF\"", "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x90\x80\x80\"",
      "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"",
      "\"\x80\"", "\"\xE2\x82\"", "\"" + std::string(40, 'x') + "\\n" + std::string(40, 'y') + "\"",
      // Containers.
      "{}", "[]", "{ }", "[ ]", R"({"a":1})", R"({"a" 1})", R"({"a":})", R"({"a":1,})", R"({,})", R"({"a":1 "b":2})",
      R"({a:1})", R"({"a":1]")", R"([1,2)", "[1,]", "[,1]", "[[[]]", "[[[]]]", R"({"a":{"b":[1,{"c":null}]}})",
      R"({"b":1,"a":2,"b":3})", R"([true,false,null,"x",-1.5,{"k":[]}])", "{\"a\":1}x", "[1]]",
  };
  for (const auto& c : cases) ExpectSameAsReference(c, true);
}

TEST(ReadJson, MatchesTheReferenceParserOnMutatedDocuments) {
  const std::string base =
      R"({"id":"3f1c7d2e","n":[1,-2,3.50,1e3,18446744073709551615,123456789012345678901234],)"
      R"("s":"caf\u00e9 \ud83d\ude00 \"q\" \\ / \n","u":"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",)"
      R"("o":{"t":true,"f":false,"z":null,"e":{},"a":[[],[{}]]}})";
  ExpectSameAsReference(base, true);
  std::mt19937 rng(20261215);
  const std::string alphabet = "{}[]\",:\\ -+.eE0123456789tfnul\x01\x80\xC3\xED\xF4\xFF";
  for (int i = 0; i < 3000; ++i) {
    std::string t = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      // Picks a position inside the text, which must not be empty here. An erase that reaches past
      // the end is cut short by std::string.
      std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.erase(at, 1 + rng() % 4); break;
        default: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
      // Erasing can leave nothing, and the next edit would then take a remainder by zero.
      if (t.empty()) t = "[";
    }
    ExpectSameAsReference(t, false);
    if (HasFatalFailure()) return;
  }
}

// The reader finds a string's end in 64-byte windows of the text, the last
// one cut short at the text's end: strings, escapes and UTF-8 sequences that
// end or straddle a window's edge or the text's end, and texts cut there.
TEST(ReadJson, MatchesTheReferenceAtWindowEdges) {
  const std::vector<std::string> middles = {
      "", "\\n", "\\\"", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\\ud83d", "\\u12", "\\", "\xC3\xA9",
      "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\x01", "\x7f", "\xFF",
      // Escapes a byte apart and runs longer than 16 bytes between them;
      // the code points on each side of the one-byte form.
      "\\u003c1\\u003e \\u0026 its peers, and then some\\u0022", "\\u007F\\u0080\\u0000\\u07FF\\u0800",
  };
  for (const auto& m : middles) {
    for (std::size_t k = 0; k < 140; ++k) {
      // Keeps the paddings that put the middle part within about eight bytes of a multiple of 64,
      // plus the first five. For example, k = 62 gives 0 and stays, while k = 10 gives 12 and is
      // skipped.
      if (k > 4 && (k + 2) % 64 > 8 && (k + 2) % 64 < 56) continue;  // near an edge only
      const std::string pad(k, 'a');
      for (const std::string& t : {"\"" + pad + m + "\"", "[\"" + pad + m + "\"]", "{\"" + pad + m + "\":1}",
                                   "\"" + pad + m + "\"" + std::string(70, ' ') + "x"}) {
        // Whole, and cut within its last bytes.
        for (std::size_t n = t.size() > 8 ? t.size() - 8 : 0; n <= t.size(); ++n) {
          // Runs nine lengths of a text longer than 8 bytes, from eight bytes short up to the
          // whole, so that the end falls inside the middle part or its closing characters as well.
          ExpectSameAsReference(t.substr(0, n), false);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  // Strings of every length in a row, so that one window serves several.
  std::string row = "[";
  // Lengths 0 to 149 shift each next string against the windows, and every seventh one ends in an
  // escape. The closing 0 follows the last comma, which keeps the array valid.
  for (std::size_t len = 0; len < 150; ++len) row += "\"" + std::string(len, 'b') + (len % 7 ? "" : "\\t") + "\",";
  row += "0]";
  ExpectSameAsReference(row, false);
  ExpectSameAsReference(std::string_view(), false);  // no buffer at all
}

TEST(ReadJson, DepthBoundAsTheReference) {
  // Tries the last depth allowed and the first one refused, for closed arrays, for arrays left
  // open and for objects. Stopping at every event is left out, as each of these texts has
  // thousands of them.
  for (int depth : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
    std::string t = std::string(static_cast<std::size_t>(depth), '[') + "1" + std::string(static_cast<std::size_t>(depth), ']');
    ExpectSameAsReference(t, false);
    ExpectSameAsReference(std::string(static_cast<std::size_t>(depth), '['), false);
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"k\":";
    ExpectSameAsReference(objects + "1" + std::string(static_cast<std::size_t>(depth), '}'), false);
  }
}

}  // namespace
}  // namespace quarn::data::serializers

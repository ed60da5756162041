#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_value.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/data/serializers/method_result.h"

namespace quarn::data::serializers {
namespace {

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
  auto v = ParseJson(R"({"a":1} garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("a")->Text(), "1");
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "[1,]", "\"abc"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("parse error"), std::string::npos) << r.error().Text();
  }
}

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

TEST(Base64, RoundTripAndErrors) {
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
  zelc::Result<ResultValue> DeserializeMethodResult(const JsonValue& o) const override {
    return MethodResultDeserializerBase(*this).DeserializeMethodResult(o);
  }
  zelc::Result<DataValuePtr> GetDataValue(const JsonValue& v) const override {
    if (v.IsNumber()) return DataValuePtr(NewIntegerValue(*ParseInt64(v.Text())));
    if (v.IsObject()) {
      auto s = NewStructValue("");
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
  EXPECT_EQ(err->error->Name(), "com.tarvik.quarn.std.errors.not_found");
  EXPECT_EQ(err->error->FieldNames(), (std::vector<std::string>{"error_type", "messages"}));

  auto unknown = d.DeserializeMethodResult(*ParseJson(R"({"error": {"error_type": "NOPE"}})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error->Name(), "");

  for (const char* bad : {R"({"error": 3})", R"({"other": 1})", R"({})", R"({"error": true})"}) {
    auto r = d.DeserializeMethodResult(*ParseJson(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), std::string(bad).find("true") != std::string::npos ? "bad value"
                                                                                       : "error de-serializing method result");
  }
}

}  // namespace
}  // namespace quarn::data::serializers

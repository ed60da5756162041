/*
 * Pins down the JSON text helpers and the time formats with tables of inputs and expected results.
 * The JSON cases go from writing strings to scanning, compacting, decoding and walking objects,
 * and end with the single-pass reader, whose verdicts are compared with those of Validate on the
 * same text. The time cases format a point, parse the text back and expect the same point, so the
 * writer and the parser check each other.
 */
#include "server/workflow/env/rawjson.h"

#include <gtest/gtest.h>

#include "server/workflow/env/timefmt.h"

namespace zelc::workflow::env {
namespace {

// Slash is written as it stands, and a control character without a short escape becomes four
// lowercase hex digits. Invalid UTF-8 is replaced byte by byte, so the three bytes of an encoded
// surrogate give three replacement characters.
TEST(RawJSON, Quoting) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a&b>", "\"<a&b>\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    rawjson::AppendQuoted(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(RawJSON, ScanValidatesAndFindsTheEnd) {
  const char* good[] = {"0", "-1.5e+3", "\"a\\u00e9\\n\"", "[]", "{}", " [1, {\"a\": [null, true, false]}] ",
                        "{\"a\":{\"b\":{}}}"};
  for (const char* g : good) EXPECT_TRUE(rawjson::Validate(g)) << g;
  const char* bad[] = {"",       "[",      "{\"a\":}", "{\"a\" 1}", "[1,]",   "01",  "1.",   "-",
                       "\"abc",  "\"\\x\"", "tru",     "nul",       "{1:2}",  "[1] 2", "\"\x01\"", "\"\\u12g4\""};
  for (const char* b : bad) EXPECT_FALSE(rawjson::Validate(b)) << b;
  // Scan, unlike Validate, lets other text follow the value. Two spaces and the five characters of
  // [1,2] put the end at 7.
  auto end = rawjson::Scan("  [1,2] rest", 0);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 7u);
  EXPECT_EQ(rawjson::Validate("{\"a\":").error().Text(), "unexpected end of JSON input");
  // Validate takes 500 levels, well past the 128 that Reader allows, so a text Reader gives up on
  // for depth can still be valid here.
  EXPECT_TRUE(rawjson::Validate(std::string(500, '[') + std::string(500, ']')));
  // The brackets are not closed, yet the depth error is expected, so the limit has to stop the
  // scan before it reaches the end of the text.
  auto deep = rawjson::Validate(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "exceeded max depth");
}

TEST(RawJSON, CompactAndUnquote) {
  EXPECT_EQ(rawjson::Compact(" { \"a b\" : [ 1 ,\n 2 ] , \"c\\\" d\" : \" x \" } "),
            "{\"a b\":[1,2],\"c\\\" d\":\" x \"}");
  EXPECT_EQ(*rawjson::Unquote("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\""), "a\"\\/\b\f\n\r\t");
  // The two escapes are one surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 is U+1F600, written as
  // four UTF-8 bytes.
  EXPECT_EQ(*rawjson::Unquote("\"\\u00e9\\ud83d\\ude00\""), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*rawjson::Unquote("\"\\ud83dx\""), "\xef\xbf\xbdx");  // a lone surrogate
  EXPECT_FALSE(rawjson::Unquote("\"\\q\""));
}

TEST(RawJSON, ForEachMember) {
  std::vector<std::pair<std::string, std::string>> seen;
  // The key arrives decoded, the escape u0062 as b, while the value keeps its inner space and
  // loses only the white space around it.
  auto s = rawjson::ForEachMember(" { \"a\" : [1, 2] , \"\\u0062\":null } ",
                                  [&](std::string k, std::string_view raw) {
                                    seen.emplace_back(k, std::string(raw));
                                    return Ok();
                                  });
  ASSERT_TRUE(s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"a", "[1, 2]"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"b", "null"}));
  EXPECT_FALSE(rawjson::ForEachMember("[1]", [](std::string, std::string_view) { return Ok(); }));
  auto stop = rawjson::ForEachMember("{\"a\":1,\"b\":2}", [](std::string k, std::string_view) -> Status {
    if (k == "a") return Fail("stop at a");
    return Ok();
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Text(), "stop at a");
}

// The single-pass reader takes a value only where Scan takes it too, and
// gives up where the stricter reading refuses it.
TEST(RawJSON, ReaderTakesLessThanScan) {
  struct Case {
    std::string text;
    bool lenient, strict;  // what Skip(false) and Skip(true) take
  } cases[] = {
      {"0", true, true},
      {"-12", true, true},
      {"123456789012345678", true, true},
      {"1234567890123456789", true, false},  // the stricter reading may make it a float
      {"1.5", true, false},
      {"-1e999", true, false},
      {" [1, {\"a\" : [null, true, false, \"\"]}] ", true, true},
      {"\"\\u00e9\\ud83d\\ude00\\n\"", true, true},
      {"\"\\ud83d\"", true, false},
      {"\"\\ude00\"", true, false},
      {"\"a\xff\"", true, false},
      {"\"\xc0\xaf\"", true, false},
      {"{\"\xff\":1}", true, false},
      {"01", false, false},
      {"-", false, false},
      {"1.", false, false},
      {"[1,]", false, false},
      {"{\"a\":1,}", false, false},
      {"{\"a\" 1}", false, false},
      {"{1:2}", false, false},
      {"\"\\x\"", false, false},
      {"\"\\u12g4\"", false, false},
      {"\"\x01\"", false, false},
      {"\"abc", false, false},
      {"tru", false, false},
      {"nulll", false, false},
      {"", false, false},
      {std::string(rawjson::Reader::kMaxDepth, '[') + std::string(rawjson::Reader::kMaxDepth, ']'), true, true},
      {std::string(rawjson::Reader::kMaxDepth + 1, '[') + std::string(rawjson::Reader::kMaxDepth + 1, ']'), false, false},
      {std::string(1000000, '['), false, false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 40);
    for (bool strict : {false, true}) {
      rawjson::Reader r(c.text);
      // Skip passes over one value and may leave text behind it, so AtEnd is needed before the
      // result can be compared with Validate, which refuses trailing text.
      bool took = r.Skip(strict) && r.AtEnd();
      EXPECT_EQ(took, strict ? c.strict : c.lenient) << shown << (strict ? " (strict)" : "");
      // The check runs one way: a text that Reader takes must be valid, but a refusal proves
      // nothing, as the case one level past kMaxDepth shows.
      if (took) {
        EXPECT_TRUE(rawjson::Validate(c.text)) << shown;
      }
    }
  }

  rawjson::Reader r(R"( {"a" : [ 1 , "x y" ], "b":null, "c":"\u00e9", "d":-9223372036854775808, "e":9223372036854775808})");
  std::string_view raw;
  bool spaced = false;
  std::string text;
  std::int64_t n = 0;
  ASSERT_TRUE(r.Object([&](const std::string& k) {
    if (k == "a") return r.Raw(&raw, &spaced);
    if (k == "b") return r.Null();
    if (k == "c") return r.String(&text);
    if (k == "d") return r.Int(&n);
    // 9223372036854775808 is one more than int64 holds. Int has to fail and leave the reader at
    // the number, or Skip would find no value there; n must also keep the value read for d, which
    // is checked below.
    return !r.Int(&n) && r.Skip(false);  // past int64: not an integer for Int
  }));
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(raw, "[ 1 , \"x y\" ]");
  EXPECT_TRUE(spaced);
  EXPECT_EQ(text, "\xc3\xa9");
  EXPECT_EQ(n, INT64_MIN);
}

// A negative secs with positive nanos gives a fraction before the epoch: At(-1, 500000000) is half
// a second before 1970.
Time At(std::int64_t secs, std::int64_t nanos = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                          std::chrono::nanoseconds(nanos)));
}

TEST(TimeFormat, RFC3339) {
  struct Case {
    Time t;
    const char* nano;
    const char* millis;
  } cases[] = {
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {At(1765767845, 123456789), "2025-12-15T03:04:05.123456789Z", "2025-12-15T03:04:05.123Z"},
      {At(1765767845, 100000000), "2025-12-15T03:04:05.1Z", "2025-12-15T03:04:05.100Z"},
      {At(951782400, 1000), "2000-02-29T00:00:00.000001Z", "2000-02-29T00:00:00.000Z"},
      {At(-1, 500000000), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
  };
  // Only the nanosecond text is parsed back, since the millisecond form drops digits: 1000 ns
  // prints as .000.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatMillis(c.t), c.millis);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back) << c.nano;
    EXPECT_EQ(*back, c.t) << c.nano;
  }
  // The ends of the clock's range are written too (and not read back).
  EXPECT_EQ(FormatRFC3339Nano(Time(Time::duration::min())), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339Nano(Time(Time::duration::max())), "2262-04-11T23:47:16.854775807Z");
  std::string appended = "t=";
  AppendRFC3339Nano(&appended, At(1765767845, 120000000));
  EXPECT_EQ(appended, "t=2025-12-15T03:04:05.12Z");
  // The offset is subtracted to reach UTC: 05:04:05 at +02:00 is 03:04:05, and in the next check
  // 22:34:05 at -04:30 becomes 03:04:05 on the following day.
  EXPECT_EQ(*ParseRFC3339("2025-12-15T05:04:05.5+02:00"), At(1765767845, 500000000));
  EXPECT_EQ(*ParseRFC3339("2025-12-14T22:34:05-04:30"), At(1765767845));
  const char* bad[] = {"2025-12-15",           "2025-12-15T03:04:05",         "2025-13-01T00:00:00Z",
                       "2025-02-29T00:00:00Z", "2025-12-15T03:04:05.Z",       "2025-12-15T03:04:05.1234567891Z",
                       "2025-12-15 03:04:05Z", "2025-12-15T03:04:05+0200",    "0001-01-01T00:00:00Z",
                       "9999-12-31T23:59:59Z", "2025-12-15T03:04:05Zjunk"};
  for (const char* b : bad) EXPECT_FALSE(ParseRFC3339(b)) << b;
}

}  // namespace
}  // namespace zelc::workflow::env

/*
 * Tests conversion between native C++ values and data values in both directions. The main path
 * converts a record with ToQuarn, validates the result against the definition made from the same
 * binding, reads it back with ToNative and compares it with the start. Sample covers the field
 * kinds and Node adds recursion; other small records provoke mismatches, embedding and error
 * values. Further tests pin down date-time and scalar text forms, the order of error messages, and
 * behaviour on wrong, null, very deep or very large input.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/type_converter.h"

namespace quarn::bindings {
namespace {

using namespace std::chrono;
using data::DataValuePtr;

std::vector<std::string> Ids(const Messages& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.ID());
  return out;
}

// Inherits the constructors, so a Color can be made from whatever text is given, including names
// that no list of constants holds.
struct Color : Enum {
  using Enum::Enum;
};

// Recurses in two ways: children gives a tree and next gives a chain. The shared_ptr lets a node
// hold its own, still incomplete, type and be null at the end of the chain.
struct Node {
  std::string name;
  std::vector<Node> children;
  std::shared_ptr<Node> next;
  static BindingTypePtr Type__();
  // Compares linked nodes by content, because a round trip creates new nodes at other addresses.
  // It recurses along next, so the stack depth grows with the length of the chain.
  friend bool operator==(const Node& a, const Node& b) {
    if (a.name != b.name || a.children != b.children || bool(a.next) != bool(b.next)) return false;
    // The check above has made sure that both links are null or both are set, so testing a.next is
    // enough before dereferencing the two.
    return !a.next || *a.next == *b.next;
  }
};

// A shared_ptr member is bound as an optional, so a null next is written as an unset optional. The
// references delay the lookup of this type, as the static is still being built at that point.
BindingTypePtr Node::Type__() {
  static const auto t = RecordBuilder<Node>("com.example.node")
                            .Field("name", QUARN_MEMBER(Node, name), NewStringType())
                            .Field("children", QUARN_MEMBER(Node, children), NewListType(NewReferenceType<Node>()))
                            .Field("next", QUARN_MEMBER(Node, next), NewOptionalType(NewReferenceType<Node>()))
                            .Struct();
  return t;
}

// One record with the scalar, container, time, binary, secret, URI, nested and dynamic kinds,
// several of them also in an optional form, so a single round trip exercises them together.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  double ratio = 0;
  bool enabled = false;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::int64_t> numbers;
  std::map<std::string, std::int64_t> limits;
  std::map<std::int64_t, std::string> byId;
  std::set<std::string> labels;
  Color color;
  std::optional<Color> altColor;
  TimePoint created;
  std::optional<TimePoint> finished;
  Bytes payload;
  std::optional<Bytes> thumbnail;
  std::string password;
  std::optional<std::string> token;
  Uri link;
  Node tree;
  std::optional<Node> spare;
  data::StructValuePtr extra;
  data::DataValuePtr any;
  static BindingTypePtr Type__();
  friend bool operator==(const Sample& a, const Sample& b) {
    // Compares pointers on purpose: extra and any must come back as the very same objects, and an
    // equal copy would count as a failure.
    auto sameValue = [](const DataValuePtr& x, const DataValuePtr& y) { return x.get() == y.get(); };
    return a.name == b.name && a.count == b.count && a.ratio == b.ratio && a.enabled == b.enabled &&
           a.note == b.note && a.tags == b.tags && a.numbers == b.numbers && a.limits == b.limits &&
           a.byId == b.byId && a.labels == b.labels && a.color == b.color && a.altColor == b.altColor &&
           a.created == b.created && a.finished == b.finished && a.payload == b.payload &&
           a.thumbnail == b.thumbnail && a.password == b.password && a.token == b.token && a.link == b.link &&
           a.tree == b.tree && a.spare == b.spare && sameValue(a.extra, b.extra) && sameValue(a.any, b.any);
  }
};

// The names on the wire can differ from the member names: byId travels as by_id and altColor as
// alt_color. Tests that look into the data value must use the wire names.
BindingTypePtr Sample::Type__() {
  static const auto t =
      RecordBuilder<Sample>("com.example.sample")
          .Field("name", QUARN_MEMBER(Sample, name), NewStringType())
          .Field("count", QUARN_MEMBER(Sample, count), NewIntegerType())
          .Field("ratio", QUARN_MEMBER(Sample, ratio), NewDoubleType())
          .Field("enabled", QUARN_MEMBER(Sample, enabled), NewBooleanType())
          .Field("note", QUARN_MEMBER(Sample, note), NewOptionalType(NewStringType()))
          .Field("tags", QUARN_MEMBER(Sample, tags), NewOptionalType(NewListType(NewStringType())))
          .Field("numbers", QUARN_MEMBER(Sample, numbers), NewListType(NewIntegerType()))
          .Field("limits", QUARN_MEMBER(Sample, limits), NewMapType(NewStringType(), NewIntegerType()))
          .Field("by_id", QUARN_MEMBER(Sample, byId), NewMapType(NewIntegerType(), NewStringType()))
          .Field("labels", QUARN_MEMBER(Sample, labels), NewSetType(NewStringType()))
          .Field("color", QUARN_MEMBER(Sample, color), NewEnumType<Color>("com.example.color"))
          .Field("alt_color", QUARN_MEMBER(Sample, altColor), NewOptionalType(NewEnumType<Color>("com.example.color")))
          .Field("created", QUARN_MEMBER(Sample, created), NewDateTimeType())
          .Field("finished", QUARN_MEMBER(Sample, finished), NewOptionalType(NewDateTimeType()))
          .Field("payload", QUARN_MEMBER(Sample, payload), NewBlobType())
          .Field("thumbnail", QUARN_MEMBER(Sample, thumbnail), NewOptionalType(NewBlobType()))
          .Field("password", QUARN_MEMBER(Sample, password), NewSecretType())
          .Field("token", QUARN_MEMBER(Sample, token), NewOptionalType(NewSecretType()))
          .Field("link", QUARN_MEMBER(Sample, link), NewUriType())
          .Field("tree", QUARN_MEMBER(Sample, tree), NewReferenceType<Node>())
          .Field("spare", QUARN_MEMBER(Sample, spare), NewOptionalType(NewReferenceType<Node>()))
          .Field("extra", QUARN_MEMBER(Sample, extra), NewOptionalType(NewDynamicStructType()))
          .Field("any", QUARN_MEMBER(Sample, any), NewOptionalType(NewOpaqueType()))
          .Struct();
  return t;
}

// Gives the fields values that are easy to damage on the way, so an exact comparison after the
// round trip means something.
Sample Full() {
  Sample s;
  s.name = "full";
  // This is -(2^53 + 1), which a double cannot hold; it would become -9007199254740992. The value
  // survives only if integers are never passed through floating point.
  s.count = -9007199254740993;
  s.ratio = 0.1;
  s.enabled = true;
  // Present but empty, which must not come back as absent.
  s.note = "";
  s.tags = std::vector<std::string>{"a", "b"};
  s.numbers = {1, 2, 3};
  s.limits = {{"cpu", 4}, {"mem", 1 << 20}};
  s.byId = {{-1, "minus"}, {7, "seven"}};
  s.labels = {"x", "y"};
  s.color = Color("RED");
  s.altColor = Color("PURPLE-UNKNOWN");
  // The last millisecond of a leap day, where a rounding error would move the day and the month.
  // The value has no finer digits, since formatting would cut them and the comparison would fail.
  s.created = sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms;
  s.finished = sys_days{year{1999} / 12 / 31} + 1ms;
  // Includes a zero byte and the highest byte value, so treating the data as terminated or plain
  // text would show.
  s.payload = {0, 1, 2, 255};
  s.thumbnail = Bytes{9};
  s.password = "p@ss";
  s.token = "t";
  s.link = *Uri::Parse("https://user@host:8443/a%20b?q=1#frag");
  s.tree.name = "root";
  s.tree.children.resize(2);
  s.tree.children[0].name = "c0";
  s.tree.children[1].name = "c1";
  // Puts a node two levels below the root, so the reference is followed again from inside a list
  // that was itself reached by reference.
  s.tree.children[1].children.push_back(Node{"grandchild", {}, nullptr});
  s.tree.next = std::make_shared<Node>(Node{"linked", {}, std::make_shared<Node>(Node{"linked2", {}, nullptr})});
  s.spare = Node{"spare", {}, nullptr};
  s.extra = data::NewStructValue("any.name");
  s.extra->SetField("k", data::NewIntegerValue(1));
  s.any = data::NewBooleanValue(true);
  return s;
}

// Leaves the optionals absent and the containers empty. With Full it marks the two ends of what
// the round trip has to handle.
Sample Minimal() {
  Sample s;
  s.created = sys_days{year{1970} / 1 / 1};
  return s;
}

Sample EmptyContainers() {
  Sample s = Minimal();
  s.name = "empty";
  s.tags = std::vector<std::string>{};  // present but empty, differs from absent
  s.thumbnail = Bytes{};
  s.color = Color("");
  return s;
}

// Validates between the two conversions, so the converter and the definition built from the same
// binding must agree on what a legal value is.
TEST(Converter, RoundTripsTableOfRecords) {
  TypeConverter c;
  for (const Sample& s : {Full(), Minimal(), EmptyContainers()}) {
    auto dv = c.ToQuarn(s, Sample::Type__());
    ASSERT_TRUE(dv) << s.name << ": " << l10n::GetErrorsString(dv.error());
    auto def = ConvertToDataDefinition(Sample::Type__());
    ASSERT_TRUE(def);
    EXPECT_TRUE((*def)->Validate(dv->get()).empty()) << s.name;
    auto back = c.ToNative<Sample>(*dv, Sample::Type__());
    ASSERT_TRUE(back) << s.name << ": " << l10n::GetErrorsString(back.error());
    EXPECT_TRUE(*back == s) << s.name;
  }
}

TEST(Converter, DataValueShapes) {
  TypeConverter c;
  // Kept as a named object because a check further down compares the pointer in full.extra with
  // the one inside the converted value.
  const Sample full = Full();
  auto dv = c.ToQuarn(full, Sample::Type__());
  ASSERT_TRUE(dv);
  // The references below point into the value held by dv, so dv has to outlive them.
  const auto& s = static_cast<const data::StructValue&>(**dv);
  EXPECT_EQ(s.Name(), "com.example.sample");
  EXPECT_EQ(*s.StringField("created"), "2024-02-29T23:59:59.999Z");
  EXPECT_EQ(*s.StringField("color"), "RED");
  EXPECT_EQ(*s.StringField("link"), "https://user@host:8443/a%20b?q=1#frag");
  EXPECT_EQ((*s.Field("password"))->Type(), data::DataType::SECRET);
  const auto& limits = static_cast<const data::ListValue&>(**s.Field("limits"));
  // Maps and sets both travel as lists; the IsMap mark tells them apart. It is set for limits and
  // not for labels.
  EXPECT_TRUE(limits.IsMap());
  ASSERT_EQ(limits.List().size(), 2u);
  const auto& entry = static_cast<const data::StructValue&>(*limits.List()[0]);
  EXPECT_EQ(entry.Name(), "map-entry");
  // std::map iterates in key order, so "cpu" comes before "mem" and is the first entry.
  EXPECT_EQ(*entry.StringField("key"), "cpu");
  const auto& labels = static_cast<const data::ListValue&>(**s.Field("labels"));
  EXPECT_FALSE(labels.IsMap());
  EXPECT_EQ(labels.List().size(), 2u);
  // Dynamic structures and opaque values are shared, not copied.
  const auto& extra = static_cast<const data::OptionalValue&>(**s.Field("extra"));
  // Without this check, two null pointers would compare equal below and the sharing test would
  // prove nothing.
  ASSERT_NE(full.extra, nullptr);
  EXPECT_EQ(extra.Value().get(), full.extra.get());

  auto min = c.ToQuarn(Minimal(), Sample::Type__());
  ASSERT_TRUE(min);
  const auto& m = static_cast<const data::StructValue&>(**min);
  // An absent optional still has its field in the structure, holding an unset optional, so the
  // field can be looked up.
  EXPECT_FALSE(static_cast<const data::OptionalValue&>(**m.Field("tags")).IsSet());
  EXPECT_FALSE(static_cast<const data::OptionalValue&>(**m.Field("note")).IsSet());
  auto empty = c.ToQuarn(EmptyContainers(), Sample::Type__());
  const auto& tags = static_cast<const data::OptionalValue&>(**static_cast<const data::StructValue&>(**empty).Field("tags"));
  // The outer optional is set while the list inside is empty. This keeps "no tags" apart from
  // "tags not given".
  ASSERT_TRUE(tags.IsSet());
  EXPECT_TRUE(static_cast<const data::ListValue&>(*tags.Value()).List().empty());
}

TEST(Converter, DateTimeTextsOfEveryYearKeepTheirForm) {
  // Written by hand; the reference is the general form.
  auto reference = [](TimePoint t) {
    // floor rounds towards the past, also before 1970. One millisecond before the epoch gives the
    // day 1969-12-31 and the remainder 23:59:59.999; truncation towards zero would give the wrong
    // day and a negative time.
    auto ms = floor<milliseconds>(t);
    auto day = floor<days>(ms);
    year_month_day ymd{day};
    hh_mm_ss hms{ms - day};
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
  };
  // Covers the epoch, the millisecond before it, both ends of the range and carries at the end of
  // a day. The low end is min() plus one nanosecond, because the earliest value itself has a
  // special text.
  const TimePoint cases[] = {
      TimePoint{},
      TimePoint{} - 1ms,
      TimePoint::min() + 1ns,
      TimePoint::max(),
      sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s + 999ms,
      sys_days{year{2024} / 2 / 29} + 9h + 5min + 7s + 40ms,
  };
  for (const auto& t : cases) EXPECT_EQ(FormatDateTime(t), reference(t));
  EXPECT_EQ(FormatDateTime(cases[1]), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatDateTime(cases[2]), "1677-09-21T00:12:43.145Z");
  // The earliest value stands for year 1.
  EXPECT_EQ(FormatDateTime(ZeroTime()), "0001-01-01T00:00:00.000Z");
}

// Year 1 lies far outside the range of TimePoint, so a single reserved value stands for its first
// instant. Other instants outside the range must be refused and not mapped to that value.
TEST(Converter, ZeroTimeIsYearOneBothWays) {
  // What counts is the instant in UTC: 02:30 at +02:30 and 23:00 of the day before at -01:00 both
  // mean the start of year 1. Midnight at +00:01 is a minute earlier and is refused, and so is a
  // time one millisecond later.
  struct Case {
    const char* text;
    std::optional<TimePoint> want;  // nullopt: refused
  } cases[] = {
      {"0001-01-01T00:00:00.000Z", ZeroTime()},
      {"0001-01-01T00:00:00Z", ZeroTime()},
      {"0001-01-01T00:00:00.0009Z", ZeroTime()},  // cut to whole milliseconds
      {"0001-01-01T00:00:00+00:00", ZeroTime()},
      {"0001-01-01T02:30:00+02:30", ZeroTime()},
      {"0000-12-31T23:00:00-01:00", ZeroTime()},
      {"0001-01-01T00:00:00.001Z", std::nullopt},
      {"0001-01-01T00:00:00+00:01", std::nullopt},
      {"0002-01-01T00:00:00Z", std::nullopt},
      {"1677-09-21T00:12:43.145Z", std::nullopt},  // the text of min() before it stood for year 1
      {"9999-12-31T23:59:59.999Z", std::nullopt},
      {"1677-09-21T00:12:43.146Z", ceil<milliseconds>(TimePoint::min())},
      {"2262-04-11T23:47:16.854Z", floor<milliseconds>(TimePoint::max())},
  };
  for (const auto& c : cases) {
    auto r = ParseDateTime(c.text);
    if (!c.want) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    // The remaining rows include the first and last whole milliseconds inside the range, which is
    // why ceil is applied to min() and floor to max().
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, *c.want) << c.text;
  }

  // Through the converter.
  TypeConverter c;
  auto dv = c.ToQuarn(ZeroTime(), NewDateTimeType());
  ASSERT_TRUE(dv);
  EXPECT_EQ(static_cast<const data::StringValue&>(**dv).Value(), "0001-01-01T00:00:00.000Z");
  auto back = c.ToNative<TimePoint>(*dv, NewDateTimeType());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ZeroTime());
  // Year 1000 is a valid date, but it is neither representable nor the start of year 1, so the
  // converter reports it as an invalid date-time.
  auto early = c.ToNative<TimePoint>(data::NewStringValue("1000-01-01T00:00:00Z"), NewDateTimeType());
  ASSERT_FALSE(early);
  EXPECT_EQ(Ids(early.error()), (std::vector<std::string>{"quarn.bindings.typeconverter.datetime.invalid"}));
}

TEST(Converter, DateTimesAreUtcMillisecondsCutNotRounded) {
  // The fraction is 123999 microseconds. Rounding would give .124, while cutting gives .123.
  TimePoint t = sys_days{year{2024} / 3 / 5} + 7h + 8min + 9s + 123999us;
  EXPECT_EQ(FormatDateTime(t), "2024-03-05T07:08:09.123Z");
  // Accepted texts may have a one-digit hour, a comma before the fraction and more than nine
  // fraction digits. Offsets are applied: 23:30 at -01:30 on 31 December becomes 01:00 on 1
  // January. A missing zone, lower-case t or z, impossible dates, hour 24, an offset of 25 hours
  // and trailing text are refused.
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"2024-03-05T07:08:09.123456789+02:00", "2024-03-05T05:08:09.123Z"},
      {"2024-03-05T7:08:09Z", "2024-03-05T07:08:09.000Z"},
      {"2024-03-05T07:08:09,5Z", "2024-03-05T07:08:09.500Z"},
      {"2024-12-31T23:30:00.1234567891234-01:30", "2025-01-01T01:00:00.123Z"},
      {"2024-03-05T07:08:09.123456789", nullptr},
      {"2024-03-05t07:08:09Z", nullptr},
      {"2024-03-05T07:08:09z", nullptr},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-01-01T24:00:00Z", nullptr},
      {"2024-01-01T00:00:00+25:00", nullptr},
      {"2024-01-01T00:00:00Z trailing", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseDateTime(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      // Formats the parsed time again, so one comparison covers both the shift to UTC and the cut
      // to milliseconds.
      EXPECT_EQ(FormatDateTime(*r), c.want) << c.text;
    }
  }
  auto bad = TypeConverter().ToNative<TimePoint>(data::NewStringValue("yesterday"), NewDateTimeType());
  ASSERT_FALSE(bad);
  EXPECT_EQ(Ids(bad.error()), (std::vector<std::string>{"quarn.bindings.typeconverter.datetime.invalid"}));
  // The message carries the refused text unchanged.
  EXPECT_EQ(bad.error()[0].Args().at("dateTime"), "yesterday");
}

TEST(Converter, ScalarsReadFromText) {
  TypeConverter c;
  struct Case {
    BindingTypePtr type;
    DataValuePtr value;
    std::string want;  // "" for refused
  };
  auto str = [](const char* s) { return data::NewStringValue(s); };
  // Brings results of different native types to one string, so a single table can hold all the
  // expectations. The native type asked for must match the binding kind, hence the switch.
  auto asText = [&](const BindingTypePtr& t, const DataValuePtr& v) -> std::string {
    switch (t->Kind()) {
      case BindingKind::kInteger: {
        auto r = c.ToNative<std::int64_t>(v, t);
        return r ? std::to_string(*r) : "";
      }
      case BindingKind::kDouble: {
        auto r = c.ToNative<double>(v, t);
        return r ? data::FormatDouble(*r) : "";
      }
      case BindingKind::kBoolean: {
        auto r = c.ToNative<bool>(v, t);
        return r ? (*r ? "true" : "false") : "";
      }
      case BindingKind::kBlob: {
        auto r = c.ToNative<Bytes>(v, t);
        // The bar marks success for blobs and strings. It keeps a converted empty text, "|", apart
        // from a refusal, "". Numbers and booleans need no mark, since their text is never empty.
        return r ? std::string(r->begin(), r->end()) + "|" : "";
      }
      default: {
        auto r = c.ToNative<std::string>(v, t);
        return r ? *r + "|" : "";
      }
    }
  };
  // Integers allow blanks around the digits but no fraction, exponent or quotes, and
  // 9223372036854775808 is one above the largest 64-bit value. An integer value is accepted as a
  // double but not the reverse, and plain text is accepted as a secret but not the reverse. Blob
  // text may contain line breaks but needs its padding, with nothing after it.
  Case cases[] = {
      {NewIntegerType(), str("42"), "42"},
      {NewIntegerType(), str(" -7 "), "-7"},
      {NewIntegerType(), str("null"), "0"},
      {NewIntegerType(), str("4.2"), ""},
      {NewIntegerType(), str("1e3"), ""},
      {NewIntegerType(), str("\"42\""), ""},
      {NewIntegerType(), str("9223372036854775808"), ""},
      {NewIntegerType(), data::NewDoubleValue(1), ""},
      {NewDoubleType(), str("1e3"), "1000"},
      {NewDoubleType(), data::NewIntegerValue(7), "7"},
      {NewDoubleType(), str("1e400"), ""},
      {NewDoubleType(), str("abc"), ""},
      {NewBooleanType(), str("true"), "true"},
      {NewBooleanType(), str("null"), "false"},
      {NewBooleanType(), str("True"), ""},
      {NewBooleanType(), str("1"), ""},
      {NewSecretType(), str("plain"), "plain|"},
      {NewSecretType(), data::NewSecretValue("s"), "s|"},
      {NewSecretType(), data::NewIntegerValue(1), ""},
      {NewStringType(), data::NewSecretValue("s"), ""},
      {NewBlobType(), str("aGVs\r\nbG8="), "hello|"},
      {NewBlobType(), str(""), "|"},
      {NewBlobType(), str("aGVsbG8"), ""},
      {NewBlobType(), str("aGV*bG8="), ""},
      {NewBlobType(), str("aGVsbG8=x"), ""},
      {NewUriType(), str("rel/path?x"), "rel/path?x|"},
      {NewUriType(), str(""), "|"},
      {NewUriType(), str("http://h:port/"), ""},
      {NewUriType(), str("http://h/%zz"), ""},
      {NewUriType(), str("http://h/\x01"), ""},
  };
  for (const auto& cs : cases) {
    std::string label = std::string(KindName(cs.type->Kind())) + " " + std::string(data::TypeName(cs.value.get()));
    // URIs have their own native type, so the string branch of asText does not fit them and they
    // are compared here.
    if (cs.type->Kind() == BindingKind::kUri) {
      auto r = c.ToNative<Uri>(cs.value, cs.type);
      EXPECT_EQ(r ? r->String() + "|" : "", cs.want) << label;
      continue;
    }
    EXPECT_EQ(asText(cs.type, cs.value), cs.want) << label;
  }
  auto badInt = c.ToNative<std::int64_t>(str("4.2"), NewIntegerType());
  ASSERT_FALSE(badInt);
  // Names the kinds on both sides of the mismatch: what the binding wanted and what the data value
  // was.
  EXPECT_EQ(badInt.error()[0].Args().at("expectedType"), "INTEGER");
  EXPECT_EQ(badInt.error()[0].Args().at("actualType"), "STRING");
  auto badBlob = c.ToNative<Bytes>(str("a*=="), NewBlobType());
  ASSERT_FALSE(badBlob);
  EXPECT_EQ(badBlob.error()[0].ID(), "quarn.bindings.typeconverter.blob.base64.decode.error");
  auto badUri = c.ToNative<Uri>(str("http://h:x/"), NewUriType());
  ASSERT_FALSE(badUri);
  EXPECT_EQ(badUri.error()[0].ID(), "quarn.bindings.typeconverter.uri.invalid");
  // The message quotes the URI without its user information.
  auto withUser = c.ToNative<Uri>(str("https://admin:Pa55w0rd@h:x/path?q=1"), NewUriType());
  ASSERT_FALSE(withUser);
  EXPECT_EQ(withUser.error()[0].Args().at("uriValue"), "https://***@h:x/path?q=1");
  // Looks through the whole set of arguments, so the password may not slip in under another key
  // either.
  for (const auto& [k, v] : withUser.error()[0].Args()) EXPECT_EQ(v.find("Pa55w0rd"), std::string::npos) << k;
  // With no path after it, the host part runs to the end of the text, and the user part still has
  // to be found and masked.
  auto noPath = c.ToNative<Uri>(str("http://admin:Pa55w0rd@h:x"), NewUriType());
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error()[0].Args().at("uriValue"), "http://***@h:x");
  // This @ comes after the first slash of the path, so it does not mark user information and the
  // text is quoted unchanged.
  auto atInPath = c.ToNative<Uri>(str("http://h:x/a@b"), NewUriType());
  ASSERT_FALSE(atInPath);
  EXPECT_EQ(atInPath.error()[0].Args().at("uriValue"), "http://h:x/a@b");
}

// A record whose field C holds text while its binding says integer.
struct Inner {
  std::string C;
  static BindingTypePtr Type__();
};
BindingTypePtr Inner::Type__() {
  static const auto t =
      RecordBuilder<Inner>("com.example.inner").Field("c", QUARN_MEMBER(Inner, C), NewIntegerType()).Struct();
  return t;
}
// Adds a list and a second structure around Inner, so a failure inside passes through several
// levels on its way out.
struct Outer {
  std::vector<Inner> L;
  static BindingTypePtr Type__();
};
BindingTypePtr Outer::Type__() {
  static const auto t =
      RecordBuilder<Outer>("com.example.outer").Field("l", QUARN_MEMBER(Outer, L), NewListType(NewReferenceType<Inner>())).Struct();
  return t;
}

TEST(Converter, ErrorChainsRunInnermostFirst) {
  TypeConverter c;
  Outer o;
  // All three elements would fail, but the chain below describes just element 0: conversion stops
  // at the first bad element.
  o.L.resize(3);
  auto r = c.ToQuarn(o, Outer::Type__());
  ASSERT_FALSE(r);
  // Each level adds its message after those from below: the value itself, field c, list entry 0,
  // then field l. The front is therefore the cause and the back is the outermost place.
  EXPECT_EQ(Ids(r.error()),
            (std::vector<std::string>{"quarn.bindings.typeconverter.unexpected.runtime.value",
                                      "quarn.bindings.typeconverter.struct.field.invalid",
                                      "quarn.bindings.typeconverter.list.entry.invalid",
                                      "quarn.bindings.typeconverter.struct.field.invalid"}));
  EXPECT_EQ(r.error()[0].Args().at("expectedType"), "std::int64_t");
  EXPECT_EQ(r.error()[0].Args().at("actualType"), "std::string");
  EXPECT_EQ(r.error()[1].Text(), "Invalid field 'c' in structure 'com.example.inner'");
  EXPECT_EQ(r.error()[2].Args().at("index"), "0");
  EXPECT_EQ(r.error()[3].Text(), "Invalid field 'l' in structure 'com.example.outer'");

  // The other direction: element 2 of the list holds text for C.
  auto list = data::NewListValue();
  for (int i = 0; i < 3; ++i) {
    auto inner = data::NewStructValue("com.example.inner");
    // Elements 0 and 1 hold integers and convert, so the reported index must be 2. The text is
    // "abc" because text with digits would be read as an integer. Both branches are wrapped in
    // DataValuePtr to give the conditional one common type.
    inner->SetField("c", i == 2 ? DataValuePtr(data::NewStringValue("abc")) : DataValuePtr(data::NewIntegerValue(i)));
    list->Add(inner);
  }
  auto outer = data::NewStructValue("com.example.outer");
  outer->SetField("l", list);
  // Has the wire names of Inner, but its member is a real integer. The failure below must then
  // come from the data and not from a clash between member and binding.
  struct GoodInner {
    std::int64_t C = 0;
    static BindingTypePtr Type__() {
      static const auto t =
          RecordBuilder<GoodInner>("com.example.inner").Field("c", QUARN_MEMBER(GoodInner, C), NewIntegerType()).Struct();
      return t;
    }
  };
  struct GoodOuter {
    std::vector<GoodInner> L;
    static BindingTypePtr Type__() {
      static const auto t = RecordBuilder<GoodOuter>("com.example.outer")
                                .Field("l", QUARN_MEMBER(GoodOuter, L), NewListType(NewReferenceType<GoodInner>()))
                                .Struct();
      return t;
    }
  };
  auto back = c.ToNative<GoodOuter>(outer, GoodOuter::Type__());
  ASSERT_FALSE(back);
  EXPECT_EQ(Ids(back.error()),
            (std::vector<std::string>{"quarn.bindings.typeconverter.unexpected.runtime.value",
                                      "quarn.bindings.typeconverter.struct.field.invalid",
                                      "quarn.bindings.typeconverter.list.entry.invalid",
                                      "quarn.bindings.typeconverter.struct.field.invalid"}));
  EXPECT_EQ(back.error()[2].Args().at("index"), "2");
}

TEST(Converter, StructureFieldsAndMaps) {
  TypeConverter c;
  auto type = Sample::Type__();
  auto dv = c.ToQuarn(Minimal(), type);
  ASSERT_TRUE(dv);
  auto s = static_pointer_cast<data::StructValue>(*dv);

  // A required field missing gives that one message.
  auto missing = data::NewStructValue(s->Name(), s->Fields());
  // Fields() hands out a const table, so the cast is needed to take a field out. The sparse value
  // below is built from s after this step and still has to convert, which requires that s kept its
  // count.
  const_cast<data::FieldTable&>(missing->Fields()).erase("count");
  auto r = c.ToNative<Sample>(missing, type);
  ASSERT_FALSE(r);
  EXPECT_EQ(Ids(r.error()), (std::vector<std::string>{"quarn.bindings.typeconverter.struct.field.missing"}));

  // Optional fields may be absent; unknown fields are ignored.
  auto sparse = data::NewStructValue(s->Name(), s->Fields());
  // These are the wire names of the fields bound as optional in Sample; leaving out one of the
  // others would fail as above.
  for (const char* f : {"note", "tags", "alt_color", "finished", "thumbnail", "token", "spare", "extra", "any"})
    const_cast<data::FieldTable&>(sparse->Fields()).erase(f);
  sparse->SetField("unknown", data::NewIntegerValue(1));
  auto ok = c.ToNative<Sample>(sparse, type);
  ASSERT_TRUE(ok) << l10n::GetErrorsString(ok.error());
  EXPECT_FALSE(ok->tags.has_value());

  // Maps in structure form; integer keys read from field names.
  auto byId = data::NewStructValue("map-struct");
  byId->SetStringField("1", "one");
  byId->SetStringField("-2", "minus two");
  auto m = c.ToNative<std::map<std::int64_t, std::string>>(byId, NewMapType(NewIntegerType(), NewStringType()));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::int64_t, std::string>{{1, "one"}, {-2, "minus two"}}));
  // This name is no integer, so the whole map fails although the other two keys are fine. The
  // message names the offending key.
  byId->SetStringField("one", "x");
  m = c.ToNative<std::map<std::int64_t, std::string>>(byId, NewMapType(NewIntegerType(), NewStringType()));
  ASSERT_FALSE(m);
  EXPECT_EQ(Ids(m.error()), (std::vector<std::string>{"quarn.bindings.typeconverter.dict.value.invalid"}));
  EXPECT_EQ(m.error()[0].Args().at("key"), "one");

  // Later equal keys replace earlier ones; non-structure elements are skipped.
  auto entries = data::NewListValue();
  // Two entries share the key "a" with the values 1 and 2, and the result must hold 2.
  for (auto [k, v] : {std::pair{"a", 1}, std::pair{"a", 2}}) {
    auto e = data::NewStructValue("map-entry");
    e->SetStringField("key", k);
    e->SetField("value", data::NewIntegerValue(v));
    entries->Add(e);
  }
  entries->Add(data::NewStringValue("skipped"));
  auto sm = c.ToNative<std::map<std::string, std::int64_t>>(entries, NewMapType(NewStringType(), NewIntegerType()));
  ASSERT_TRUE(sm);
  EXPECT_EQ(*sm, (std::map<std::string, std::int64_t>{{"a", 2}}));

  // Sets collapse equal elements.
  auto setList = data::NewListValue();
  for (const char* e : {"a", "a", "b"}) setList->Add(data::NewStringValue(e));
  auto set = c.ToNative<std::set<std::string>>(setList, NewSetType(NewStringType()));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::set<std::string>{"a", "b"}));
  // An integer cannot be an element of a set of strings. The last message, the outermost one, is
  // about a key, so set elements are reported in the same way as map keys.
  setList->Add(data::NewIntegerValue(3));
  auto badSet = c.ToNative<std::set<std::string>>(setList, NewSetType(NewStringType()));
  ASSERT_FALSE(badSet);
  EXPECT_EQ(badSet.error().back().ID(), "quarn.bindings.typeconverter.dict.key.invalid");

  // Optionals: bare element accepted; empty optional gives null.
  auto oi = c.ToNative<std::optional<std::int64_t>>(data::NewIntegerValue(5), NewOptionalType(NewIntegerType()));
  ASSERT_TRUE(oi);
  EXPECT_EQ(*oi, 5);
  // An optional value that holds nothing is a success with an empty result, not a missing value.
  oi = c.ToNative<std::optional<std::int64_t>>(data::NewOptionalValue(), NewOptionalType(NewIntegerType()));
  ASSERT_TRUE(oi);
  EXPECT_FALSE(oi->has_value());

  // Missing required text: nil; required opaque or void: none.
  auto nilText = c.ToNative<std::string>(nullptr, NewStringType());
  ASSERT_FALSE(nilText);
  EXPECT_EQ(nilText.error()[0].Args().at("actualType"), "nil");
  EXPECT_TRUE(c.ToNative<data::DataValuePtr>(nullptr, NewOpaqueType()));
  EXPECT_TRUE(c.ToNative<data::DataValuePtr>(nullptr, NewVoidType()));
  // No binding type.
  EXPECT_EQ(Ids(c.ToQuarn(std::int64_t{1}, nullptr).error()),
            (std::vector<std::string>{"quarn.bindings.typeconverter.nil.type"}));
  // The value and the destination are null as well, yet the one message is about the binding type.
  EXPECT_EQ(Ids(c.ConvertToNative(nullptr, nullptr, NativeOut{&NativeTypeOf<int>(), nullptr})),
            (std::vector<std::string>{"quarn.bindings.typeconverter.nil.type"}));
}

// The native type has to match the binding exactly; the converter neither widens integers nor
// turns enumerations into text.
TEST(Converter, NativeFormsAreStrict) {
  TypeConverter c;
  // A 32-bit integer is not an integer of the wire.
  struct Narrow {
    std::int32_t n = 1;
    static BindingTypePtr Type__() {
      static const auto t =
          RecordBuilder<Narrow>("com.example.narrow").Field("n", QUARN_MEMBER(Narrow, n), NewIntegerType()).Struct();
      return t;
    }
  };
  auto r = c.ToQuarn(Narrow{}, Narrow::Type__());
  ASSERT_FALSE(r);
  EXPECT_EQ(Ids(r.error()), (std::vector<std::string>{"quarn.bindings.typeconverter.unexpected.runtime.value",
                                                      "quarn.bindings.typeconverter.struct.field.invalid"}));
  // Text is not an enumeration, and enumerations are not text.
  EXPECT_FALSE(c.ToQuarn(Color("RED"), NewStringType()));
  // Enumeration names are not checked against a list, so an unknown one is passed on unchanged.
  auto e = c.ToQuarn(Color("NO-SUCH"), NewEnumType<Color>("com.example.color"));
  ASSERT_TRUE(e);
  EXPECT_EQ(static_cast<const data::StringValue&>(**e).Value(), "NO-SUCH");
  // Void takes anything.
  EXPECT_EQ((*c.ToQuarn(std::string("x"), NewVoidType()))->Type(), data::DataType::VOID);
  // An empty NativeRef carries no value at all, and the void binding still gives a void value.
  EXPECT_EQ((*c.ConvertToQuarn(NativeRef{}, NewVoidType()))->Type(), data::DataType::VOID);
  // A null optional container is absent; a required one cannot be null.
  std::optional<std::vector<std::string>> none;
  EXPECT_FALSE(static_cast<const data::OptionalValue&>(**c.ToQuarn(none, NewOptionalType(NewListType(NewStringType())))).IsSet());
  auto nil = c.ToQuarn(none, NewListType(NewStringType()));
  ASSERT_FALSE(nil);
  EXPECT_EQ(Ids(nil.error()), (std::vector<std::string>{"quarn.bindings.typeconverter.value.nil"}));
  // A record binding given a value of another kind fails.
  EXPECT_FALSE(c.ToQuarn(std::string("x"), Node::Type__()));
  // The error value has the very name of the record, but its kind is ERROR, which a structure
  // binding does not accept.
  EXPECT_FALSE(c.ToNative<Node>(data::NewErrorValue("com.example.node"), Node::Type__()));
}

TEST(Converter, AnyErrorAndDynamicStructures) {
  TypeConverter c;
  auto s = data::NewStructValue("s.name");
  s->SetStringField("f", "v");
  // A plain structure may be read as an error: the result has the kind ERROR and keeps the name
  // and the fields.
  auto any = c.ToNative<data::ErrorValuePtr>(s, NewAnyErrorType());
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)->Name(), "s.name");
  EXPECT_EQ((*any)->Type(), data::DataType::ERROR);
  EXPECT_EQ(*(*any)->StringField("f"), "v");
  auto dyn = c.ToNative<data::StructValuePtr>(s, NewDynamicStructType());
  ASSERT_TRUE(dyn);
  // The same object is handed back, so a change made through one pointer is visible through the
  // other.
  EXPECT_EQ(dyn->get(), s.get());
  // The dynamic structure binding is stricter than the one for errors: it refuses an error value,
  // and it refuses a null pointer on the way out.
  EXPECT_FALSE(c.ToNative<data::StructValuePtr>(data::NewErrorValue("e"), NewDynamicStructType()));
  EXPECT_FALSE(c.ToQuarn(data::StructValuePtr(), NewDynamicStructType()));
}

TEST(Converter, ErrorRecordsReadFieldsFromData) {
  // Its binding ends with Error() in place of Struct(), so the record is written as a value of
  // kind ERROR.
  struct Err {
    std::string Code;
    std::optional<std::string> Detail;
    static BindingTypePtr Type__() {
      static const auto t = RecordBuilder<Err>("com.example.err")
                                .Field("code", QUARN_MEMBER(Err, Code), NewStringType())
                                .Field("detail", QUARN_MEMBER(Err, Detail), NewOptionalType(NewStringType()))
                                .Error();
      return t;
    }
  };
  TypeConverter c;
  auto ev = data::NewErrorValue("com.example.err");
  auto inner = data::NewStructValue("extra");
  inner->SetStringField("code", "E42");
  // The error has no code field of its own. The code sits in a structure inside the optional field
  // data, and the converter has to find it there.
  ev->SetField("data", data::NewOptionalValue(inner));
  auto r = c.ToNative<Err>(ev, Err::Type__());
  ASSERT_TRUE(r) << l10n::GetErrorsString(r.error());
  EXPECT_EQ(r->Code, "E42");
  auto back = c.ToQuarn(*r, Err::Type__());
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Type(), data::DataType::ERROR);
}

struct Base {
  std::string id;
  static BindingTypePtr Type__();
};
BindingTypePtr Base::Type__() {
  static const auto t = RecordBuilder<Base>("com.example.base").Field("id", QUARN_MEMBER(Base, id), NewStringType()).Struct();
  return t;
}
struct Derived : Base {
  std::int64_t size = 0;
  static BindingTypePtr Type__();
};
// Embed<Base> makes the members of Base known to this record, so id can be read and written next
// to size without being listed again.
BindingTypePtr Derived::Type__() {
  static const auto t = RecordBuilder<Derived>("com.example.derived")
                            .Embed<Base>()
                            .Field("size", QUARN_MEMBER(Derived, size), NewIntegerType())
                            .Struct();
  return t;
}

TEST(Converter, EmbeddedRecordMembersAreFoundLikeOwn) {
  TypeConverter c;
  Derived d;
  d.id = "abc";
  d.size = 3;
  auto dv = c.ToQuarn(d, Derived::Type__());
  ASSERT_TRUE(dv);
  EXPECT_EQ(*static_cast<const data::StructValue&>(**dv).StringField("id"), "abc");
  auto back = c.ToNative<Derived>(*dv, Derived::Type__());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "abc");
  EXPECT_EQ(back->size, 3);
  // A binding made by hand finds members through its canonical field map.
  auto hand = NewStructType("com.example.derived", {{"ID", NewStringType()}}, &NativeTypeOf<Derived>(), {{"ID", "id"}});
  auto hv = c.ToQuarn(d, hand);
  ASSERT_TRUE(hv);
  EXPECT_EQ(*static_cast<const data::StructValue&>(**hv).StringField("ID"), "abc");
  // The mapped member does not exist. Writing treats it as a value that is not there, which a
  // required text cannot accept; reading has no place to store the text and reports the field as
  // invalid.
  auto wrong = NewStructType("com.example.derived", {{"x", NewStringType()}}, &NativeTypeOf<Derived>(), {{"x", "nope"}});
  auto wv = c.ToQuarn(d, wrong);  // no such member: no value for a required text
  ASSERT_FALSE(wv);
  EXPECT_EQ(wv.error()[0].Args().at("actualType"), "nil");
  auto wn = data::NewStructValue("com.example.derived");
  wn->SetStringField("x", "v");
  auto wb = c.ToNative<Derived>(wn, wrong);
  ASSERT_FALSE(wb);
  EXPECT_EQ(Ids(wb.error()), (std::vector<std::string>{"quarn.bindings.typeconverter.struct.field.invalid"}));
}

TEST(Converter, FieldsStoredInNameOrderFailuresInDeclaredOrder) {
  TypeConverter c;
  Derived d;
  d.id = "abc";
  d.size = 3;
  // Declared as z, a, m and stored as a, m, z. Two wire names may map to one member: z and m both
  // read id.
  auto t = NewStructType("com.example.derived", {{"z", NewStringType()}, {"a", NewIntegerType()}, {"m", NewStringType()}},
                         &NativeTypeOf<Derived>(), {{"z", "id"}, {"a", "size"}, {"m", "id"}});
  auto v = c.ToQuarn(d, t);
  ASSERT_TRUE(v);
  const auto& s = static_cast<const data::StructValue&>(**v);
  EXPECT_EQ(s.FieldNames(), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(*s.StringField("z"), "abc");
  EXPECT_EQ(static_cast<const data::IntegerValue*>(s.FindField("a"))->Value(), 3);
  EXPECT_EQ(s.Name(), "com.example.derived");

  // Of two bad fields the first declared is the one reported.
  for (bool zFirst : {true, false}) {
    // Both fields are bound to the wrong kind, z expecting an integer from the text id and a
    // expecting text from the integer size. Swapping them changes which one is reported.
    FieldList fields = {{"z", NewIntegerType()}, {"a", NewStringType()}};
    if (!zFirst) std::swap(fields[0], fields[1]);
    auto bad = NewStructType("com.example.derived", fields, &NativeTypeOf<Derived>(), {{"z", "id"}, {"a", "size"}});
    auto r = c.ToQuarn(d, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().back().Args().at("fieldName"), zFirst ? "z" : "a");
  }
}

// Every node of a tree, as a path of field names and list indexes.
using Path = std::vector<std::string>;

// Walks the tree with the parent before its children. The path at is one shared stack, so each
// push needs its matching pop, while out receives copies. The first entry is the empty path of the
// root.
void CollectPaths(const DataValuePtr& v, Path& at, std::vector<Path>& out) {
  // Recorded before the null test, so the empty inside of an unset optional is listed as a place
  // too.
  out.push_back(at);
  if (!v) return;
  switch (v->Type()) {
    case data::DataType::STRUCTURE:
    case data::DataType::ERROR:
      for (const auto& [name, f] : static_cast<const data::StructValue&>(*v).Fields()) {
        at.push_back(name);
        CollectPaths(f, at, out);
        at.pop_back();
      }
      break;
    case data::DataType::LIST: {
      const auto& l = static_cast<const data::ListValue&>(*v).List();
      for (std::size_t i = 0; i < l.size(); ++i) {
        // List positions are written as "#0", "#1" and so on, and the inside of an optional as
        // "?". The value of the first limit has the path limits, #0, value. ReplaceAt relies on
        // the same marks.
        at.push_back("#" + std::to_string(i));
        CollectPaths(l[i], at, out);
        at.pop_back();
      }
      break;
    }
    case data::DataType::OPTIONAL:
      at.push_back("?");
      CollectPaths(static_cast<const data::OptionalValue&>(*v).Value(), at, out);
      at.pop_back();
      break;
    default:
      break;
  }
}

// A copy of the tree with the node at path replaced; nodes off the path are shared.
DataValuePtr ReplaceAt(const DataValuePtr& v, const Path& path, std::size_t i, const DataValuePtr& with) {
  // At the end of the path the replacement is returned as it is, so an empty path replaces the
  // root.
  if (i == path.size()) return with;
  const std::string& step = path[i];
  if (step == "?") {
    return data::NewOptionalValue(ReplaceAt(static_cast<const data::OptionalValue&>(*v).Value(), path, i + 1, with));
  }
  if (step[0] == '#') {
    const auto& src = static_cast<const data::ListValue&>(*v);
    auto l = data::NewListValue();
    // Carries the map mark over. Without it the copy would differ from the source in more than the
    // one node.
    if (src.IsMap()) l->MarkAsMap();
    std::size_t idx = std::stoul(step.substr(1));
    for (std::size_t k = 0; k < src.List().size(); ++k) {
      l->Add(k == idx ? ReplaceAt(src.List()[k], path, i + 1, with) : src.List()[k]);
    }
    return l;
  }
  const auto& src = static_cast<const data::StructValue&>(*v);
  // Keeps the kind as well: rebuilding an error as a plain structure would make the conversion
  // fail for another reason than the planted one.
  auto copy = v->Type() == data::DataType::ERROR ? data::StructValuePtr(data::NewErrorValue(src.Name(), src.Fields()))
                                                 : data::NewStructValue(src.Name(), src.Fields());
  copy->SetField(step, ReplaceAt(src.Fields().at(step), path, i + 1, with));
  return copy;
}

TEST(Converter, WrongKindsAtEveryLevelFail) {
  TypeConverter c;
  auto dv = c.ToQuarn(Full(), Sample::Type__());
  ASSERT_TRUE(dv);
  std::vector<Path> paths;
  Path at;
  CollectPaths(*dv, at, paths);
  // Guards the loop below: if CollectPaths stopped finding nodes, few or no cases would run and
  // the test would pass without checking anything.
  ASSERT_GT(paths.size(), 60u);
  auto def = *ConvertToDataDefinition(Sample::Type__());
  for (const Path& p : paths) {
    if (p.empty() || p[0] == "extra" || p[0] == "any") continue;  // dynamic and opaque take anything
    // Joins the path into text such as /limits/#0/value, so a failed check tells which node was
    // replaced.
    std::string where;
    for (const auto& s : p) where += "/" + s;
    auto broken = ReplaceAt(*dv, p, 0, data::NewVoidValue());
    auto r = c.ToNative<Sample>(broken, Sample::Type__());
    // A map entry that is no structure is skipped by the converter; only
    // validation refuses it.
    bool mapEntry = p.size() == 2 && (p[0] == "limits" || p[0] == "by_id");
    // A path like limits, #0 has two steps and names a whole map entry, the one spot where a void
    // value must still convert. The definition has to refuse the value in either case.
    EXPECT_EQ(bool(r), mapEntry) << where;
    EXPECT_FALSE(def->Validate(broken.get()).empty()) << where;
    // A hole where a value should be never crashes, whatever it gives.
    auto hole = ReplaceAt(*dv, p, 0, nullptr);
    (void)c.ToNative<Sample>(hole, Sample::Type__());
    (void)def->Validate(hole.get());
  }
}

TEST(Converter, BadInputFailsCleanly) {
  TypeConverter c;
  // Wrong kinds at every level of the sample.
  auto dv = c.ToQuarn(Full(), Sample::Type__());
  ASSERT_TRUE(dv);
  const auto& full = static_cast<const data::StructValue&>(**dv);
  for (const auto& [name, _] : full.Fields()) {
    auto broken = data::NewStructValue(full.Name(), full.Fields());
    // Void is not a kind that the other bindings here can read, so the replaced field is the sole
    // cause of the failure.
    broken->SetField(name, data::NewVoidValue());
    auto r = c.ToNative<Sample>(broken, Sample::Type__());
    if (name == "any") continue;  // opaque takes any value
    ASSERT_FALSE(r) << name;
    // The last message is the outermost one, so it concerns the field of Sample whatever the kind
    // underneath reported first.
    EXPECT_EQ(r.error().back().ID(), "quarn.bindings.typeconverter.struct.field.invalid") << name;
  }
  EXPECT_FALSE(c.ToNative<Sample>(data::NewIntegerValue(1), Sample::Type__()));
  EXPECT_FALSE(c.ToNative<Sample>(nullptr, Sample::Type__()));

  // 10,000 levels of nesting, both directions.
  DataValuePtr deep;
  // Builds the chain from the inside out: the first node has an unset next, and each later node
  // wraps the one before it.
  for (int i = 0; i < 10000; ++i) {
    auto n = data::NewStructValue("com.example.node");
    n->SetStringField("name", "n");
    n->SetField("children", data::NewListValue());
    n->SetField("next", data::NewOptionalValue(deep));
    deep = n;
  }
  auto r = c.ToNative<Node>(deep, Node::Type__());
  ASSERT_FALSE(r);
  // The converter recurses, so a depth limit has to stop it before the stack runs out. The cause
  // is the first message, followed by those of the levels around it.
  EXPECT_EQ(r.error().front().ID(), "quarn.data.nesting.too.deep");

  auto chain = std::make_shared<Node>();
  // Plain pointer to the current end; the nodes are owned by the chain that starts at the head.
  Node* tail = chain.get();
  for (int i = 0; i < 10000; ++i) {
    tail->next = std::make_shared<Node>();
    tail = tail->next.get();
  }
  auto q = c.ToQuarn(*chain, Node::Type__());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().front().ID(), "quarn.data.nesting.too.deep");
  // Unlink iteratively; the native chain would otherwise die recursively.
  for (auto p = std::move(chain); p;) p = std::move(p->next);

  // A huge list converts.
  std::vector<std::int64_t> huge(1'000'000, 7);
  // The limit concerns depth and not size: a million elements lie on a single level and must pass
  // in both directions.
  auto hl = c.ToQuarn(huge, NewListType(NewIntegerType()));
  ASSERT_TRUE(hl);
  auto hb = c.ToNative<std::vector<std::int64_t>>(*hl, NewListType(NewIntegerType()));
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->size(), huge.size());
}

}  // namespace
}  // namespace quarn::bindings

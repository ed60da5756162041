/*
 * Checks both rendered texts and the typed parameters against small English and French bundles.
 * The fixture sets up the localizer before each test, and Caller makes an execution context with a
 * chosen language and time zone. Some tests also call the formatting steps directly, for values
 * that a whole message would not show.
 */
#include "quarnlib/util/localizer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarn::util {
namespace {

using namespace std::chrono;
using standard::LocalizationParam;

// GoogleTest builds a fresh fixture for each test; loc has no factory until SetUp has added both
// bundles.
class LocalizerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto f = std::make_shared<l10n::MessageFactory>();
    std::istringstream en(
        "disk.low = Datastore {0} has {free} GB free\n"
        "plain = Nothing to say\n"
        "when = Started at {t}\n"
        "count = {n} items\n"
        "only = only {a}\n");
    // French has two of the five messages, so a test must use disk.low or when to see the two
    // texts differ in language.
    std::istringstream fr(
        "disk.low = Le datastore {0} a {free} Go libres\n"
        "when = Commencé à {t}\n");
    ASSERT_TRUE(f->AddBundle("en", en));
    ASSERT_TRUE(f->AddBundle("fr", fr));
    loc.MessageFactory = f;
  }

  core::ExecutionContextPtr Caller(std::optional<std::string> lang, std::optional<std::string> tz = std::nullopt) {
    core::ApplicationContext::Map m;
    if (lang) m["accept-language"] = *lang;
    if (tz) m["timezone"] = *tz;
    return core::NewExecutionContext(core::NewApplicationContext(m), nullptr);
  }

  Localizer loc;
  // 2024-03-05 07:08:09 UTC, a Tuesday.
  TimePoint when = sys_days{year{2024} / 3 / 5} + 7h + 8min + 9s;
};

TEST_F(LocalizerTest, PlainMessage) {
  auto m = loc.GetPlainLocalizableMessage(Caller("de").get(), "plain");
  EXPECT_EQ(m.Id, "plain");
  EXPECT_EQ(m.DefaultMessage, "Nothing to say");
  EXPECT_EQ(m.Localized, "Nothing to say");  // no German bundle: English
  EXPECT_TRUE(m.Args.empty());
  EXPECT_FALSE(m.Params);
  auto dv = standard::GetDataValue__(m);
  EXPECT_TRUE(dv);
}

TEST_F(LocalizerTest, CallerLocaleAndDefault) {
  // 2.5 is printed with two digits, as 2.50, and that precision is stored beside the raw value.
  auto m = loc.GetLocalizableMessage(Caller("fr").get(), "disk.low", {{"0", "ds1"}, {"free", 2.5}});
  EXPECT_EQ(m.Localized, "Le datastore ds1 a 2.50 Go libres");
  EXPECT_EQ(m.DefaultMessage, "Datastore ds1 has 2.50 GB free");
  EXPECT_TRUE(m.Args.empty());
  ASSERT_TRUE(m.Params);
  ASSERT_EQ(m.Params->size(), 2u);
  EXPECT_EQ(m.Params->at("0").S, "ds1");
  EXPECT_EQ(m.Params->at("free").D, 2.5);
  EXPECT_EQ(m.Params->at("free").Precision, 2);

  // Without an application context the two texts are the same.
  auto bare = core::NewExecutionContext(nullptr, nullptr);
  // The literal 1 is an int and so lands in I; it prints as 1, not with two decimals as 2.5 does
  // above.
  auto same = loc.GetLocalizableMessage(bare.get(), "disk.low", {{"0", "x"}, {"free", 1}});
  EXPECT_EQ(same.Localized, same.DefaultMessage);
  EXPECT_EQ(same.DefaultMessage, "Datastore x has 1 GB free");
  EXPECT_EQ(same.Params->at("free").I, 1);
}

TEST_F(LocalizerTest, EmptyParamsArePresent) {
  auto m = loc.GetLocalizableMessage(Caller(std::nullopt).get(), "plain", {});
  ASSERT_TRUE(m.Params);
  EXPECT_TRUE(m.Params->empty());
}

TEST_F(LocalizerTest, DateTimesInTheCallersZone) {
  // Paris is one hour ahead of UTC in early March, so 07:08 becomes 08:08 for the caller, while
  // the default text stays in UTC. The short format leaves out the seconds.
  auto m = loc.GetLocalizableMessage(Caller("fr", "Europe/Paris").get(), "when", {{"t", when}});
  EXPECT_EQ(m.DefaultMessage, "Started at 2024-03-05 07:08");
  EXPECT_EQ(m.Localized, "Commencé à 2024-03-05 08:08");
  ASSERT_TRUE(m.Params->at("t").Dt);
  EXPECT_EQ(m.Params->at("t").Format->Text(), "SHORT_DATE_TIME");
}

TEST_F(LocalizerTest, LocalizationParamTexts) {
  l10n::MessageFormatter f = loc.MessageFactory->GetDefaultFormatter();
  auto lp = [](auto set) {
    LocalizationParam p;
    set(p);
    return p;
  };
  // The cases cover which field wins, rounding (3.14159 gives 3.142 with precision 3, 3 with
  // precision 0 and 3.14 with none set), params without a printable value, and dates in named,
  // unknown and absent formats.
  struct Case {
    LocalizationParam p;
    const char* want;
  } cases[] = {
      {lp([](auto& p) { p.S = "txt"; p.I = 3; }), "txt"},
      {lp([](auto& p) { p.I = -42; }), "-42"},
      {lp([](auto& p) { p.D = 3.14159; p.Precision = 3; }), "3.142"},
      {lp([](auto& p) { p.D = 3.14159; p.Precision = 0; }), "3"},
      {lp([](auto& p) { p.D = 3.14159; }), "3.14"},
      {lp([](auto& p) { p.L = standard::NestedLocalizableMessage{.Id = "x", .Params = std::nullopt}; }), ""},
      {lp([](auto& p) { p.Precision = 2; }), ""},
      {LocalizationParam{}, ""},
      {lp([this](auto& p) { p.Dt = when; p.Format = standard::LocalizationParamDateTimeFormatEnum("FULL_DATE_TIME"); }),
       "2024 Mar 05, Tue 07:08:09 UTC"},
      {lp([this](auto& p) { p.Dt = when; p.Format = standard::LocalizationParamDateTimeFormatEnum("MED_TIME"); }),
       "07:08:09"},
      {lp([this](auto& p) { p.Dt = when; p.Format = standard::LocalizationParamDateTimeFormatEnum("NO_SUCH"); }), ""},
      {lp([this](auto& p) { p.Dt = when; }), "2024-03-05 07:08"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLocalizationParam(c.p, f), c.want);
}

TEST_F(LocalizerTest, KindsThatDoNotConvert) {
  LocalizationParam ready;
  ready.S = "given";
  // Only {n} occurs in the template, so the other three parameters show up in Params alone.
  auto m = loc.GetLocalizableMessage(Caller("en").get(), "count",
                                     {{"n", 7u}, {"flag", true}, {"none", nullptr}, {"ready", ready}});
  EXPECT_EQ(m.DefaultMessage, "7 items");
  // at throws for a missing name, so the entries must exist even though they hold nothing.
  for (const char* name : {"n", "flag", "none"}) {
    const LocalizationParam& p = m.Params->at(name);
    EXPECT_TRUE(!p.S && !p.Dt && !p.I && !p.D && !p.L && !p.Format && !p.Precision) << name;
  }
  EXPECT_EQ(m.Params->at("ready"), ready);
  // The largest 64-bit unsigned value shows that u is not passed through a signed type, which
  // could not hold it.
  l10n::Params texts = formatParams({{"b", true}, {"u", std::uint64_t{18446744073709551615u}}, {"r", ready}},
                                    loc.MessageFactory->GetDefaultFormatter());
  EXPECT_EQ(texts.at("b"), "true");
  EXPECT_EQ(texts.at("u"), "18446744073709551615");
  EXPECT_EQ(texts.at("r"), "given");
}

TEST_F(LocalizerTest, UnknownIdAndParameterNamedZero) {
  auto m = loc.GetLocalizableMessage(Caller("fr").get(), "no.such.id", {});
  EXPECT_EQ(m.Id, "no.such.id");
  EXPECT_EQ(m.DefaultMessage, "Unknown message ID no.such.id requested");
  EXPECT_EQ(m.Localized, "Unknown message ID no.such.id requested");
  // A null context uses the default formatter; "0" is an ordinary name matched by {0}, and a text
  // may stand where other calls pass a number.
  auto z = loc.GetLocalizableMessage(nullptr, "disk.low", {{"0", "d"}, {"free", "many"}});
  EXPECT_EQ(z.DefaultMessage, "Datastore d has many GB free");
  EXPECT_EQ(z.Params->at("0").S, "d");
}

}  // namespace
}  // namespace quarn::util

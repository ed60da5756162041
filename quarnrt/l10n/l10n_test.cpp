#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarnrt/l10n/error.h"
#include "quarnrt/l10n/message_factory.h"
#include "quarnrt/log/logger.h"

namespace quarn::l10n {
namespace {

// Collects what the framework logs.
class CaptureLogger : public log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view m) override { lines.emplace_back(m); }
  void Info(std::string_view) override {}
  std::vector<std::string> lines;
};

class L10nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<CaptureLogger>();
    log::SetLogger(capture);
  }
  void TearDown() override { log::SetLogger(std::make_shared<log::DefaultLogger>()); }
  bool Logged(std::string_view part) const {
    for (const auto& l : capture->lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<CaptureLogger> capture;
};

zelc::Status Load(MessageFactory& f, std::string_view locale, const std::string& text) {
  std::istringstream in(text);
  return f.AddBundle(locale, in);
}

TEST_F(L10nTest, BundleLinesAreTrimmedAndCommentsSkipped) {
  MessageFactory f;
  ASSERT_TRUE(Load(f, "en", "# comment\n\n   greet  =   Hello {name}  \nother=x=y\n"));
  auto fmt = f.GetFormatterForLocalizationParams("", "", "");
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->GetLocalizedMessage("greet", {{"name", "Ann"}}), "Hello Ann");
  EXPECT_EQ(fmt->GetLocalizedMessage("other", {}), "x=y");
}

TEST_F(L10nTest, BundleErrors) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"=text only\n", "No key for value: text only in catalog file"},
      {"no equals sign\n", "No value for key: no equals sign in catalog file"},
      {"key =   \n", "No value for key: key in catalog file"},
      {"=\n", "No value for key:  in catalog file"},
  };
  for (const auto& c : cases) {
    MessageFactory f;
    auto st = Load(f, "en", "good = kept\n" + c.text + "late = lost\n");
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.want);
    // Entries before the failure stay.
    EXPECT_EQ(f.GetDefaultFormatter().GetLocalizedMessage("good", {}), "kept");
    EXPECT_EQ(f.GetDefaultFormatter().GetLocalizedMessage("late", {}), "Unknown message ID late requested");
  }
  MessageFactory f;
  EXPECT_FALSE(Load(f, "not a tag!", "a=b\n"));
  EXPECT_FALSE(Load(f, "en", "k = " + std::string(70 * 1024, 'x') + "\n"));
}

TEST_F(L10nTest, BundleFilesLoadPerLocale) {
  char tmpl[] = "/tmp/l10n_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::ofstream(dir / "en.properties") << "hello = Hello\n";
  std::ofstream(dir / "fr.properties") << "hello = Bonjour\n";
  MessageFactory f;
  ASSERT_TRUE(f.AddBundles({{"en", (dir / "en.properties").string()}, {"fr", (dir / "fr.properties").string()}}));
  auto fr = f.GetFormatterForLocalizationParams("fr", "", "");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->GetLocalizedMessage("hello", {}), "Bonjour");
  auto missing = f.AddBundles({{"ja", (dir / "ja.properties").string()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(zelc::ErrNotExist));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(GetErrorsString(Messages{NewError("a", "first", {}), NewError("b", "second", {})}), "first; second");
}

TEST_F(L10nTest, RenderingLogsParameterMismatches) {
  MessageFactory f;
  ASSERT_TRUE(Load(f, "en", "two = From {a} to {b}\n"));
  const auto& fmt = f.GetDefaultFormatter();
  EXPECT_EQ(fmt.GetLocalizedMessage("two", {{"a", "x"}, {"c", "z"}}), "From x to {b}");
  EXPECT_TRUE(Logged("Error constructing message two: Invalid parameter c"));
  EXPECT_TRUE(Logged("Error constructing message two: Insufficient parameters provided for message From x to {b}"));
  EXPECT_EQ(fmt.GetLocalizedMessage("missing.id", {}), "Unknown message ID missing.id requested");
  // A value that itself contains the placeholder is not replaced again.
  EXPECT_EQ(fmt.GetLocalizedMessage("two", {{"a", "{a}"}, {"b", "y"}}), "From {a} to y");
}

TEST_F(L10nTest, AcceptLanguageSelectsBundle) {
  MessageFactory f;
  for (const char* l : {"en", "es", "fr", "ja"}) ASSERT_TRUE(Load(f, l, std::string("hi = hi-") + l + "\n"));
  EXPECT_EQ(f.Languages(), (std::vector<std::string>{"en", "es", "fr", "ja"}));
  struct Case {
    const char* accept;
    const char* want;
  } cases[] = {
      {"ja", "ja"},
      {"de", "en"},
      {"fr;q=0.5, es;q=0.9", "es"},
      {"de, fr;q=0.2", "fr"},
      {"fr-CA", "en"},  // a regional variant keeps its region on the match
      {"*", "en"},
      {"garbage;;;", "en"},
      {"", "en"},
  };
  for (const auto& c : cases) {
    auto fmt = f.GetFormatterForLocalizationParams(c.accept, "", "");
    ASSERT_TRUE(fmt) << c.accept;
    EXPECT_EQ(fmt->AcceptLocale(), c.want) << c.accept;
    EXPECT_EQ(fmt->GetLocalizedMessage("hi", {}), std::string("hi-") + c.want) << c.accept;
  }
  auto fmt = f.GetFormatterForLocalizationParams("ja", "fr", "Asia/Tokyo");
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->FormatLocale(), "fr");
  EXPECT_EQ(fmt->TimeZoneName(), "Asia/Tokyo");
}

TEST_F(L10nTest, FormatterNeedsEnglishAndKnownZone) {
  MessageFactory fr;
  ASSERT_TRUE(Load(fr, "fr", "a = b\n"));
  auto r = fr.GetFormatterForLocalizationParams("fr", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Invalid catalog state. No english messages available. 'en' catalog should be added because it is the "
            "default language");
  MessageFactory en;
  ASSERT_TRUE(Load(en, "en", "a = b\n"));
  EXPECT_FALSE(en.GetFormatterForLocalizationParams("", "", "Mars/Olympus"));
  EXPECT_TRUE(Logged("Error loading time zone from Mars/Olympus"));
}

TEST_F(L10nTest, FormatsNumbersAndDates) {
  using namespace std::chrono;
  MessageFactory f;
  ASSERT_TRUE(Load(f, "en", "a = b\n"));
  const auto& fmt = f.GetDefaultFormatter();
  EXPECT_EQ(fmt.FormatFloat(std::nullopt, 3.14159), "3.14");
  EXPECT_EQ(fmt.FormatFloat(0, 3.14159), "3");
  MessageFactory p0(std::nullopt, 0);
  EXPECT_EQ(p0.GetDefaultFormatter().FormatFloat(std::nullopt, 2.5), "2");

  TimePoint t = sys_days{year{2024} / 3 / 5} + 14h + 7min + 9s;
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"SHORT_DATE", "2024-03-05"},          {"MED_DATE", "2024 Mar 05"},
      {"LONG_DATE", "2024 Mar 05"},          {"FULL_DATE", "2024 Mar 05, Tue"},
      {"SHORT_TIME", "14:07"},               {"MED_TIME", "14:07:09"},
      {"LONG_TIME", "14:07:09 UTC"},         {"FULL_TIME", "14:07:09 UTC"},
      {"SHORT_DATE_TIME", "2024-03-05 14:07"}, {"MED_DATE_TIME", "2024 Mar 05 14:07:09"},
      {"LONG_DATE_TIME", "2024 Mar 05 14:07:09 UTC"}, {"FULL_DATE_TIME", "2024 Mar 05, Tue 14:07:09 UTC"},
      {"FOO", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt.FormatDateTime(t, c.name), c.want) << c.name;
  EXPECT_EQ(fmt.FormatDateTime(t), "2024-03-05 14:07");

  auto paris = f.GetFormatterForLocalizationParams("", "", "Europe/Paris");
  ASSERT_TRUE(paris);
  EXPECT_EQ(paris->FormatDateTime(t, "LONG_TIME"), "15:07:09 CET");
  EXPECT_EQ(fmt.FormatInterfaceParam(std::int64_t{42}), "42");
  EXPECT_EQ(fmt.FormatInterfaceParam(2.0), "2.00");
  EXPECT_EQ(fmt.FormatInterfaceParam(true), "true");
  EXPECT_EQ(fmt.FormatInterfaceParam(t), "2024-03-05 14:07");
}

TEST_F(L10nTest, RuntimeErrorsRenderFromTheCatalogAndLog) {
  Error e = NewRuntimeError("quarn.data.validate.mismatch", {{"expectedType", "STRING"}, {"actualType", "nil"}});
  EXPECT_EQ(e.ID(), "quarn.data.validate.mismatch");
  EXPECT_EQ(e.Text(), "Type mismatch - expected an object of type 'STRING', but got 'nil'");
  EXPECT_TRUE(Logged(e.Text()));
  Error noParams = NewRuntimeErrorNoParam("quarn.data.structure.field.missing");
  EXPECT_EQ(noParams.Text(), "Field '{fieldName}' missing from structure '{structName}'");
  EXPECT_TRUE(Logged("Insufficient parameters"));
  EXPECT_EQ(&DefaultMessageFormatter(), &DefaultMessageFormatter());

  zelc::Error asError = e.ToError();
  EXPECT_EQ(asError.Text(), e.Text());
  ASSERT_NE(Error::FromError(asError), nullptr);
  EXPECT_EQ(*Error::FromError(asError), e);
  EXPECT_EQ(Error::FromError(zelc::Error::Wrap(asError, "outer")), nullptr);
  EXPECT_EQ(Error::FromError(zelc::Error("plain")), nullptr);
}

}  // namespace
}  // namespace quarn::l10n

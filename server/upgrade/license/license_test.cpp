#include "server/upgrade/license/license.h"

#include <gtest/gtest.h>

#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::license {
namespace {

TEST(LicenseLocale, ChoosesASupportedLocaleOrEnglish) {
  fakes::LogCapture log;
  struct Case {
    const char* requested;
    const char* chosen;
    bool warned;
  } cases[] = {
      {"fr-FR", "fr", false},        {"ja", "ja", false},   {"es-ES,es;q=0.9", "es", false},
      {"  fr  ", "fr", false},       {"de-DE", "en", true}, {"EN", "en", true},
      {"zh-CN", "en", true},         {"zh-TW", "en", true}, {"", "en", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    log.Clear();
    EXPECT_EQ(validateAndTransformLocale(Context::Background(), c.requested), c.chosen);
    EXPECT_EQ(!log.Containing("Defaulting to en").empty(), c.warned);
  }
}

TEST(LicenseFile, OnlyTheTextBetweenExactlyTwoBackquotes) {
  struct Case {
    const char* text;
    std::optional<std::string> agreement;
  } cases[] = {
      {"const eula = `Terms \\n of use`;\n", "Terms \\n of use"},
      {"``", ""},
      {"no backquote", std::nullopt},
      {"one ` only", std::nullopt},
      {"`a`b`", std::nullopt},
      {"`a`b`c`", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseEULAFileContent(Context::Background(), c.text);
    ASSERT_EQ(bool(r), c.agreement.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.agreement);
    } else {
      EXPECT_EQ(r.error().Text(), "corrupted file");
    }
  }
}

TEST(LicenseFile, PathsOfTheKinds) {
  EXPECT_EQ(getLocalisationFilePath(Context::Background(), "fr", "/a/eula", kEULA), "/a/eula/eula_fr.ts");
  EXPECT_EQ(getLocalisationFilePath(Context::Background(), "en", "/a/ceip", kCEIP), "/a/ceip/ceip_en.html");
  EXPECT_EQ(getLocalisationFilePath(Context::Background(), "en", "/a/x", "OTHER"), "/a/x");
}

TEST(LicenseFile, ReadIsBoundedAtItsLimit) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "at.txt", std::string(kMaxAgreementBytes, 'x'));
  testutil::WriteFile(dir / "over.txt", std::string(kMaxAgreementBytes + 1, 'x'));
  auto at = ReadWholeFile(dir / "at.txt");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), kMaxAgreementBytes);
  EXPECT_FALSE(ReadWholeFile(dir / "over.txt"));
}

}  // namespace
}  // namespace zelc::upgrade::license

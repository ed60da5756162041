#include "server/upgrade/manifest/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/util/checksum/checksum.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::manifest {
namespace {

TEST(ReleaseDate, TheTwoFormsAndNothingElse) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{"March 5, 2024", "2024-03-05T00:00:00.000Z"},
               {"December 31, 2023", "2023-12-31T00:00:00.000Z"},
               {"2024-03-05T14:07:09+00:00", "2024-03-05T14:07:09.000Z"},
               {"2024-03-05T14:07:09+01:00", std::nullopt},
               {"2024-03-05", std::nullopt},
               {"", std::nullopt},
               {"March 32, 2024", std::nullopt},
               {"January 1, 0001", std::nullopt},  // the zero instant counts as not read
               {"2024-03-05T14:07:09.000Z", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(NormaliseReleaseDate(c.in), c.out) << c.in;
}

Manifest Parsed(const std::string& header) {
  auto m = Decode(R"({"files":{"tarvik-zelc":{"relativePath":"rpms/z.rpm","version":"9.0.2","release":"77"}},)"
                  R"("header":)" + header + "}");
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? *m : Manifest{};
}

TEST(ManifestHeader, NormalisedForms) {
  Context ctx = Context::Background();
  for (const std::string vs : {R"("['9.0.1.0', '9.0.1.1']")", R"(["9.0.1.0","9.0.1.1"])"}) {
    Manifest m = Parsed(R"({"version":"9.0.2.0","releasedate":"March 5, 2024","AllowedSourceVersion":["9.0.0.0"],)"
                        R"("version_supported":)" + vs + R"(,"type":"bugfix"})");
    ASSERT_TRUE(m.ParseUpdate(ctx)) << vs;
    EXPECT_EQ(m.Header.AllowedSourceVersion, (std::vector<std::string>{"9.0.0.0", "9.0.1.0", "9.0.1.1"})) << vs;
    EXPECT_EQ(m.Header.ReleaseDate, "2024-03-05T00:00:00.000Z");
    EXPECT_EQ(m.Header.PayloadType, "BUGFIX");
    EXPECT_EQ(m.Header.Description, "N/A");
    EXPECT_EQ(m.Files.at("tarvik-zelc").RelativePath, "rpms/z.rpm");
  }
  Manifest sec = Parsed(R"({"releasedate":"2024-03-05T14:07:09+00:00","Type":"SECURITY","Summary":"fixes"})");
  ASSERT_TRUE(sec.ParseUpdate(ctx));
  EXPECT_EQ(sec.Header.PayloadType, "SECURITY");  // keys matched without regard to case
  EXPECT_EQ(sec.Header.Description, "fixes");
  EXPECT_EQ(sec.Header.ReleaseDate, "2024-03-05T14:07:09.000Z");
  Manifest noDate = Parsed(R"({"releasedate":"","type":"bugfix"})");
  EXPECT_EQ(noDate.ParseUpdate(ctx).error().Text(), "error while parsing release date");
  EXPECT_EQ(noDate.Header.PayloadType, "bugfix");  // the rest is left as read
  // A value of the wrong type fails the whole decode.
  EXPECT_FALSE(Decode(R"({"header":{"version":9}})"));
  EXPECT_FALSE(Decode(R"({"header":{"RebootRequired":"yes"}})"));
  EXPECT_FALSE(Decode(R"({"header":{"version_supported":{"a":1}}})"));
  EXPECT_FALSE(Decode("not json"));
}

TEST(ManifestReader, TheSignatureIsCheckedFirst) {
  fakes::FakePath path;
  testutil::TempDir dir;
  const std::string file = (dir.path() / "rpm-manifest.json").string();
  testutil::WriteFile(file, R"({"header":{"version":"9.0.2.0","releasedate":"March 5, 2024"}})");
  Context ctx = Context::Background();
  EXPECT_FALSE(NewReader()->ReadLocal(ctx, file));  // no ".sha256"
  testutil::WriteFile(file + ".sha256", std::string(64, '0') + "\n");
  EXPECT_FALSE(NewReader()->ReadLocal(ctx, file));  // does not match
  testutil::WriteFile(file + ".sha256", *util::checksum::GetFile(ctx, file, "sha256") + "\n");
  auto m = NewReader()->ReadLocal(ctx, file);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Header.ReleaseDate, "2024-03-05T00:00:00.000Z");
}

}  // namespace
}  // namespace zelc::upgrade::manifest

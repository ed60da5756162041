/*
 * Checks reading a version out of an OVA and comparing it with the repository's version. The
 * archives are built on the spot with the system's tar in a temporary directory, so GetOvaVersion
 * reads real files. ValidateOvaVersion is given bare Version values and is judged by the id of the
 * message it returns, which needs the localization bundles loaded first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server/component/deployment/ova.h"
#include "server/localization/localization_testing.h"
#include "server/util/file/file.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::deployment {
namespace {

namespace fs = std::filesystem;
using util::appliance::Version;

// The inner text goes in unescaped, so a case can pass broken XML on purpose.
std::string Ovf(const std::string& inner) {
  return R"(<?xml version="1.0"?><Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1">)" + inner + "</Envelope>";
}

// An OVA made with tar from the given members.
std::string MakeOva(const testutil::TempDir& dir, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& members) {
  // Each archive has its own source directory, so members of the same name do not overwrite each
  // other between archives.
  fs::path src = dir.path() / (name + ".d");
  std::string list;
  for (const auto& [m, text] : members) {
    testutil::WriteFile(src / m, text);
    list += " " + m;
  }
  std::string ova = dir / name;
  // Names reach the shell unquoted and must hold no spaces. Members are stored in the order given.
  std::string cmd = "tar -cf " + ova + " -C " + src.string() + list;
  // EXPECT, since ASSERT needs a function that returns void.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ova;
}

TEST(GetOvaVersion, FirstProductSectionOfTheVirtualSystem) {
  Context ctx = Context::Background();
  testutil::TempDir dir;
  // A missing section or version is a success with empty text; unclosed XML is a failure.
  struct Case {
    std::string descriptor;
    bool ok;
    std::string want;
  } cases[] = {
      {Ovf("<VirtualSystem><ProductSection><Product>KR</Product><Version>1.2.3.4</Version></ProductSection>"
           "<ProductSection><Version>9</Version></ProductSection></VirtualSystem>"),
       true, "1.2.3.4"},
      {Ovf("<VirtualSystem><Name>x</Name></VirtualSystem>"), true, ""},
      {Ovf("<References/>"), true, ""},
      {Ovf("<VirtualSystem><ProductSection>"), false, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string ova = MakeOva(dir, "t" + std::to_string(i++) + ".ova", {{"t.ovf", c.descriptor}, {"disk1.vmdk", "d"}});
    auto v = GetOvaVersion(ctx, ova);
    ASSERT_EQ(bool(v), c.ok) << c.descriptor;
    if (v) {
      EXPECT_EQ(v->Version, c.want);
      EXPECT_EQ(v->Build, 0);
    }
  }
  // Without a descriptor the error kind matters, not just the failure.
  auto none = GetOvaVersion(ctx, MakeOva(dir, "none.ova", {{"disk1.vmdk", "d"}}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotExist)) << none.error().Text();
}

// The OVA's local path is a real path, as its checksum and signature
// readers take it: under a file root it is read where it is.
TEST(GetOvaVersion, TheLocalPathIsRealUnderAFileRoot) {
  Context ctx = Context::Background();
  testutil::TempDir dir;
  std::string ova = MakeOva(dir, "r.ova",
                            {{"t.ovf", Ovf("<VirtualSystem><ProductSection><Version>9.0.1</Version></ProductSection>"
                                           "</VirtualSystem>")},
                             {"disk1.vmdk", "d"}});
  util::file::SetRoot(dir.path().string());
  auto v = GetOvaVersion(ctx, ova);
  // Called before the ASSERT, which would leave the test on failure and skip it.
  util::file::SetRoot("");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Version, "9.0.1");
}

TEST(ValidateOvaVersion, ReleaseMustMatchTheRepository) {
  Context ctx = Context::Background();
  localization::testing::Localized loc{localization::testing::FourLocales()};
  ASSERT_TRUE(loc.status);
  constexpr const char* kDiffer = "com.tarvik.korvane.zelc.different_ova_update_repo_versions.error";
  // An empty want means no message. A fifth part in the repository's version is ignored, as in
  // 1.2.3.4.56789, but six parts differ.
  struct Case {
    std::string ova, repo, want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4.56789", ""},
      {"1.2.3.4", "1.2.3.4", ""},
      {"1.2.3.4", "1.2.3.5", kDiffer},
      {"1.2.3.4", "1.2.3.4.5.6", kDiffer},
      {"", "1.2.3.4", "com.tarvik.korvane.zelc.failed_to_retrieve_ova_version.error"},
      {"1.2.3.4", "", "korvane.deployment.migration_upgrade.target_version_not_found_error"},
  };
  for (const auto& c : cases) {
    Version ova, repo;
    ova.Version = c.ova;
    repo.Version = c.repo;
    auto w = ValidateOvaVersion(ctx, ova, repo);
    if (c.want.empty()) {
      EXPECT_TRUE(w.Empty()) << c.ova << " vs " << c.repo;
      continue;
    }
    ASSERT_TRUE(w.HasErrors()) << c.ova << " vs " << c.repo;
    ASSERT_EQ(w.Errors->size(), 1u);
    EXPECT_EQ((*w.Errors)[0].Id, c.want) << c.ova << " vs " << c.repo;
  }
}

}  // namespace
}  // namespace zelc::component::deployment

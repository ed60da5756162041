/*
 * Checks the splitting of OVA locations, the search in a mounted image folder and the findings
 * about a local OVA, using literal URLs and real files in temporary folders. Tables hold the input
 * next to the expected result, and a loop calls the function under test once per row. Cases that
 * do not fit a table, such as a bad URL or a broken certificate, are single calls. The certificate
 * test needs openssl on the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "server/component/deployment/ova.h"
#include "server/localization/localization_testing.h"
#include "server/util/checksum/checksum.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::deployment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A self-signed certificate made for these tests only.
std::string TestCertificate(const testutil::TempDir& dir) {
  // An empty string stands for failure, so the caller must test for it before use. Key and
  // certificate both land in dir.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ova-test -days 2 -keyout " +
                    (dir / "k.pem") + " -out " + (dir / "c.pem") + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  return testutil::ReadFile(dir / "c.pem");
}

// The texts a message was made with, by position.
std::vector<std::string> ArgsOf(const quarn::standard::LocalizableMessage& m) {
  // Args wins when filled. Otherwise Params is read under the keys "0", "1" and so on up to the
  // first gap, so keys "0" and "2" give one text.
  if (!m.Args.empty()) return m.Args;
  std::vector<std::string> out;
  for (size_t i = 0; m.Params && m.Params->contains(std::to_string(i)); ++i)
    out.push_back(m.Params->at(std::to_string(i)).S.value_or(""));
  return out;
}

upgrade::datamodels::UpgradeParameters Params(upgrade::datamodels::OvaInformation ova) {
  upgrade::datamodels::UpgradeParameters p;
  p.Deployment.Ova = std::move(ova);
  return p;
}

// Rows cover missing and surplus slashes after "file:", a file directly under the root, an
// upper-case scheme that skips the rewriting, a query that must stay on the folder's URL, and
// trailing slashes, where "/a/b//" splits into "/a" and "b".
TEST(CreateDownloadParams, LocationsSplitIntoFolderAndFile) {
  Context ctx = Context::Background();
  struct Case {
    std::string location, url, path;
  } cases[] = {
      {"file:/storage/ova/target.ova", "file:///storage/ova", "target.ova"},
      {"file:storage/ova/target.ova", "file:///storage/ova", "target.ova"},
      {"file:////storage/ova/target.ova", "file:///storage/ova", "target.ova"},
      {"file:/x.ova", "file:///", "x.ova"},
      {"FILE:/x.ova", "FILE:/", "x.ova"},
      {"https://repo.example:8443/a/b/t.ova?sig=1&x=2", "https://repo.example:8443/a/b?sig=1&x=2", "t.ova"},
      {"https://repo.example/a/b//", "https://repo.example/a", "b"},
  };
  for (const auto& c : cases) {
    auto r = CreateDownloadParams(ctx, Params({.Location = c.location, .SSLVerify = true}));
    ASSERT_TRUE(r.Status) << c.location << ": " << r.Status.error().Text();
    EXPECT_EQ(r.Repository.URL, c.url) << c.location;
    EXPECT_EQ(r.File.Path, c.path) << c.location;
    EXPECT_TRUE(r.File.SkipLocalCopy);
    EXPECT_EQ(r.File.DownloadTimeout, 4h);
    EXPECT_EQ(r.File.ChecksumAlgorithm, "sha256");
    EXPECT_FALSE(r.Repository.InsecureSkipVerify);
    EXPECT_FALSE(r.Repository.Certificate.has_value());
  }
  // "port" is no number, so parsing the location fails and the result keeps an empty repository.
  auto bad = CreateDownloadParams(ctx, Params({.Location = "https://h:port/x.ova"}));
  EXPECT_FALSE(bad.Status);
  EXPECT_EQ(bad.Repository, repo::Repository{});
}

TEST(CreateDownloadParams, TlsAndChecksumSettings) {
  Context ctx = Context::Background();
  testutil::TempDir dir;
  const std::string pem = TestCertificate(dir);
  ASSERT_FALSE(pem.empty()) << "openssl could not make a certificate";
  // Has to exist before the first call, whose warning is looked for below.
  fakes::LogCapture log;

  // The unreadable certificate must not matter while SSLVerify is off. The checksum comes without
  // an algorithm, which gives sha256 and a warning.
  auto insecure = CreateDownloadParams(ctx, Params({.Location = "https://h/o/t.ova", .SSLVerify = false,
                                                    .Checksum = "ab", .Certificate = "garbage"}));
  ASSERT_TRUE(insecure.Status);
  EXPECT_TRUE(insecure.Repository.InsecureSkipVerify);
  EXPECT_FALSE(insecure.Repository.Certificate.has_value());
  EXPECT_EQ(insecure.File.Checksum, "ab");
  EXPECT_EQ(insecure.File.ChecksumAlgorithm, "sha256");
  EXPECT_TRUE(log.Has(pkg::logger::Level::Warning,
                      "Validate local OVA file: checksum algorithm is missing but checksum is provided, using sha256"));

  // An algorithm that is given stays, even with no checksum beside it.
  auto pinned = CreateDownloadParams(
      ctx, Params({.Location = "https://h/o/t.ova", .SSLVerify = true, .ChecksumAlgorithm = "sha512", .Certificate = pem}));
  ASSERT_TRUE(pinned.Status) << pinned.Status.error().Text();
  ASSERT_TRUE(pinned.Repository.Certificate.has_value());
  EXPECT_FALSE(pinned.Repository.Certificate->empty());
  EXPECT_EQ(pinned.File.ChecksumAlgorithm, "sha512");

  // A BEGIN line without a valid body or END cannot be parsed. The file fields are already filled
  // by then, so the empty File shows that the error return drops them.
  auto broken = CreateDownloadParams(ctx, Params({.Location = "https://h/o/t.ova", .SSLVerify = true,
                                                  .Certificate = "-----BEGIN CERTIFICATE-----\nxx\n"}));
  EXPECT_FALSE(broken.Status);
  EXPECT_EQ(broken.File, repo::File{});
}

// The extension must match exactly, so readme.txt beside one OVA is fine and target.OVA counts as
// none.
TEST(GetOvaPathInIso, ExactlyOneOva) {
  Context ctx = Context::Background();
  struct Case {
    std::vector<std::string> files;
    bool ok;
  } cases[] = {
      {{"target.ova", "readme.txt"}, true},
      {{"a.ova", "b.ova"}, false},
      {{}, false},
      {{"target.OVA"}, false},
  };
  for (const auto& c : cases) {
    testutil::TempDir iso;
    // Made for the row without files too, which makes that an empty folder and not a missing one.
    fs::create_directories(iso.path() / "krsa");
    for (const auto& f : c.files) testutil::WriteFile(iso.path() / "krsa" / f, "x");
    auto r = GetOvaPathInIso(ctx, iso.path().string());
    ASSERT_EQ(bool(r), c.ok) << c.files.size();
    if (r) {
      EXPECT_EQ(r->Path, iso / "krsa/target.ova");
      EXPECT_EQ(r->LocalPath, r->Path);
      EXPECT_TRUE(r->SkipLocalCopy);
    } else {
      EXPECT_EQ(r.error().Text(), "there should be one ova file in the iso folder");
    }
  }
  // Here krsa itself is missing: the error comes from opening the folder and must differ from the
  // one about the number of files.
  testutil::TempDir empty;
  auto missing = GetOvaPathInIso(ctx, empty.path().string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text(), "there should be one ova file in the iso folder");
}

TEST(ValidateLocalOva, FileAndChecksumFindings) {
  Context ctx = Context::Background();
  auto bundles = localization::testing::FourLocales();
  // Adds English texts with placeholders for the two messages whose arguments are compared below.
  bundles["en"] +=
      "korvane.deployment.migration_upgrade.failed_to_find_offline_ova.error = No OVA at {0}.\n"
      "korvane.deployment.migration_upgrade.different_checksum.error = Checksum {0} expected, {1} found.\n";
  localization::testing::Localized loc{bundles};
  ASSERT_TRUE(loc.status);
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "real.ova", "the appliance image");
  // The link leads to a regular file and must pass; the folder carries an .ova name and must not.
  fs::create_symlink(dir.path() / "real.ova", dir.path() / "link.ova");
  fs::create_directories(dir.path() / "folder.ova");
  auto sum = util::checksum::GetFile(ctx, (dir / "real.ova"), "sha256");
  ASSERT_TRUE(sum);
  // Upper case and colon-separated pairs ("ab12" as "ab:12") are other spellings of the same
  // digest and have to match.
  std::string upper = *sum;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string colons;
  for (size_t i = 0; i < sum->size(); i += 2) colons += (i ? ":" : "") + sum->substr(i, 2);
  // A sha256 in hex has 64 digits too, so the mismatch lies in the value and not in the length.
  const std::string wrong(64, '0');

  struct Case {
    std::string file, checksum, algorithm;
    std::string want;  // the one error's ID, or empty for none
  } cases[] = {
      {"link.ova", upper, "sha256", ""},
      {"real.ova", colons, "SHA256", ""},
      {"real.ova", "", "sha256", ""},
      {"missing.ova", *sum, "sha256", "korvane.deployment.migration_upgrade.failed_to_find_offline_ova.error"},
      {"folder.ova", *sum, "sha256", "korvane.deployment.migration_upgrade.offline_ova_is_not_regular_file.error"},
      {"real.ova", wrong, "sha256", "korvane.deployment.migration_upgrade.different_checksum.error"},
      {"real.ova", *sum, "md5", "korvane.deployment.migration_upgrade.failed_to_validate_offline_ova_checksum.error"},
      {"real.ova", *sum, "", "korvane.deployment.migration_upgrade.ova_checksum.error"},
      // Nothing left to compare proves nothing.
      {"real.ova", ": :", "sha256", "korvane.deployment.migration_upgrade.failed_to_validate_offline_ova_checksum.error"},
  };
  repo::Repository r;
  r.URL = "file://" + dir.path().string();
  for (const auto& c : cases) {
    repo::File f;
    f.Path = c.file;
    f.Checksum = c.checksum;
    f.ChecksumAlgorithm = c.algorithm;
    f.SkipLocalCopy = true;
    auto [w, st] = ValidateLocalOva(ctx, r, f);
    // A finding about the OVA is no failed status; rows with errors must come back Ok too.
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_FALSE(w.Info.has_value() && !w.Info->empty());
    EXPECT_FALSE(w.Warnings.has_value() && !w.Warnings->empty());
    if (c.want.empty()) {
      EXPECT_FALSE(w.HasErrors()) << c.file << " " << c.checksum << ": " << (*w.Errors)[0].Id;
      continue;
    }
    ASSERT_TRUE(w.HasErrors()) << c.file << " " << c.checksum;
    // One error and no more: the missing file and the folder also carry a checksum, which must not
    // be looked at after the first finding.
    ASSERT_EQ(w.Errors->size(), 1u);
    EXPECT_EQ((*w.Errors)[0].Id, c.want) << c.file << " " << c.checksum << " " << c.algorithm;
    if (c.want.ends_with("different_checksum.error")) {
      // Expected sum first, found sum second, as in the message's {0} and {1}.
      EXPECT_EQ(ArgsOf((*w.Errors)[0].Message), (std::vector<std::string>{wrong, *sum}));
    }
    if (c.want.ends_with("failed_to_find_offline_ova.error")) {
      EXPECT_EQ(ArgsOf((*w.Errors)[0].Message), (std::vector<std::string>{dir / "missing.ova"}));
    }
  }
}

}  // namespace
}  // namespace zelc::component::deployment

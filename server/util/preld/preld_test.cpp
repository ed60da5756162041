/*
 * Drives the preld functions against files put under a test root: the appliance's version file,
 * the switch override file and the depot settings. The fixture clears the process-wide answer of
 * Supported around each test, and the tests then check returned paths together with the log lines
 * that tell why a path was chosen.
 */
#include "server/util/preld/preld.h"

#include <gtest/gtest.h>

#include <chrono>

#include "server/util/appliance/version.h"
#include "server/util/fss/fss.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::preld {
namespace {

// The kept answer outlives a test, so it is dropped on both sides; otherwise one test's appliance
// would decide the result of the next.
class PreldTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ResetForTest();
  }
  void TearDown() override {
    ResetForTest();
    RootedTest::TearDown();
  }
  // switchValue goes into the JSON as raw text: true makes a boolean, while a value with its own
  // quotes makes a string.
  void Appliance(const std::string& version, const std::string& switchValue) {
    Put(std::string(appliance::kUpdateFile), R"({"version":")" + version + R"(","build":"1"})");
    Put(std::string(fss::kOverrideFile), "{\"KORVANE_PRELD_INTEGRATION\": " + switchValue + "}");
  }
  fakes::LogCapture log_;
};

TEST_F(PreldTest, SupportedNeedsVersionAndSwitchAndIsKept) {
  struct Case {
    std::string version, sw;
    bool want;
  } cases[] = {{"9.1.0", "true", true}, {"9.2.0.00100", "true", true}, {"9.1.0", "false", false}, {"9.0.3", "true", false}};
  for (const auto& c : cases) {
    // Without the reset the first case's true would be returned for the other three.
    ResetForTest();
    Appliance(c.version, c.sw);
    auto r = Supported(Context::Background());
    ASSERT_TRUE(r) << c.version << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.version << " " << c.sw;
  }
  EXPECT_TRUE(log_.Has("PRELD supported: false"));

  // The switch is asked on an old appliance too: a broken override file
  // fails it.
  ResetForTest();
  Appliance("9.0.3", "\"broken\"");
  EXPECT_FALSE(Supported(Context::Background()));

  // A failure is not kept; a success is.
  ResetForTest();
  std::filesystem::remove(Real(std::string(appliance::kUpdateFile)));
  EXPECT_FALSE(Supported(Context::Background()));
  Appliance("9.1.0", "true");
  EXPECT_TRUE(*Supported(Context::Background()));
  // Both the version and the switch now say no, so a true answer can only be the kept one.
  Appliance("9.0.0", "false");
  EXPECT_TRUE(*Supported(Context::Background()));
}

TEST_F(PreldTest, LocationsFromTheDepotSettings) {
  Appliance("9.1.0", "true");
  Put(std::string(kDepotConfigFile),
      R"({"korvane_meta_dir":"a/b","pvc_dir":"/x/y/","compatibility_data_file":"//c/d.json","other":1})");
  EXPECT_EQ(GetKorvaneMetaDir(Context::Background()), "/a/b/");
  EXPECT_EQ(PVCPath(Context::Background()), "x/y/productVersionCatalog.json");
  EXPECT_EQ(GetCompatibilityDataFile(Context::Background()), "/c/d.json");
  EXPECT_TRUE(log_.Has("Using korvane_meta_dir from depot config: /a/b/"));
  EXPECT_TRUE(log_.Has("Depot config file found: " + Real(std::string(kDepotConfigFile))));

  // Supported keeps its answer from here on, but the settings file is read on each call, so a new
  // Put takes effect at once.
  Put(std::string(kDepotConfigFile), R"({"korvane_meta_dir":"/m/"})");
  EXPECT_EQ(GetKorvaneMetaDir(Context::Background()), "/m/");
  log_.Clear();
  EXPECT_EQ(PVCPath(Context::Background()), std::string(kDefaultPVCFile));
  EXPECT_TRUE(log_.Has(pkg::logger::Level::Warning,
                       "Depot config file " + Real(std::string(kDepotConfigFile)) +
                           " exists but pvc_dir field is missing or empty. Falling back to default PVC path"));

  Put(std::string(kDepotConfigFile), "{broken");
  log_.Clear();
  EXPECT_EQ(GetCompatibilityDataFile(Context::Background()), std::string(kDefaultCompatibilityDataFile));
  // GetDepotConfig logs its own line starting "Failed to parse", which this text doesn't match, so
  // the one line counted is Locate's.
  auto lines = log_.Containing("exists but failed to read/parse. Error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].msg.ends_with("Falling back to default compatibility_data_file path"));
  EXPECT_FALSE(GetDepotConfig(Context::Background()));
  // Valid JSON with a field of the wrong type ends in the default, just as broken JSON does.
  Put(std::string(kDepotConfigFile), R"({"pvc_dir": 5})");
  EXPECT_EQ(PVCPath(Context::Background()), std::string(kDefaultPVCFile));

  // GetPVCConfig is a template, so a local record with Path and ValidationType will do. The fields
  // start with values other than their defaults, so the checks below show that they were cleared.
  struct File {
    std::string PackageName, Path, Checksum, ChecksumAlgorithm, ValidationType;
    uint64_t Size;
    std::chrono::seconds DownloadTimeout;
    bool SkipLocalCopy;
    std::string LocalPath;
    std::optional<std::string> RemotePath;
  } f{"pkg", "old", "abc", "sha256", ".sha", 10, std::chrono::seconds(5), true, "/tmp/x", "https://depot/x"};
  Put(std::string(kDepotConfigFile), R"({"pvc_dir":"p"})");
  GetPVCConfig(Context::Background(), &f);
  EXPECT_EQ(f.Path, "p/productVersionCatalog.json");
  EXPECT_EQ(f.ValidationType, ".sig");
  EXPECT_EQ(f.PackageName, "");
  EXPECT_EQ(f.Checksum, "");
  EXPECT_EQ(f.ChecksumAlgorithm, "");
  EXPECT_EQ(f.Size, 0u);
  EXPECT_EQ(f.DownloadTimeout, std::chrono::seconds(0));
  EXPECT_FALSE(f.SkipLocalCopy);
  EXPECT_EQ(f.LocalPath, "");
  EXPECT_FALSE(f.RemotePath);

  std::filesystem::remove(Real(std::string(kDepotConfigFile)));
  // A missing file is a success holding an empty optional, so the outer check passes and the inner
  // one is false.
  auto none = GetDepotConfig(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(GetKorvaneMetaDir(Context::Background()), std::string(kDefaultKorvaneMetaDir));
}

TEST_F(PreldTest, IntegrationOffIgnoresTheSettings) {
  Appliance("9.0.3", "true");
  // Had this file been opened, parsing would have left an error line; the check for no "Depot
  // config" lines shows that it was not reached.
  Put(std::string(kDepotConfigFile), "{broken");
  EXPECT_EQ(GetKorvaneMetaDir(Context::Background()), std::string(kDefaultKorvaneMetaDir));
  EXPECT_EQ(PVCPath(Context::Background()), std::string(kDefaultPVCFile));
  EXPECT_EQ(GetCompatibilityDataFile(Context::Background()), std::string(kDefaultCompatibilityDataFile));
  EXPECT_TRUE(log_.Containing("Depot config").empty());
  // An unanswerable integration counts as off.
  ResetForTest();
  std::filesystem::remove(Real(std::string(appliance::kUpdateFile)));
  EXPECT_EQ(GetKorvaneMetaDir(Context::Background()), std::string(kDefaultKorvaneMetaDir));
  EXPECT_TRUE(std::string(kDefaultKorvaneMetaDir).starts_with("/PROD/COMP/KORVANE/tvk/"));
  // The last part is a 36-character identifier and a closing slash, 37 in all.
  EXPECT_EQ(std::string(kDefaultKorvaneMetaDir).size(), std::string("/PROD/COMP/KORVANE/tvk/").size() + 37);
}

}  // namespace
}  // namespace zelc::util::preld

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "server/component/upgraderepo/upgraderepo.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/checksum/checksum.h"
#include "server/util/crypto/crypto.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/adapter/infra.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/testutil/wait_for.h"

namespace zelc::zor::internal::adapter {

namespace urtest {

namespace dp = zelc::upgrade::dataproviders;
namespace dm = zelc::upgrade::datamodels;
namespace repo = component::upgraderepo;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

const std::string kUr = "korvane.deployment.migration_upgrade.";

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string Sha256(const std::string& path) {
  auto s = util::checksum::GetFile(Context::Background(), path, "sha256");
  return s ? *s : "";
}

class RepoStepsTest : public testing::ContextStepTest {
 protected:
  void SetUp() override {
    ContextStepTest::SetUp();
    u.ops = UpgradeRepoComponentOps();
    fs::create_directories(StageReal());
    fs::create_directories(Real(kScripts));
  }
  static constexpr const char* kScripts = "/storage/scripts";
  void SetScripts(const std::function<void(dm::ScriptsLocation&)>& f) {
    auto p = ucp->Get().UpgradeParameters;
    f(p.ScriptsLocation);
    ASSERT_TRUE(ucp->UpdateUpgradeParameters(ctx, p));
  }
  void TearDown() override {
    // The components' reasons stay in their log: shown when a case fails.
    if (HasFailure())
      for (const auto& m : log_.Messages()) std::cerr << "log: " << m << "\n";
    StepTest::TearDown();
  }
  // Fixed paths, as the service has them; the components place them under
  // the test's root.
  std::string Stage() const { return "/storage/stage"; }
  std::string StageReal(const std::string& rel = "") const { return Real(Stage() + "/" + rel); }

  fakes::LogCapture log_;
  upgradeRepoImpl u;
};

TEST_F(RepoStepsTest, ScriptRepositoryOfTheSpecOrTheDepot) {
  EXPECT_EQ(Run(u.IsCustomScriptRepoSet(ucp)).Outcome, "no");
  // A URL alone is a custom repository; with verification off a malformed
  // certificate is not looked at.
  SetScripts([](dm::ScriptsLocation& s) {
    s.LocalPath = "/storage/stage";
    s.RepositorySettings.URL = "https://repo.example/upd";
    s.RepositorySettings.Certificate = "not a certificate";
  });
  EXPECT_EQ(Run(u.IsCustomScriptRepoSet(ucp)).Outcome, "yes");
  EXPECT_EQ(Run(u.SetStageDir(ucp)).Outcome, "/storage/stage");
  EXPECT_EQ(Get(cfg::UpgRepoStageDir), "/storage/stage");
  auto r = Run(u.SetCustomScriptRepo(ucp));
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Outcome, "https://repo.example/upd");
  auto stored = Get(cfg::UpgRepoRepository);
  EXPECT_TRUE(stored.InsecureSkipVerify);
  EXPECT_TRUE(stored.Certificate.empty());

  // With verification on the same text fails and nothing is stored.
  SetScripts([](dm::ScriptsLocation& s) {
    s.RepositorySettings.URL = "https://other.example/upd";
    s.RepositorySettings.SSLVerify = true;
  });
  auto bad = Run(u.SetCustomScriptRepo(ucp));
  EXPECT_THAT(testing::IDs(bad.Err), ElementsAre(kUr + "certificate_validations.failed_to_parse.error",
                                                 kUr + "certificate_validations.failed_to_parse.resolution"));
  EXPECT_THAT(testing::Args(bad.Err, 0), ElementsAre("not a certificate"));
  EXPECT_EQ(Get(cfg::UpgRepoRepository).URL, "https://repo.example/upd");

  // The depot's scripts: its URL, the metadata directory and the version.
  u.ops.metaDir = [](const Context&) { return std::string("/PROD/COMP/KORVANE/meta/"); };
  EXPECT_EQ(Run(u.GetDepot()).Outcome, "http://localhost:1080/depot");
  Set(cfg::KrApplianceVersion.For("target"), util::appliance::Version{.Version = "9.0.2", .Build = 7});
  auto d = Run(u.SetDepotScriptRepo(cfg::KrApplianceVersion.For("target")));
  EXPECT_EQ(d.Outcome, "http://localhost:1080/depot/PROD/COMP/KORVANE/meta/9.0.2/");
  auto dr = Get(cfg::UpgRepoRepository);
  EXPECT_EQ(dr.URL, d.Outcome);
  EXPECT_TRUE(dr.Username.empty());
  EXPECT_FALSE(dr.InsecureSkipVerify);
}

TEST_F(RepoStepsTest, DepotCatalogueLocatesTheOvaOrNamesTheVersion) {
  Set(cfg::UpgRepoStageDir, Stage());
  Set(cfg::UpgRepoDepot, ToCatalogue(repo::GetDepot()));
  const auto version = cfg::KrApplianceVersion.For("target");
  auto locate = [&] {
    return Run(u.SetDepotFileLocation(cfg::DeploymentFile, cfg::DeploymentRepository, cfg::UpgRepoStageDir,
                                      cfg::DeploymentFilePattern, version));
  };
  Set(version, util::appliance::Version{.Version = "9.0.0"});
  EXPECT_THAT(testing::IDs(locate().Err),
              ElementsAre(kUr + "preld_pvc_not_found.text", kUr + "preld_pvc_not_found.resolution"));

  testutil::WriteFile(StageReal("productVersionCatalog.json"), R"({"patches":{"KORVANE":[{"productVersion":"9.0.2.00100.42",
    "artifacts":{"bundles":[{"type":"PATCH","binaries":[
      {"fileName":"Tarvik-Korvane-Server-Appliance-9.0.2.ova","size":7,"checksum":"ab"}]}]}}]}})");
  struct Case {
    util::appliance::Version v;
    std::string named;
  } misses[] = {{{.Version = "9.0.0"}, "9.0.0"}, {{.Version = "9.0.0", .Build = 100}, "9.0.0.100"}};
  for (const auto& c : misses) {
    Set(version, c.v);
    auto r = locate();
    EXPECT_THAT(testing::IDs(r.Err),
                ElementsAre(kUr + "preld_file_not_found.text", kUr + "preld_file_not_found.resolution"));
    EXPECT_THAT(testing::Args(r.Err, 0), ElementsAre("Tarvik-Korvane-Server-Appliance*.ova", c.named));
    EXPECT_THAT(testing::Args(r.Err, 1), ElementsAre("Tarvik-Korvane-Server-Appliance*.ova", c.named));
  }
  EXPECT_FALSE(Has("deployment.File"));

  Set(version, util::appliance::Version{.Version = "9.0.2.00100", .Build = 42});
  auto ok = locate();
  ASSERT_FALSE(ok.Err) << ok.Err->Text();
  EXPECT_EQ(ok.Outcome, "PROD/COMP/KORVANE/Tarvik-Korvane-Server-Appliance-9.0.2.ova");
  EXPECT_EQ(Get(cfg::DeploymentFile).Checksum, "ab");
  EXPECT_EQ(Get(cfg::DeploymentRepository).URL, "http://localhost:1080/depot");
}

TEST_F(RepoStepsTest, ChecksumIsComputedOnlyWhenMissing) {
  cfg::File f;
  f.LocalPath = StageReal("a.ova");
  f.Checksum = "given";
  f.ChecksumAlgorithm = "sha256";
  Set(cfg::DeploymentFile, f);  // no such file: it is not read
  EXPECT_EQ(Run(u.CalculateChecksum(cfg::DeploymentFile)).Outcome, "given");

  f.Checksum.clear();
  f.ChecksumAlgorithm.clear();
  Set(cfg::DeploymentFile, f);
  auto none = Run(u.CalculateChecksum(cfg::DeploymentFile));
  ASSERT_FALSE(none.Err);
  EXPECT_EQ(none.Outcome, "");

  testutil::WriteFile(f.LocalPath, "payload");
  f.ChecksumAlgorithm = "sha256";
  Set(cfg::DeploymentFile, f);
  EXPECT_EQ(Run(u.CalculateChecksum(cfg::DeploymentFile)).Outcome, Sha256(f.LocalPath));
  EXPECT_EQ(Get(cfg::DeploymentFile).Checksum, Sha256(f.LocalPath));
  fs::remove(f.LocalPath);
  f.Checksum.clear();
  Set(cfg::DeploymentFile, f);
  auto gone = Run(u.CalculateChecksum(cfg::DeploymentFile));
  ASSERT_TRUE(gone.Err);
  EXPECT_TRUE(testing::IDs(gone.Err).empty());  // the bare error
}

// ---- the local depot: nginx on 127.0.0.1:1080 in a namespace of the test

struct RepoDepot {
  std::unique_ptr<fakes::NetNamespace> ns;
  std::unique_ptr<testutil::TempDir> dir;
  std::string D(const std::string& rel) const { return dir->path() / rel; }
  // The requests for path that nginx answered so far. It writes a
  // request's line only after the answer went out, so a client can be done
  // before the line is there: a request of the test's own goes after them,
  // and once its line is there so are theirs (one worker, whose event loop
  // writes a line in the same turn as the answer's last bytes).
  size_t Requests(const std::string& path) {
    const std::string mark = "/log-mark-" + std::to_string(++marks);
    if (ns->Run("curl -s -o /dev/null http://127.0.0.1:1080" + mark) != 0 ||
        !testutil::WaitFor([&] { return Logged(mark) == 1; }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "nginx did not log " << mark;
    }
    return Logged(path);
  }
  size_t Logged(const std::string& path) const {
    std::ifstream in(D("access.log"));
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.starts_with(path + " ");
    return n;
  }
  int marks = 0;
};
RepoDepot* gRepoDepot = nullptr;

class RepoDepotTest : public RepoStepsTest {
 public:
  static void SetUpTestSuite() {
    auto dep = std::make_unique<RepoDepot>();
    dep->ns = fakes::NetNamespace::New();
    if (!dep->ns || Sh("command -v nginx >/dev/null && command -v openssl >/dev/null") != 0) return;
    dep->dir = std::make_unique<testutil::TempDir>();
    const std::string d = dep->dir->path().string();
    ASSERT_EQ(Sh("cd " + d + " && openssl req -x509 -days 2 -subj /CN=zelc-test-ca -newkey ec -pkeyopt "
                 "ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem 2>/dev/null && "
                 "openssl req -subj /CN=zelc-test-signer -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-keyout signer.key -out signer.csr 2>/dev/null && openssl x509 -req -days 2 -in signer.csr -CA ca.pem "
                 "-CAkey ca.key -CAcreateserial -out signer.pem 2>/dev/null"),
              0);
    const std::string www = d + "/www/depot";
    // The scripts package: a zip with one hook script.
    ASSERT_EQ(Sh("mkdir -p " + www + "/pkg " + www + "/slow && cd " + d + " && '" + fakes::BinDir() + "/python' - <<'EOF'\n"
                 "import zipfile\n"
                 "z = zipfile.ZipFile('" + www + "/pkg/scripts.zip', 'w')\n"
                 "z.writestr('scripts/patches/PatchRunner.py', 'print(1)\\n')\n"
                 "z.close()\n"
                 "open('" + www + "/slow/big.iso', 'wb').write(b'x' * (256 * 1024))\n"
                 "EOF"),
              0);
    const std::string pkgSum = Sha256(www + "/pkg/scripts.zip");
    testutil::WriteFile(www + "/manifest/manifest-latest.xml",
                        fmt::format(R"(<u><packageGroups><group>
  <package name="scripts"><location>pkg/scripts.zip</location><checksum256>{}</checksum256></package>
  <package name="tampered"><location>pkg/scripts.zip</location><checksum256>{}</checksum256></package>
</group></packageGroups></u>
)",
                                    pkgSum, std::string(64, 'a')));
    ASSERT_EQ(Sh("openssl dgst -sha256 -sign " + d + "/signer.key -out " + www + "/manifest/manifest-latest.xml.sha256 " +
                 www + "/manifest/manifest-latest.xml"),
              0);
    testutil::WriteFile(d + "/nginx.conf", fmt::format(R"(daemon off; master_process off; worker_processes 1;
pid {0}/nginx.pid; error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format t '$request_uri $status';
  access_log {0}/access.log t;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3; uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:1080; root {0}/www;
    location /depot/slow/ {{ limit_rate 1k; }}
  }}
}}
)",
                                                       d));
    dep->ns->Spawn({"nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
    int up = dep->ns->Run("for i in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:1080/depot/pkg/scripts.zip && "
                          "exit 0; sleep 0.05; done; exit 1");
    ASSERT_EQ(up, 0) << testutil::ReadFile(d + "/error.log") << testutil::ReadFile(d + "/nginx.out");
    setenv("ZELC_TEST_SIGNER_CERT", (d + "/signer.pem").c_str(), 1);
    setenv("ZELC_TEST_SIGNER_CA", (d + "/ca.pem").c_str(), 1);
    gRepoDepot = dep.release();
  }
  static void TearDownTestSuite() {
    delete gRepoDepot;  // nginx ends with its namespace
    gRepoDepot = nullptr;
  }

 protected:
  void SetUp() override {
    if (!gRepoDepot) GTEST_SKIP() << "no network namespace or nginx here";
    RepoStepsTest::SetUp();
    util::quarnurl::ResetForTest(false);
    in_ = std::make_unique<fakes::ThreadIn>(*gRepoDepot->ns);
    ASSERT_TRUE(in_->ok());
    Set(cfg::UpgRepoStageDir, Stage());
    Set(cfg::PatchRunnerDir, std::string(kScripts));
    ASSERT_FALSE(Run(u.GetDepot()).Err);
  }
  void TearDown() override {
    in_.reset();
    util::quarnurl::ResetForTest();
    RepoStepsTest::TearDown();
  }
  Step Fetch(const Var<cfg::File>& f, const Var<std::string>& dir) const {
    return u.DownloadFile(f, dir, cfg::UpgRepoDepot);
  }

  std::unique_ptr<fakes::ThreadIn> in_;
};

TEST_F(RepoDepotTest, ScriptsPackageFromTheSignedManifestDownloadedOnceAndUnpacked) {
  fakes::FakePath path({fakes::BinDir() + "/signed"});
  // The manifest's ".sha256" beside it, from the loopback depot: taken.
  auto m = Run(u.DownloadManifest(cfg::UpgRepoFileManifest, cfg::UpgRepoStageDir, cfg::UpgRepoDepot));
  ASSERT_FALSE(m.Err) << m.Err->Text();
  EXPECT_EQ(m.Outcome, StageReal("manifest-latest.xml"));

  cfg::File pkg;
  pkg.PackageName = "scripts";
  pkg.DownloadTimeout = std::chrono::nanoseconds(std::chrono::minutes(5)).count();
  Set(cfg::PatchRunnerPackage, pkg);
  auto found = Run(u.FindPackage(cfg::PatchRunnerPackage, cfg::UpgRepoStageDir));
  ASSERT_FALSE(found.Err) << found.Err->Text();
  EXPECT_EQ(found.Outcome, "scripts");
  auto stored = Get(cfg::PatchRunnerPackage);
  EXPECT_EQ(stored.Path, "pkg/scripts.zip");
  EXPECT_EQ(stored.Checksum, Sha256(gRepoDepot->D("www/depot/pkg/scripts.zip")));
  EXPECT_EQ(stored.DownloadTimeout, pkg.DownloadTimeout);  // kept from the record

  const size_t before = gRepoDepot->Requests("/depot/pkg/scripts.zip");
  auto got = Run(Fetch(cfg::PatchRunnerPackage, cfg::PatchRunnerDir));
  ASSERT_FALSE(got.Err) << got.Err->Text();
  EXPECT_EQ(got.Outcome, Real(std::string(kScripts) + "/scripts.zip"));
  EXPECT_EQ(gRepoDepot->Requests("/depot/pkg/scripts.zip"), before + 1);
  // An intact copy is not fetched again.
  ASSERT_FALSE(Run(Fetch(cfg::PatchRunnerPackage, cfg::PatchRunnerDir)).Err);
  EXPECT_EQ(gRepoDepot->Requests("/depot/pkg/scripts.zip"), before + 1);

  // The unpacking takes the appliance's folder, under the file root, as the
  // downloads do.
  Set(cfg::PatchRunnerDir, std::string(kScripts));
  ASSERT_FALSE(Run(u.Unzip(cfg::PatchRunnerPackage, cfg::PatchRunnerDir)).Err);
  EXPECT_EQ(testutil::ReadFile(Real(std::string(kScripts) + "/scripts/patches/PatchRunner.py")), "print(1)\n");

  // A package the manifest does not list.
  pkg.PackageName = "absent";
  Set(cfg::PatchRunnerPackage, pkg);
  auto missing = Run(u.FindPackage(cfg::PatchRunnerPackage, cfg::UpgRepoStageDir));
  EXPECT_THAT(testing::IDs(missing.Err), ElementsAre(kUr + "repository.package.missing.error",
                                                     kUr + "repository.package.missing.resolution"));
  EXPECT_THAT(testing::Args(missing.Err, 0), ElementsAre("absent"));
  // No manifest at all is the manifest-load error.
  Set(cfg::UpgRepoStageDir, std::string(kScripts) + "/scripts");
  EXPECT_THAT(testing::IDs(Run(u.FindPackage(cfg::PatchRunnerPackage, cfg::UpgRepoStageDir)).Err),
              ElementsAre(kUr + "repository.manifest.load.error", kUr + "repository.manifest.load.resolution"));
}

TEST_F(RepoDepotTest, ACopyThatFailsItsChecksumIsRefusedAndRemoved) {
  fakes::FakePath path({fakes::BinDir() + "/signed"});
  ASSERT_FALSE(Run(u.DownloadManifest(cfg::UpgRepoFileManifest, cfg::UpgRepoStageDir, cfg::UpgRepoDepot)).Err);
  cfg::File pkg;
  pkg.PackageName = "tampered";
  Set(cfg::PatchRunnerPackage, pkg);
  ASSERT_FALSE(Run(u.FindPackage(cfg::PatchRunnerPackage, cfg::UpgRepoStageDir)).Err);
  auto r = Run(Fetch(cfg::PatchRunnerPackage, cfg::PatchRunnerDir));
  EXPECT_THAT(testing::IDs(r.Err),
              ElementsAre(kUr + "download_file_failed", kUr + "download_file_failed.resolution"));
  EXPECT_THAT(testing::Args(r.Err, 0), ElementsAre("pkg/scripts.zip", "http://localhost:1080/depot"));
  EXPECT_THAT(testing::Args(r.Err, 1), ElementsAre("http://localhost:1080/depot/pkg/scripts.zip"));
  EXPECT_FALSE(fs::exists(Real(std::string(kScripts) + "/scripts.zip")));
  EXPECT_TRUE(Get(cfg::PatchRunnerPackage).LocalPath.empty());  // a failure stores nothing
}

TEST_F(RepoDepotTest, TimeOutIsReportedInWholeMinutes) {
  // The record's time-out is what the user is told; the transfer itself is
  // given one second so that the test does not wait for it.
  auto real = u.ops.downloadFile;
  u.ops.downloadFile = [real](const Context& c, const std::string& dir, const repo::Repository& r, repo::File f) {
    auto told = f.DownloadTimeout;
    f.DownloadTimeout = std::chrono::seconds(1);
    auto [got, s] = real(c, dir, r, std::move(f));
    got.DownloadTimeout = told;
    return std::pair{std::move(got), std::move(s)};
  };
  Set(cfg::DeploymentDir, Stage());
  struct Case {
    std::chrono::nanoseconds timeout;
    const char* minutes;
  } cases[] = {{std::chrono::seconds(100), "2"}, {std::chrono::minutes(20), "20"}};
  for (const auto& c : cases) {
    cfg::File iso;
    iso.Path = "slow/big.iso";
    iso.DownloadTimeout = c.timeout.count();
    Set(cfg::DeploymentIsoFile, iso);
    auto r = Run(Fetch(cfg::DeploymentIsoFile, cfg::DeploymentDir));
    EXPECT_THAT(testing::IDs(r.Err),
                ElementsAre(kUr + "download_file_timeout", kUr + "download_file_timeout.resolution"))
        << c.minutes;
    EXPECT_THAT(testing::Args(r.Err, 0), ElementsAre("slow/big.iso", "http://localhost:1080/depot"));
    EXPECT_THAT(testing::Args(r.Err, 1), ElementsAre(c.minutes, "slow/big.iso", "http://localhost:1080/depot"));
  }
}

}  // namespace urtest
}  // namespace zelc::zor::internal::adapter

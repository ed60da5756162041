#include "server/discovery/updateprovider/updateprovider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "server/component/upgraderepo/config/config.h"
#include "server/discovery/error.h"
#include "server/discovery/updateprovider/common.h"
#include "server/discovery/updateprovider/internal/rpm/rpm.h"
#include "server/util/file/file.h"
#include "server/util/preld/preld.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/mountns.h"
#include "tests/fakes/namespaces.h"
#include "tests/testutil/testutil.h"

namespace zelc::discovery::updateprovider {
namespace {

namespace fs = std::filesystem;
using internal::GetUnifiedRepoURL;
using internal::GetUpdateRepoURL;
using internal::ParseAllowedVersions;
using internal::ParseCatalogue;
using internal::ValidateURL;

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::optional<ErrorCode> Code(const Error& e) { return CodeOf(e); }

std::string Upgrade(const std::string& body) { return "<upgrade>" + body + "</upgrade>"; }
std::string Catalogue(const std::string& upgrades, const std::string& more = "") {
  return "<updateInfo><productList><product><upgradeList>" + upgrades + "</upgradeList></product></productList>" + more +
         "</updateInfo>";
}
constexpr const char* kDate = "<releaseDate>2024-03-05T10:20:30+00:00</releaseDate>";

TEST(Catalogue, RecordsOfTheFirstListNormalised) {
  Context ctx = Context::Background();
  const std::string xml = Catalogue(
      Upgrade(std::string("<version>9.0.3.00100</version><versionString>Update 3 build 24</versionString>") + kDate +
              "<severity>Important</severity><category>security</category><rebootRequired>1</rebootRequired>"
              "<allowedUpgradeSourceVersions>[u'8.0.3.00500', u'8.0.3.00600', '']</allowedUpgradeSourceVersions>"
              "<allowedUpgradeSourceVersions>['7.0.0.00000']</allowedUpgradeSourceVersions>"
              "<allowedSourceVersions>a</allowedSourceVersions><allowedSourceVersions>b</allowedSourceVersions>"
              "<supportedMajorVersions>['8.0', '9.0']</supportedMajorVersions><Critical>False</Critical>"
              "<unknown>x</unknown>") +
          Upgrade(std::string("<version>9.0.4</version><versionString>2400</versionString>") + kDate),
      "<productList><product><upgradeList>" + Upgrade(std::string("<version>1.0</version>") + kDate) +
          "</upgradeList></product></productList>");
  auto l = ParseCatalogue(ctx, xml);
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 2u);  // not the second product list's release
  const Update& u = (*l)[0];
  EXPECT_EQ(u.Build, "24");
  EXPECT_EQ(u.ReleaseDate, "2024-03-05T10:20:30.000Z");
  EXPECT_EQ(u.Severity, "IMPORTANT");
  EXPECT_EQ(u.Category, "SECURITY");
  EXPECT_TRUE(u.RebootRequired);
  EXPECT_EQ(u.AllowedUpgradeSourceVersion, (std::vector<std::string>{"8.0.3.00500", "8.0.3.00600"}));
  EXPECT_EQ(u.AllowedSourceVersion, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(u.SupportedMajorVersions);
  EXPECT_EQ(*u.SupportedMajorVersions, (std::vector<std::string>{"8.0", "9.0"}));
  EXPECT_EQ(u.Critical, std::optional<bool>(false));
  EXPECT_EQ((*l)[1].Build, "2400");
  EXPECT_FALSE((*l)[1].SupportedMajorVersions);

  struct Bad {
    const char* name;
    std::string xml;
  } bad[] = {
      {"date without time", Catalogue(Upgrade("<version>9</version><releaseDate>2024-03-05</releaseDate>"))},
      {"other offset", Catalogue(Upgrade("<version>9</version><releaseDate>2024-03-05T10:20:30+01:00</releaseDate>"))},
      {"no date", Catalogue(Upgrade("<version>9</version>"))},
      {"not a boolean", Catalogue(Upgrade(std::string("<rebootRequired>yes</rebootRequired>") + kDate))},
      {"not XML", "<updateInfo><productList>"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = ParseCatalogue(ctx, b.xml);
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), RepositoryCorruptedError) << r.error().Text();
  }
  auto none = ParseCatalogue(ctx, "<updateInfo><productList/></updateInfo>");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Catalogue, AllowedVersionTexts) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"[u'8.0.3.00500', u'8.0.3.00600', '']", {"8.0.3.00500", "8.0.3.00600"}},
      {"['8.0', '9.0']", {"8.0", "9.0"}},
      {" 7.0.3 ", {"7.0.3"}},
      {"['']", {}},
      {"", {}},
      {"u'", {"u"}},  // quotes are trimmed before the prefix is looked for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseAllowedVersions(c.in), c.want);
  }
}

TEST(RepositoryURL, SchemesAndTheDepot) {
  Context ctx = Context::Background();
  struct Case {
    std::string url;
    bool insecure, ok;
  } cases[] = {
      {"https://repo.example/upd", false, true},
      {"FTPS://repo.example/upd", false, true},
      {"HTTP://repo.example/upd", false, false},
      {"HTTP://repo.example/upd", true, true},
      {"ftp://repo.example/upd", true, true},
      {"file:///mnt/upd", true, false},
      {"http://localhost:1080/depot/PROD/", false, true},
      {"HTTP://LOCALHOST:1080/depot", false, true},
      {"http://localhost:1080", false, true},
      // The depot's address only counts as the URL's own scheme, host and port.
      {"http://evil.example/x?http://localhost:1080/depot", false, false},
      {"http://localhost:10800/depot", false, false},
      {"http://localhost:1080@evil.example/depot", false, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.insecure ? " insecure" : ""));
    EXPECT_EQ(ValidateURL(ctx, c.url, c.insecure).has_value(), c.ok);
  }
  EXPECT_EQ(ValidateURL(ctx, "", false).error().Text(), "URL cannot be empty");

  // Checking turned off is the only way to plain HTTP.
  for (std::optional<bool> check : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    config::KrConfig kr;
    kr.IsCustomURL = true;
    kr.PolicyConfig.CustomURL = "Http://repo.example/upd//";
    kr.PolicyConfig.CertificateCheck = check;
    auto u = GetUpdateRepoURL(ctx, kr);
    if (check == std::optional<bool>(false)) {
      ASSERT_TRUE(u) << u.error().Text();
      EXPECT_EQ(*u, "Http://repo.example/upd");
      continue;
    }
    ASSERT_FALSE(u);
    EXPECT_EQ(Code(u.error()), InvalidURLFormatError);
    EXPECT_NE(u.error().Text().find("Update url is not valid because URL has an unsupported protocol"), std::string::npos);
  }
  config::KrConfig def;
  def.DefaultURL = "https://maker.example/upd/9.0.2.00000/";
  EXPECT_EQ(*GetUpdateRepoURL(ctx, def), "https://maker.example/upd/9.0.2.00000");
}

TEST(RepositoryURL, TheCatalogueOfAReleaseURL) {
  Context ctx = Context::Background();
  struct Case {
    std::string url, depot, noDepot;
  } cases[] = {
      {"https://r/upd/9.0.2.00100", "https://r/upd", "https://r/upd"},
      {"https://r/upd/v1.2.3-rc.1+b~7", "https://r/upd", "https://r/upd"},
      {"https://r/upd/latest", "https://r/upd/latest", "https://r/upd"},
      {"https://r/upd/1..2", "https://r/upd/1..2", "https://r/upd"},
  };
  for (bool depot : {true, false}) {
    util::preld::ResetForTest();
    testutil::TempDir root;
    util::file::SetRoot(root.path().string());
    if (depot) {
      testutil::WriteFile(root.path() / "etc/plomvar/appliance/update.conf", R"({"version":"9.1.0.00000","build":"1"})");
      testutil::WriteFile(root.path() / "etc/tarvik/velmoraFeatures/b2b_fss_override.json", R"({"KORVANE_PRELD_INTEGRATION":true})");
    }
    auto on = util::preld::Supported(ctx);
    if (depot && !(on && *on)) {
      util::file::SetRoot("");
      GTEST_SKIP() << "the depot switch is not where this test writes it";
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url + (depot ? " depot" : ""));
      EXPECT_EQ(GetUnifiedRepoURL(ctx, c.url), depot ? c.depot : c.noDepot);
    }
    util::file::SetRoot("");
  }
  util::preld::ResetForTest();
}

// The readers' folder lies in the temporary folder: the root's own "/tmp",
// or TMPDIR, which names a real folder also when it lies below the root
// prefix; the downloads get its name below the prefix.
TEST(TemporaryFolder, TheRootsOwnOrTMPDIR) {
  testutil::TempDir root;
  fs::create_directories(root.path() / "tmp");
  util::file::SetRoot(root.path().string());
  struct Case {
    const char* name;
    std::string tmpdir;  // empty: unset
  } cases[] = {{"unset", ""}, {"below the root prefix", (root.path() / "tmp").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScopedEnv tmpdir("TMPDIR", c.tmpdir.empty() ? std::nullopt : std::optional(c.tmpdir));
    auto d = detail::MakeTempDir("reader-");
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_TRUE(fs::is_directory(d->real));
    EXPECT_EQ(fs::path(d->real).parent_path(), root.path() / "tmp");
    EXPECT_TRUE(d->fixed.starts_with("/tmp/reader-")) << d->fixed;
    EXPECT_EQ(util::file::Name(d->fixed), d->real);
    detail::RemoveTempDir(Context::Background(), *d);
    EXPECT_FALSE(fs::exists(d->real));
  }
  util::file::SetRoot("");
}

// ---- against repositories served by nginx in a namespace of the test's own

struct Server {
  std::unique_ptr<fakes::NetNamespace> ns;
  testutil::TempDir dir;
  std::string Www(const std::string& rel) const { return (dir.path() / "www" / rel).string(); }
  // The file and its checksum file beside it.
  void Put(const std::string& rel, const std::string& text) const {
    testutil::WriteFile(Www(rel), text);
    Sh("sha256sum '" + Www(rel) + "' | cut -d' ' -f1 > '" + Www(rel) + ".sha256'");
  }
};
Server* gServer = nullptr;

std::string Manifest(const std::string& version, const std::string& build, const std::string& extra = "") {
  return R"({"header":{"productname":"Korvane","version":")" + version + R"(","buildnumber":")" + build +
         R"(","releasedate":"2024-03-05T10:00:00+00:00","severity":"important","category":"bug","type":"bugfix")" +
         extra + R"(},"files":{"zelcpkg":{"relativePath":"zelcpkg.rpm","version":"1.0"}}})";
}

class Repositories : public testutil::RootedTest {
 public:
  static void SetUpTestSuite() {
    if (Sh("command -v nginx >/dev/null") != 0) return;
    auto s = std::make_unique<Server>();
    s->ns = fakes::NetNamespace::New();
    if (!s->ns) return;
    const std::string d = s->dir.path().string();
    // The server's certificate from a test CA that the test's own trust
    // folder holds.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    if (Sh("cd " + d + " && openssl req -x509 -days 2 -subj /CN=zelc-test-ca" + ec + " -keyout ca.key -out ca.pem 2>/dev/null && "
               "openssl req -subj /CN=127.0.0.1" + ec + " -keyout server.key -out server.csr 2>/dev/null && "
               "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && "
               "openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile server.ext "
               "-out server.pem 2>/dev/null && mkdir certs && cp ca.pem certs/ && cp ca.pem certs/ca-certificates.crt && openssl rehash certs") != 0)
      return;
    // A catalogue of three releases, two with release manifests of their own.
    s->Put("cat/upgrade_info.xml",
           Catalogue(Upgrade(std::string("<version>9.0.2.00000</version><versionString>Update 2 200</versionString>") +
                             kDate + "<severity>urgent</severity><category>security</category>"
                             "<rebootRequired>true</rebootRequired><executeUrl>https://maker/x</executeUrl>") +
                     Upgrade(std::string("<version>9.0.2.00000</version><versionString>50</versionString>") + kDate) +
                     Upgrade(std::string("<version>10.0.0.00000</version><versionString>10</versionString>") + kDate +
                             "<executeUrl>https://maker/upgrade</executeUrl><rebootRequired>false</rebootRequired>"
                             "<allowedUpgradeSourceVersions>[u'9.0.2.00000', '']</allowedUpgradeSourceVersions>")));
    s->Put("cat/9.0.2.00000/package-pool/rpm-manifest.json", Manifest("9.0.2.00000", "200"));
    s->Put("cat/9.0.2.00001/package-pool/rpm-manifest.json", Manifest("9.0.2.00000", "200"));
    // Single-release repositories.
    s->Put("single/package-pool/rpm-manifest.json", Manifest("9.0.2.00000", "50"));
    s->Put("single/package-pool/upgrade-manifest.json",
           Manifest("10.0.0.00000", "10", R"(,"version_upgrade_supported":["9.0.2.00000"],"leaf_services":["svc"])"));
    s->Put("onlyupgrade/package-pool/upgrade-manifest.json", Manifest("10.0.0.00000", "10"));
    s->Put("forged/package-pool/rpm-manifest.json", Manifest("9.0.2.00000", "200"));
    testutil::WriteFile(s->Www("forged/package-pool/rpm-manifest.json"), Manifest("9.0.2.00000", "201"));
    testutil::WriteFile(d + "/nginx.conf", fmt::format(R"(daemon off; master_process off; worker_processes 1;
pid {0}/nginx.pid; error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format t '$request_uri $status';
  access_log {0}/access.log t;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3; uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{ listen 127.0.0.1:8443 ssl; ssl_certificate {0}/server.pem; ssl_certificate_key {0}/server.key; root {0}/www; }}
}}
)",
                                                       d));
    s->ns->Spawn({"nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
    if (s->ns->Run("for i in $(seq 200); do curl -sk -o /dev/null https://127.0.0.1:8443/cat/upgrade_info.xml && exit 0; "
                   "sleep 0.05; done; exit 1") != 0)
      return;
    gServer = s.release();
  }
  static void TearDownTestSuite() {
    delete gServer;
    gServer = nullptr;
  }

 protected:
  void SetUp() override {
    if (!gServer) GTEST_SKIP() << "no network namespace or nginx here";
    RootedTest::SetUp();
    fakes_ = std::make_unique<fakes::FakePath>();
    util::quarnurl::ResetForTest(false);
    mounts_ = std::make_unique<fakes::ThreadMountNamespace>();
    if (!mounts_->ok()) GTEST_SKIP() << "no mount namespace here";
    ASSERT_TRUE(mounts_->Bind((gServer->dir.path() / "certs").string(), "/etc/ssl/certs"));
    in_ = std::make_unique<fakes::ThreadIn>(*gServer->ns);
    ASSERT_TRUE(in_->ok());
    fs::create_directories(Real("/tmp"));
    Put(std::string(rpm::kRebootListFile), R"([{"rpm_name":"zelcpkg","command":["/usr/bin/printf","%s","zelcpkg 1.0"]}])");
    fs::permissions(Real(std::string(rpm::kRebootListFile)), fs::perms::owner_read | fs::perms::owner_write);
    kr_.Version = "9.0.2.00000";
    kr_.Build = "100";
    kr_.ReleaseDate = "2024-01-01T00:00:00.000Z";
  }
  void TearDown() override {
    if (!gServer) return;
    // Every download folder is gone when the call returns.
    if (in_) { EXPECT_TRUE(fs::is_empty(Real("/tmp"))); }
    in_.reset();
    mounts_.reset();
    util::quarnurl::ResetForTest();
    fakes_.reset();
    RootedTest::TearDown();
  }
  config::KrConfig Custom(const std::string& path, std::string_view type) {
    config::KrConfig kr = kr_;
    kr.IsCustomURL = true;
    kr.CustomURLType = std::string(type);
    kr.PolicyConfig.CustomURL = "https://127.0.0.1:8443/" + path;
    return kr;
  }
  std::shared_ptr<Provider> p_ = New([](const Context&) -> Result<std::string> { return "https://appliance:5480"; });
  Context ctx_ = Context::Background();
  config::KrConfig kr_;
  std::unique_ptr<fakes::FakePath> fakes_;
  std::unique_ptr<fakes::ThreadMountNamespace> mounts_;
  std::unique_ptr<fakes::ThreadIn> in_;
};

TEST_F(Repositories, TheCatalogueFilteredAndMarkedFromEachReleasesManifest) {
  // A release URL: its parent holds the catalogue.
  auto l = p_->ListPendingUpdates(ctx_, Custom("cat/9.0.2.00000/", config::kHyqCatalog));
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 2u);  // the build older than the installed one is dropped
  const Update& patch = (*l)[0];
  EXPECT_EQ(patch.Build, "200");
  EXPECT_EQ(patch.Type, "PATCH");
  EXPECT_EQ(patch.Severity, "MODERATE");
  EXPECT_EQ(patch.Category, "SECURITY");
  EXPECT_EQ(patch.PayloadType, "BUGFIX");
  EXPECT_EQ(patch.ExecuteURL, "https://appliance:5480");
  EXPECT_FALSE(patch.RebootRequired);  // its manifest's package is at the version the reboot list reports
  const Update& upgrade = (*l)[1];
  EXPECT_EQ(upgrade.Type, "UPGRADE");
  EXPECT_EQ(upgrade.ExecuteURL, "https://maker/upgrade");
  EXPECT_TRUE(upgrade.RebootRequired);  // no manifest to read: true, whatever the catalogue says

  // The reboot list names the package at another version: a reboot.
  Put(std::string(rpm::kRebootListFile), R"([{"rpm_name":"zelcpkg","command":["/usr/bin/printf","%s","zelcpkg 0.9"]}])");
  auto again = p_->ListPendingUpdates(ctx_, Custom("cat/9.0.2.00000", config::kHyqCatalog));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->front().RebootRequired);

  // The execute URL cannot be had: the listing fails.
  auto noExec = New([](const Context&) -> Result<std::string> { return Fail("no firewall rule"); });
  auto failed = noExec->ListPendingUpdates(ctx_, Custom("cat/9.0.2.00000", config::kHyqCatalog));
  ASSERT_FALSE(failed);
  EXPECT_EQ(Code(failed.error()), GeneralError);

  auto missing = p_->ListPendingUpdates(ctx_, Custom("nothing/9.0.2.00000", config::kHyqCatalog));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(component::upgraderepo::config::ErrDownload)) << missing.error().Text();
}


TEST_F(Repositories, ASingleReleaseRepository) {
  // The patch is older than the installed build: the upgrade manifest's release.
  auto l = p_->ListPendingUpdates(ctx_, Custom("single", config::kUpgradeRepo));
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(l->front().Version, "10.0.0.00000");
  EXPECT_EQ(l->front().Type, "UPGRADE");
  EXPECT_FALSE(l->front().RebootRequired);  // it lists leaf services

  auto noPatch = p_->ListPendingUpdates(ctx_, Custom("onlyupgrade", config::kUpgradeRepo));
  ASSERT_FALSE(noPatch);
  EXPECT_TRUE(noPatch.error().Is(component::upgraderepo::config::ErrDownload)) << noPatch.error().Text();

  // A manifest that does not match its checksum is not read.
  auto forged = p_->ListPendingUpdates(ctx_, Custom("forged", config::kUpgradeRepo));
  ASSERT_FALSE(forged);
  EXPECT_FALSE(Code(forged.error()));
}

TEST_F(Repositories, OneUpdateByVersion) {
  auto u = p_->GetUpdate(ctx_, "9.0.2.00000", Custom("cat/9.0.2.00000", config::kHyqCatalog));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Build, "200");
  EXPECT_EQ(u->ExecuteURL, "https://appliance:5480");
  EXPECT_FALSE(u->RebootRequired);

  struct Case {
    const char* name;
    std::string version, path;
    std::string_view type;
  } cases[] = {
      {"its manifest names another version", "9.0.2.00001", "cat/latest", config::kHyqCatalog},
      {"no manifest for it", "9.0.7.00000", "cat/latest", config::kHyqCatalog},
      {"a patch the installed build is past", "9.0.2.00000", "single", config::kUpgradeRepo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p_->GetUpdate(ctx_, c.version, Custom(c.path, c.type));
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), UpdateNotFoundError) << r.error().Text();
  }
}

// The reboot requirement from the reboot list and a manifest's packages.
class RebootMarking : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    runs_ = Real("/runs");
  }
  // An entry whose command records its run and prints "<name> <version>".
  std::string Entry(const std::string& name, const std::string& version) {
    return R"({"rpm_name":")" + name + R"(","command":["/bin/sh","-c","echo )" + name + " >> " + runs_ + "; echo " + name +
           " " + version + R"("]})";
  }
  void List(const std::string& entries) {
    Put(std::string(rpm::kRebootListFile), "[" + entries + "]");
    fs::permissions(Real(std::string(rpm::kRebootListFile)), fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string Runs() { return fs::exists(runs_) ? testutil::ReadFile(runs_) : ""; }
  std::string runs_;
  Context ctx_ = Context::Background();
  std::map<std::string, upgrade::manifest::RpmFile> files_ = {{"a", {.Version = "1.0"}}, {"b", {.Version = "2.0"}}};
};

TEST_F(RebootMarking, FirstNeedingEntryDecides) {
  List(Entry("x", "1.0"));
  EXPECT_FALSE(internal::IsRebootRequiredForRPMs(ctx_, files_));
  EXPECT_EQ(Runs(), "");  // no listed package: nothing runs

  List(Entry("a", "0.9") + "," + Entry("b", "1.0"));
  EXPECT_TRUE(internal::IsRebootRequiredForRPMs(ctx_, files_));
  EXPECT_EQ(Runs(), "a\n");  // only the first needing entry runs

  fs::remove(runs_);
  List(Entry("a", "1.0") + "," + Entry("b", "2.0"));
  EXPECT_FALSE(internal::IsRebootRequiredForRPMs(ctx_, files_));
  EXPECT_EQ(Runs(), "a\nb\n");

  List(R"({"rpm_name":"a","command":[]})");
  EXPECT_TRUE(internal::IsRebootRequiredForRPMs(ctx_, files_));  // an empty command: cannot tell

  fs::remove(Real(std::string(rpm::kRebootListFile)));
  EXPECT_TRUE(internal::IsRebootRequiredForRPMs(ctx_, files_));

  // A list others may write is not run: a reboot is assumed.
  fs::remove(runs_);
  List(Entry("a", "1.0"));
  fs::permissions(Real(std::string(rpm::kRebootListFile)), fs::perms::others_write, fs::perm_options::add);
  EXPECT_TRUE(internal::IsRebootRequiredForRPMs(ctx_, files_));
  EXPECT_EQ(Runs(), "");
}

}  // namespace
}  // namespace zelc::discovery::updateprovider

#include "server/upgrade/patcher/patcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::patcher {
namespace {

namespace fs = std::filesystem;
namespace cfg = component::upgraderepo::config;

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string MessageID(const std::optional<Error>& e) {
  if (!e) return "";
  const auto* p = e->Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  return f && !f->Messages.empty() ? f->Messages[0].Id : "(no message) " + e->Text();
}

TEST(PatcherOrder, NumbersByValue) {
  EXPECT_TRUE(CompareVersionText("9", "10") < 0);
  EXPECT_TRUE(CompareVersionText("9.0.2.00100", "9.0.10.0") < 0);
  EXPECT_TRUE(CompareVersionText("9.1", "9.0.99") > 0);
  EXPECT_TRUE(CompareVersionText("9.0.2", "9.0.2") == 0);
  EXPECT_TRUE(CompareVersionText("9.0", "9.0.1") < 0);
  EXPECT_TRUE(CompareVersionText("01", "1") != 0);  // written differently: not the same version
  EXPECT_TRUE(CompareVersionText("a9", "a10") < 0);
  EXPECT_TRUE(CompareVersionText("99999999999999999999998", "99999999999999999999999") < 0);  // no overflow
}

// The repository: nginx on the depot's loopback port in a namespace of the
// test's own, serving a release's manifest and scripts bundle.
struct Server {
  std::unique_ptr<fakes::NetNamespace> ns;
  testutil::TempDir dir;
  std::string Www(const std::string& rel) const { return (dir.path() / "www" / rel).string(); }
  void Put(const std::string& rel, const std::string& text) const {
    testutil::WriteFile(Www(rel), text);
    Sh("sha256sum '" + Www(rel) + "' | cut -d' ' -f1 > '" + Www(rel) + ".sha256'");
  }
  void Release(const std::string& rel, bool scripts, const std::string& zip) const {
    Put(rel + "/package-pool/rpm-manifest.json",
        R"({"header":{"version":"9.0.3.00000","buildnumber":"10","releasedate":"March 5, 2024",)"
        R"("supported_major_versions":["8.0"]},"files":{"tarvik-zelc":{"relativePath":"z.rpm","version":"9.0.3","release":"500"}}})");
    const std::string pkg = scripts ? R"(<package name="patch-metadata-scripts" version="1" size="1"><location>)" + zip +
                                          "</location></package>"
                                    : "";
    Put(rel + "/manifest/manifest-latest.xml",
        R"(<update><version>9.0.3.00000</version><packageGroups><group><package name="other" version="1" size="1">)"
        "<location>o.rpm</location></package>" + pkg + "</group></packageGroups></update>\n");
  }
};
Server* gServer = nullptr;

class Patcher : public testutil::RootedTest {
 public:
  static void SetUpTestSuite() {
    if (Sh("command -v nginx >/dev/null && command -v zip >/dev/null") != 0) return;
    auto s = std::make_unique<Server>();
    s->ns = fakes::NetNamespace::New();
    if (!s->ns) return;
    const std::string d = s->dir.path().string();
    fs::create_directories(s->Www("rel"));
    fs::create_directories(s->Www("big"));
    if (Sh("cd " + s->Www("rel") + " && echo 'echo pre' > pre.sh && zip -q scripts.zip pre.sh") != 0) return;
    // Compresses to little, unpacks to more than the bundle may.
    if (Sh("cd " + s->Www("big") + " && truncate -s " + std::to_string(kMaxScriptsBytes + 1) +
           " huge && zip -q scripts.zip huge && rm huge") != 0)
      return;
    s->Release("rel", true, "scripts.zip");
    s->Release("noscripts", false, "");
    s->Release("big", true, "scripts.zip");
    testutil::WriteFile(d + "/nginx.conf", fmt::format(R"(daemon off; master_process off; worker_processes 1;
pid {0}/nginx.pid; error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3; uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{ listen 127.0.0.1:1080; root {0}/www; }}
}}
)",
                                                       d));
    s->ns->Spawn({"nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
    if (s->ns->Run("for i in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:1080/rel/scripts.zip && exit 0; "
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
    if (!gServer) GTEST_SKIP() << "no network namespace, nginx or zip here";
    RootedTest::SetUp();
    fakes_ = std::make_unique<fakes::FakePath>();
    util::quarnurl::ResetForTest(false);
    in_ = std::make_unique<fakes::ThreadIn>(*gServer->ns);
    ASSERT_TRUE(in_->ok());
    Service("9.0.3", "500");
    Appliance("9.0.2.00000", "5", "rel");
  }
  void TearDown() override {
    if (!gServer) return;
    // No script folder outlives its call.
    const std::string parent = Real(std::string(kScriptsParent));
    if (fs::exists(parent)) { EXPECT_TRUE(fs::is_empty(parent)); }
    in_.reset();
    util::quarnurl::ResetForTest();
    serviceconfig::ResetForTest();
    fakes_.reset();
    RootedTest::TearDown();
  }
  void Service(const std::string& version, const std::string& changeset) {
    serviceconfig::ResetForTest();
    Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=pw\n");
    Put("/storage/db/zpostgres/pg_hba.conf", "local all all peer\n");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default: {}\n");
    Put("/etc/tarvik-edgeproxy/config.xml", "<config><proxy><httpsPort>443</httpsPort></proxy></config>");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml",
        "VERSION: " + version + "\nBUILDNUMBER: '1'\nCHANGESET: '" + changeset + "'\n");
    auto init = serviceconfig::Initialize(ctx_);
    ASSERT_TRUE(init) << init.error().Text();
  }
  void Appliance(const std::string& version, const std::string& build, const std::string& rel) {
    Put(std::string(kUpdateConfigFile), R"({"version":")" + version + R"(","build":)" + build +
                                            R"(,"defaultURL":"http://localhost:1080/)" + rel + R"("})");
  }
  static cfg::RPMManifest Manifest(std::optional<bool> onPrem) {
    cfg::RPMManifest m;
    m.Header.Version = "9.0.3.00000";
    m.Header.BuildNumber = "10";
    m.Header.SupportedMajorVersions = {"8.0"};
    m.Header.OnPremRduAvailable = onPrem;
    m.Files = {{"other", {.Release = "1"}}, {"tarvik-zelc", {.Release = "500"}}};
    return m;
  }
  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context ctx_ = Context::Background();
  std::unique_ptr<fakes::FakePath> fakes_;
  std::unique_ptr<fakes::ThreadIn> in_;
};

TEST_F(Patcher, FromTheRepositorysManifest) {
  auto a = New()->IsUpgradableAndCompatible(ctx_, "9.0.3");
  EXPECT_FALSE(a.Err) << MessageID(a.Err);
  EXPECT_EQ(a.SourceVersion, "9.0.3");
  EXPECT_TRUE(a.Compatible);  // the release's own package is this service's change set
  EXPECT_FALSE(a.Upgradable);

  // The software update policy's custom URL comes first.
  Put(std::string(kUpdatePolicyFile), R"({"custom_url":"http://localhost:1080/noscripts"})");
  auto none = New()->IsUpgradableAndCompatible(ctx_, "9.0.3");
  EXPECT_EQ(MessageID(none.Err), "korvane.deployment.migration_upgrade.repository.manifest.load.error");
  EXPECT_EQ(none.SourceVersion, "9.0.3");
  EXPECT_FALSE(none.Compatible || none.Upgradable);

  // A bundle that unpacks to more than its limit is not unpacked.
  Put(std::string(kUpdatePolicyFile), R"({"custom_url":"http://localhost:1080/big"})");
  loc_.log->lines.clear();
  auto big = New()->IsUpgradableAndCompatible(ctx_, "9.0.3");
  EXPECT_EQ(MessageID(big.Err), "korvane.deployment.migration_upgrade.repository.manifest.load.error");
  bool capped = false;
  for (const auto& l : loc_.log->Messages(localization::testing::Level::Error))
    capped = capped || l.find("exceeds its limit") != std::string::npos;
  EXPECT_TRUE(capped);
}

TEST_F(Patcher, Decisions) {
  struct Case {
    const char* name;
    std::optional<bool> onPrem;
    std::string override;  // rdu_override.json; empty: none
    std::string as, bs;    // the appliance
    std::string vs, cs;    // this service
    std::string r;         // requested
    std::string err;
    bool upgradable, compatible;
  } cases[] = {
      {"not on premises", false, "", "9.0.2.00000", "5", "9.0.3", "500", "9.0.3", "korvane.deployment.rdu_not_available.error", false, false},
      {"not on premises, overridden", false, R"({"ALLOW_PTP":true})", "9.0.2.00000", "5", "9.0.3", "500", "9.0.3", "", false, true},
      {"override as text", false, R"({"ALLOW_PTP":"true"})", "9.0.2.00000", "5", "9.0.3", "500", "9.0.3", "korvane.deployment.rdu_not_available.error", false, false},
      {"same version and build", std::nullopt, "", "9.0.3.00000", "10", "9.0.3", "500", "9.0.3", "", false, false},
      {"same version, newer build", std::nullopt, "", "9.0.3.00000", "11", "9.0.3", "500", "9.0.3", "", false, false},
      {"same version, build 9 before 10", std::nullopt, "", "9.0.3.00000", "9", "9.0.3", "500", "9.0.3", "", false, true},
      {"beyond the target", std::nullopt, "", "9.0.10.00000", "1", "9.0.3", "500", "9.0.3", "", false, false},
      {"major version not allowed", std::nullopt, "", "7.0.3.00000", "1", "9.0.3", "500", "9.0.3", "", false, false},
      {"allowed major version", std::nullopt, "", "8.0.3.00000", "1", "9.0.3", "500", "9.0.3", "", false, true},
      {"higher change set", std::nullopt, "", "9.0.2.00000", "5", "9.0.3", "600", "9.0.3", "", true, false},
      {"higher version", std::nullopt, "", "9.0.2.00000", "5", "9.0.10", "1", "9.0.3", "", true, false},
      {"lower version", std::nullopt, "", "9.0.2.00000", "5", "9.0.2", "900", "9.0.3", "", true, false},
      {"lower change set", std::nullopt, "", "9.0.2.00000", "5", "9.0.3", "499", "9.0.3", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Real(std::string(kOverrideFile)));
    if (!c.override.empty()) Put(std::string(kOverrideFile), c.override);
    Appliance(c.as, c.bs, "rel");
    Service(c.vs, c.cs);
    auto z = New([&](const std::string&) -> Result<cfg::RPMManifest> { return Manifest(c.onPrem); });
    auto a = z->IsUpgradableAndCompatible(ctx_, c.r);
    EXPECT_EQ(a.SourceVersion, c.vs);
    EXPECT_EQ(c.err.empty() ? "" : MessageID(a.Err), c.err);
    if (c.err.empty()) { EXPECT_FALSE(a.Err) << MessageID(a.Err); }
    EXPECT_EQ(a.Upgradable, c.upgradable);
    EXPECT_EQ(a.Compatible, c.compatible);
  }
}

TEST_F(Patcher, WithoutTheAppliancesVersionNoAnswer) {
  fs::remove(Real(std::string(kUpdateConfigFile)));
  auto a = New()->IsUpgradableAndCompatible(ctx_, "9.0.3");
  EXPECT_EQ(MessageID(a.Err), "korvane.deployment.patcher.update_config.read.error");
  EXPECT_EQ(a.SourceVersion, "9.0.3");
  EXPECT_FALSE(a.Compatible || a.Upgradable);
  EXPECT_FALSE(fs::exists(Real(std::string(kScriptsParent))));  // nothing downloaded
}

}  // namespace
}  // namespace zelc::upgrade::patcher

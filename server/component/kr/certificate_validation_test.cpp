#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/component/kr/validation.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"
#include "server/util/http/http.h"

namespace zelc::component::kr {
namespace {

namespace fs = std::filesystem;

localization::testing::Bundles ShippedTexts() {
  const char* env = std::getenv("ZELC_SOURCE_DIR");
  const std::string root = env ? env : fs::path(__FILE__).parent_path().string() + "/../../..";
  localization::testing::Bundles b;
  for (const char* l : {"en", "es", "fr", "ja"}) {
    std::ifstream in(root + "/server/localization/locale/" + l + "/zelc.kelmsg");
    std::stringstream ss;
    ss << in.rdbuf();
    b[l] = ss.str();
  }
  return b;
}

std::vector<std::string> Ids(const std::optional<std::vector<util::notifications::Notification>>& list) {
  std::vector<std::string> out;
  for (const auto& n : list.value_or(std::vector<util::notifications::Notification>{})) {
    std::string s = n.Id.substr(n.Id.rfind('.') + 1);
    if (n.Message.Params)
      for (const auto& [k, v] : *n.Message.Params) s += " " + v.S.value_or("");
    out.push_back(s);
  }
  return out;
}

// openssl text of a time this many days from now.
std::string When(int days) {
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 24 * 3600;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", std::gmtime(&t));
  return buf;
}

// The machine certificate comes from the certificate-store stand-in, which
// prints the store's file; certificates are made by openssl's own CA tool.
class CertificateTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(loc_.status) << loc_.status.error().Text();
    store_ = root_.path() / "store";
    fs::create_directories(store_ / "MACHINE_SSL_CERT");
    ::setenv("ZELC_FAKE_LUMBO_DIR", store_.c_str(), 1);
    Put("/etc/tarvik/systemname_info.json", R"({"PNID": "KR.Test.Local"})");
    ASSERT_TRUE(util::appliance::ReadPNID(ctx_));
    MinExpiryDays(30);
  }
  void TearDown() override {
    ::unsetenv("ZELC_FAKE_LUMBO_DIR");
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  void MinExpiryDays(int days) {
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        "timeouts:\n  default:\n    x: 1s\nupgrade:\n  certificate-min-expiry-days: " + std::to_string(days) + "\n");
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx_));
  }
  // A self-signed machine certificate valid from..until (days from now).
  void Machine(const std::string& cn, const std::string& san, int from, int until) {
    const fs::path d = root_.path() / "ca";
    fs::remove_all(d);
    fs::create_directories(d);
    testutil::WriteFile((d / "ca.cnf").string(),
                        "[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                        "default_md=sha256\npolicy=p\ncopy_extensions=copy\nunique_subject=no\n[p]\ncommonName=supplied\n");
    testutil::WriteFile((d / "index.txt").string(), "");
    testutil::WriteFile((d / "serial").string(), "01\n");
    std::string cmd = "cd '" + d.string() + "' && openssl req -new -newkey rsa:2048 -nodes -keyout k.pem -out r.csr " +
                      "-subj '/CN=" + cn + "'" + (san.empty() ? "" : " -addext 'subjectAltName=" + san + "'") +
                      " && openssl ca -batch -config ca.cnf -selfsign -keyfile k.pem -in r.csr -notext -out c.pem" +
                      " -startdate " + When(from) + " -enddate " + When(until) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::copy_file(d / "c.pem", store_ / "MACHINE_SSL_CERT" / "__MACHINE_CERT.crt", fs::copy_options::overwrite_existing);
  }
  localization::testing::Localized loc_{ShippedTexts()};
  fakes::FakePath path_;
  fs::path store_;
  Context ctx_ = Context::Background();
};

TEST_F(CertificateTest, Findings) {
  struct Case {
    std::string name, cn, san;
    int from, until;
    std::vector<std::string> errors, warnings;
  } cases[] = {
      {"valid, the system name in another case", "kr.test.LOCAL", "", -1, 400, {}, {}},
      {"expired yesterday: no expiry warning, names still compared", "other.test", "", -30, -1,
       {"certificate_invalid"}, {"certificate_sans_invalid"}},
      {"not valid yet", "kr.test.local", "", 2, 400, {"certificate_invalid"}, {}},
      {"10 days left with 30 set", "kr.test.local", "", -1, 10, {}, {"certificate_expiry 30"}},
      {"other common name, the system name among the alternative names", "other.test",
       "DNS:x.test,DNS:kr.test.local", -1, 400, {}, {}},
      {"a wildcard alternative name", "other.test", "DNS:*.test.local", -1, 400, {}, {}},
      {"other names only", "other.test", "DNS:x.test,IP:10.0.0.5", -1, 400, {}, {"certificate_sans_invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(c.cn, c.san, c.from, c.until);
    if (HasFatalFailure()) return;
    auto w = ValidatePublicCertificate(ctx_);
    EXPECT_EQ(Ids(w.Errors), c.errors);
    EXPECT_EQ(Ids(w.Warnings), c.warnings);
  }
  EXPECT_EQ(testutil::ReadFile((store_ / "runs").string()).substr(0, 39), "getcert MACHINE_SSL_CERT __MACHINE_CERT");
}

TEST_F(CertificateTest, UnreadableCertificateIsNotFound) {
  auto w = ValidatePublicCertificate(ctx_);  // the store has no entry: the tool fails
  EXPECT_EQ(Ids(w.Errors), std::vector<std::string>{"certificate_not_found"});
  EXPECT_THAT(Ids(w.Warnings), ::testing::IsEmpty());
  ASSERT_TRUE(w.Errors && (*w.Errors)[0].Resolution);
  EXPECT_EQ((*w.Errors)[0].Resolution->Id, "com.tarvik.korvane.zelc.general_resolution");

  testutil::WriteFile((store_ / "MACHINE_SSL_CERT" / "__MACHINE_CERT.crt").string(), "not a certificate\n");
  EXPECT_EQ(Ids(ValidatePublicCertificate(ctx_).Errors), std::vector<std::string>{"certificate_not_found"});
  auto direct = GetPublicCertificate(ctx_);
  EXPECT_FALSE(direct);
}

// The simulator stands in for the appliance management's health interfaces.
class HealthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_);
    ASSERT_TRUE(loc_.status) << loc_.status.error().Text();
    SetHealthConnectorForTest([this](const Context&) -> Result<quarn::protocol::client::ConnectorPtr> {
      if (!reachable_) return Fail("dial tcp: connection refused");
      return quarn::protocol::client::NewConnector(
          sim_->Info().httpUrl + "/api", {quarn::protocol::client::WithHttpClient(util::http::NewClient(ctx_))});
    });
  }
  void TearDown() override { SetHealthConnectorForTest(nullptr); }
  void Health(const nlohmann::json& args) { ASSERT_TRUE(sim_->Control("appliance_health", args.dump())); }

  static inline testsim::SimServer* sim_ = nullptr;
  localization::testing::Localized loc_{ShippedTexts()};
  bool reachable_ = true;
  Context ctx_ = Context::Background();
};

TEST_F(HealthTest, LevelsBecomeErrorsWarningsOrNothing) {
  struct Case {
    std::string level;
    std::vector<std::string> errors, warnings;
  } cases[] = {
      {"gray", {"system"}, {}}, {"red", {"system"}, {}},       {"orange", {}, {"warning"}}, {"green", {}, {}},
      // Outside the four levels, an empty one included: nothing.
      {"yellow", {}, {}}, {"grey", {}, {}}, {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Health({{"levels", {{"system", c.level}, {"storage", c.level}, {"memory", c.level}}}, {"fail", nlohmann::json::array()}});
    auto w = ValidateSystemHealth(ctx_);
    EXPECT_EQ(Ids(w.Errors), c.errors);
    EXPECT_EQ(Ids(w.Warnings), c.warnings);
    auto s = ValidateStorageHealth(ctx_);
    auto m = ValidateMemoryHealth(ctx_);
    EXPECT_EQ(s.Errors.has_value() && !s.Errors->empty(), !c.errors.empty());
    EXPECT_EQ(m.Warnings.has_value() && !m.Warnings->empty(), !c.warnings.empty());
  }
  Health({{"levels", {{"storage", "orange"}, {"memory", "red"}}}});
  ASSERT_TRUE(ValidateStorageHealth(ctx_).Warnings);
  EXPECT_EQ((*ValidateStorageHealth(ctx_).Warnings)[0].Id,
            "korvane.deployment.migration_upgrade.appliance_health.storage.warning");
  EXPECT_EQ((*ValidateMemoryHealth(ctx_).Errors)[0].Id, "korvane.deployment.migration_upgrade.appliance_health.memory");
  EXPECT_TRUE(ValidateSystemHealth(ctx_).Empty());
}

// Each check asks "get" of its own interface, nothing else.
TEST_F(HealthTest, EachCheckSendsGetUnderItsOwnInterface) {
  ASSERT_TRUE(sim_->Control("rest_requests", R"({"clear":true})"));
  Health({{"levels", nlohmann::json::object()}, {"fail", nlohmann::json::array()}});
  EXPECT_TRUE(ValidateSystemHealth(ctx_).Empty());
  EXPECT_TRUE(ValidateStorageHealth(ctx_).Empty());
  EXPECT_TRUE(ValidateMemoryHealth(ctx_).Empty());
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& r : nlohmann::json::parse(*sim_->Control("rest_requests"))) {
    auto body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
    if (body.is_object()) sent.emplace_back(body["params"]["serviceId"], body["params"]["operationId"]);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"com.tarvik.appliance.health.system", "get"},
                                                                    {"com.tarvik.appliance.health.storage", "get"},
                                                                    {"com.tarvik.appliance.health.mem", "get"}}));
}

TEST_F(HealthTest, UnreadableLevelIsTheConnectionError) {
  const std::vector<std::string> connection{"connection"};
  Health({{"levels", nlohmann::json::object()}, {"fail", {"storage"}}});
  EXPECT_EQ(Ids(ValidateStorageHealth(ctx_).Errors), connection);
  EXPECT_TRUE(ValidateSystemHealth(ctx_).Empty());
  reachable_ = false;
  auto w = ValidateMemoryHealth(ctx_);
  EXPECT_EQ(Ids(w.Errors), connection);
  ASSERT_TRUE((*w.Errors)[0].Resolution);
  EXPECT_EQ((*w.Errors)[0].Resolution->Id,
            "korvane.deployment.migration_upgrade.appliance_health.connection.resolution");
}

}  // namespace
}  // namespace zelc::component::kr

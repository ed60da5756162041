#include "server/pkg/ssolib/ssolib.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"
#include "server/util/http/http.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/svcaccount/svcaccount.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"

namespace zelc::ssolib {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr const char* kUPN = "zelc-5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60@tarvik.local";

// The local server endpoint is the simulator: the appliance's network name
// 127.0.0.1 and the reverse proxy's HTTPS port, its certificate trusted as
// the system's roots.
class SsolibTest : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
    ::setenv("SSL_CERT_FILE", sim_->CertFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete sim_;
  }
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(sim_->Control("reset"));
    ResetForTest();
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest(false);
    serviceconfig::ResetForTest();
    Version("9.0.0");
    Put("/etc/tarvik/systemname_info.json", R"({"PNID":"127.0.0.1"})");
    ASSERT_TRUE(util::appliance::ReadPNID(ctx_));
    Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=secret\n");
    Put("/storage/db/zpostgres/pg_hba.conf", "local all all peer\n");
    Put("/etc/tarvik-edgeproxy/config.xml", fmt::format("<config><proxy><httpPort>80</httpPort><httpsPort>{}</httpsPort>"
                                                        "</proxy></config>", sim_->Info().httpsPort));
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml", "VERSION: 9.0.1\nBUILDNUMBER: '1'\nCHANGESET: a\n");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n    rsync-timeout: 60s\n");
    ASSERT_TRUE(serviceconfig::Initialize(ctx_));
    Put("/params", "mirvo.domain-name=tarvik.local\n");
    ::setenv("ZELC_FAKE_INSTALL_PARAMS", Real("/params").c_str(), 1);
    ASSERT_TRUE(Initialize(ctx_));
    ASSERT_TRUE(sim_->Control("users", json{{"name", kUPN}, {"password", "Old-1!"}}.dump()));
    Put(std::string(util::svcaccount::kPasswordFile), util::crypto::Base64Encode("Old-1!", true));
    std::string api = sim_->Info().httpUrl + "/api";
    util::svcaccount::SetPasswordClientFactory([api](const Context& c) -> Result<svcaccountmgmt::PasswordClientPtr> {
      auto conn = quarn::protocol::client::NewConnector(api, {quarn::protocol::client::WithHttpClient(util::http::NewClient(c))});
      return svcaccountmgmt::NewPasswordClient(conn);
    });
  }
  void TearDown() override {
    SetIssueHook(nullptr);
    SetPasswordChanger(nullptr);
    SetClockForTest(nullptr);
    util::svcaccount::SetPasswordClientFactory(nullptr);
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest();
    serviceconfig::ResetForTest();
    ResetForTest();
    ::unsetenv("ZELC_FAKE_INSTALL_PARAMS");
    ::unsetenv("ZELC_FAKE_LUMBO_DIR");
    RootedTest::TearDown();
  }
  void Version(const std::string& v) { Put("/etc/plomvar/appliance/update.conf", R"({"version":")" + v + "\"}"); }
  static json Issued() { return json::parse(*sim_->Control("requests", R"({"method":"RequestSecurityToken"})")); }

  static testsim::SimServer* sim_;
  fakes::FakePath path_;
  Context ctx_;
};
testsim::SimServer* SsolibTest::sim_ = nullptr;

TEST_F(SsolibTest, ExpiredPasswordIsChangedOnceAndTheIssueRetried) {
  ASSERT_TRUE(sim_->Control("users", json{{"name", kUPN}, {"password", "Old-1!"}, {"passwordExpired", true}}.dump()));
  auto s = GetHOKSigner(ctx_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_NE((*s)->Token.find("holder-of-key"), std::string::npos);
  EXPECT_NE((*s)->Token.find(kUPN), std::string::npos);
  EXPECT_EQ(Issued().size(), 2u);
  auto calls = json::parse(*sim_->Control("rest_requests"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/api");
  std::string fresh = util::svcaccount::Get(ctx_)->Password;
  EXPECT_NE(fresh, "Old-1!");
  EXPECT_EQ(testutil::ReadFile(Real(std::string(util::svcaccount::kPasswordFile))),
            util::crypto::Base64Encode(fresh, true));

  // A second issue that fails the same way is returned without another change.
  int changes = 0;
  SetPasswordChanger([&](const Context&) {
    ++changes;
    return Ok();
  });
  ASSERT_TRUE(sim_->Control("users", json{{"name", kUPN}, {"password", fresh}, {"passwordExpired", true}}.dump()));
  auto again = GetHOKSignerServiceAccount(ctx_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(PasswordExpired(again.error()));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(Issued().size(), 4u);
}

TEST_F(SsolibTest, OnlyTheExpiredPasswordFaultLeadsToAChange) {
  struct Case {
    const char* code;
    const char* text;
    int changes;
  } cases[] = {
      {"ns0:FailedAuthentication", "Password of the user logging on is expired.", 1},
      {"ns0:FailedAuthentication", "Authenticate failed: invalid user name or password.", 0},
      {"ns0:RequestFailed", "Password of the user logging on is expired.", 0},
  };
  for (const auto& c : cases) {
    int changes = 0, issues = 0;
    SetPasswordChanger([&](const Context&) {
      ++changes;
      return Fail("change refused");
    });
    SetIssueHook([&](const Context&, kalto::sts::Client&, const kalto::sts::TokenRequest& req) -> Result<SignerPtr> {
      ++issues;
      EXPECT_EQ(req.Userinfo->Username, kUPN);
      EXPECT_EQ(req.Lifetime, std::chrono::hours(1));
      EXPECT_TRUE(req.Renewable && req.Delegatable);
      EXPECT_TRUE(req.Certificate.has_value());
      kalto::soap::Fault f;
      f.Code = c.code;
      f.String = c.text;
      return Fail(kalto::soap::WrapSoapFault(f));
    });
    auto s = GetHOKSignerServiceAccount(ctx_);
    ASSERT_FALSE(s);
    EXPECT_EQ(changes, c.changes) << c.code << " " << c.text;
    EXPECT_EQ(issues, 1) << c.code;
    if (c.changes) {
      EXPECT_EQ(s.error().Text(), "change refused");
    }
  }
  // A modifier sees the filled request before it goes.
  SetIssueHook([](const Context&, kalto::sts::Client&, const kalto::sts::TokenRequest& req) -> Result<SignerPtr> {
    if (!req.ActAs) return Fail("unmodified");
    return std::make_shared<kalto::sts::Signer>();
  });
  EXPECT_TRUE(GetHOKSignerServiceAccount(ctx_, [](kalto::sts::TokenRequest& r) { r.ActAs = true; }));
}

TEST_F(SsolibTest, EphemeralCertificateLifetime) {
  auto t0 = Clock::now();
  auto now = t0;
  SetClockForTest([&] { return now; });
  auto first = EphemeralCertPEM(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  auto end = t0 + std::chrono::hours(24 * 7);
  now = end - std::chrono::hours(25);
  EXPECT_EQ(EphemeralCertPEM(ctx_)->first, first->first);
  now = end - std::chrono::hours(23);
  auto second = EphemeralCertPEM(ctx_);
  ASSERT_TRUE(second);
  EXPECT_NE(second->first, first->first);
  auto cert = util::certificates::Parse(second->first);
  ASSERT_TRUE(cert);
  auto at = [](const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    return Clock::from_time_t(timegm(&tm));
  };
  auto secs = [](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); };
  EXPECT_NEAR(secs(at(X509_get0_notBefore(cert->get()))), secs(now - std::chrono::minutes(10)), 1);
  EXPECT_NEAR(secs(at(X509_get0_notAfter(cert->get()))), secs(now + std::chrono::hours(24 * 7)), 1);
  X509_NAME* subject = X509_get_subject_name(cert->get());
  char cn[128] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), "zelc-5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60");
}

TEST_F(SsolibTest, SolutionUserFromTheCertificateStore) {
  Version("8.0.3");
  std::string store = Real("/lumbo/yultd-extension");
  std::filesystem::create_directories(store);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=yultd-extension -keyout " + store +
                    "/yultd-extension.key -out " + store + "/yultd-extension.crt 2>/dev/null";
  ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
  ::setenv("ZELC_FAKE_LUMBO_DIR", Real("/lumbo").c_str(), 1);
  auto a = GetHOKSigner(ctx_);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = GetHOKSigner(ctx_);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE((*a)->Token, (*b)->Token);
  EXPECT_NE((*a)->Token.find("yultd-extension@tarvik.local"), std::string::npos);
  EXPECT_EQ(Issued().size(), 2u);
  EXPECT_EQ(testutil::ReadFile(Real("/lumbo/runs")),
            "getcert yultd-extension yultd-extension\ngetkey yultd-extension yultd-extension\n"
            "getcert yultd-extension yultd-extension\ngetkey yultd-extension yultd-extension\n");

  // Without forcing a new one, the cached signer serves while it is valid.
  auto c = GetHOKSignerSolutionUser(ctx_, "yultd-extension", "yultd-extension", false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get(), b->get());
  EXPECT_EQ(Issued().size(), 2u);

  // A missing entry fails at the first command; the second is not run.
  auto none = GetHOKSignerSolutionUser(ctx_, "other", "x", true);
  EXPECT_FALSE(none);
  std::string runs = testutil::ReadFile(Real("/lumbo/runs"));
  EXPECT_TRUE(runs.ends_with("getkey yultd-extension yultd-extension\ngetcert other x\n")) << runs;
}

TEST_F(SsolibTest, ClientFollowsTheLocalEndpoint) {
  std::string seen;
  bool insecure = false;
  SetIssueHook([&](const Context&, kalto::sts::Client& c, const kalto::sts::TokenRequest&) -> Result<SignerPtr> {
    seen = c.SoapClient->URL().String();
    insecure = c.SoapClient->Insecure();
    return std::make_shared<kalto::sts::Signer>();
  });
  ASSERT_TRUE(GetHOKSignerServiceAccount(ctx_));
  EXPECT_EQ(seen, fmt::format("https://127.0.0.1:{}/sts/STSService/tarvik.local", sim_->Info().httpsPort));
  EXPECT_FALSE(insecure);
  util::quarnurl::ResetForTest(true);  // the sidecar became available
  ASSERT_TRUE(GetHOKSignerServiceAccount(ctx_));
  EXPECT_EQ(seen, fmt::format("https://127.0.0.1:{}/sts/STSService/tarvik.local", sim_->Info().httpsPort));
  ASSERT_TRUE(ReloadSTSClient(ctx_));
  ASSERT_TRUE(GetHOKSignerServiceAccount(ctx_));
  EXPECT_EQ(seen, "http://localhost:1080/sts/STSService/tarvik.local");
  EXPECT_TRUE(insecure);
}

TEST_F(SsolibTest, DomainFromTheInstallParameter) {
  ResetForTest();
  Put("/params", "other=1\n");
  auto st = Initialize(ctx_);
  EXPECT_FALSE(st);
  EXPECT_EQ(GetSsoDomain(), kDefaultSsoDomain);
  Put("/params", "mirvo.domain-name=corp.example\n");
  EXPECT_TRUE(Initialize(ctx_));  // the default stays, nothing is asked again
  EXPECT_EQ(GetSsoDomain(), kDefaultSsoDomain);
  ResetForTest();
  ASSERT_TRUE(Initialize(ctx_));
  EXPECT_EQ(GetSsoDomain(), "corp.example");
}

// The lookup beside the start: a reader that comes while the tool still
// runs (here it reads a pipe the test writes late) waits for the domain
// instead of reading none; once it is known nothing is asked again.
TEST_F(SsolibTest, ADomainLookedUpInTheBackgroundIsWaitedFor) {
  ResetForTest();
  const std::string pipe = Real("/params.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ::setenv("ZELC_FAKE_INSTALL_PARAMS", pipe.c_str(), 1);
  // Writes once the tool has opened the pipe to read it.
  testutil::Thread writer([&] {
    int w = -1;
    for (int i = 0; i < 3000 && w < 0; ++i) {
      if ((w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_GE(w, 0);
    const std::string line = "mirvo.domain-name=corp.example\n";
    EXPECT_EQ(::write(w, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(w);
  });
  InitializeInBackground(ctx_);
  auto read = std::async(std::launch::async, [] { return GetSsoDomain(); });
  EXPECT_EQ(GetSsoDomain(), "corp.example");
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(read.get(), "corp.example");
  writer.join();
  ::setenv("ZELC_FAKE_INSTALL_PARAMS", Real("/params").c_str(), 1);
  InitializeInBackground(ctx_);  // known: nothing runs
  EXPECT_TRUE(Initialize(ctx_));
  EXPECT_EQ(GetSsoDomain(), "corp.example");
}

}  // namespace
}  // namespace zelc::ssolib

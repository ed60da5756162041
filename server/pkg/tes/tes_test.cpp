#include "server/pkg/tes/tes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "server/pkg/ssolib/ssolib.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/crypto/crypto.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/svcaccount/svcaccount.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::tes {
namespace {

using json = nlohmann::json;

constexpr const char* kUPN = "zelc-5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60@tarvik.local";

std::string B64URLDecode(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return *util::crypto::Base64Decode(s);
}

// The simulator as the local server endpoint (appliance 9.0.0 without the
// sidecar: 127.0.0.1 at the reverse proxy's port), the service account a
// user of its token service.
class TesTest : public testutil::RootedTest {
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
    ssolib::ResetForTest();
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest(false);
    serviceconfig::ResetForTest();
    Put("/etc/plomvar/appliance/update.conf", R"({"version":"9.0.0"})");
    Put("/etc/tarvik/systemname_info.json", R"({"PNID":"127.0.0.1"})");
    ASSERT_TRUE(util::appliance::ReadPNID(ctx_));
    Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=secret\n");
    Put("/storage/db/zpostgres/pg_hba.conf", "local all all peer\n");
    Put("/etc/tarvik-edgeproxy/config.xml", fmt::format("<config><proxy><httpsPort>{}</httpsPort></proxy></config>",
                                                        sim_->Info().httpsPort));
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml", "VERSION: 9.0.1\nBUILDNUMBER: '1'\nCHANGESET: a\n");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n    rsync-timeout: 60s\n");
    ASSERT_TRUE(serviceconfig::Initialize(ctx_));
    Put("/params", "mirvo.domain-name=tarvik.local\n");
    ::setenv("ZELC_FAKE_INSTALL_PARAMS", Real("/params").c_str(), 1);
    ASSERT_TRUE(ssolib::Initialize(ctx_));
    ASSERT_TRUE(sim_->Control("users", json{{"name", kUPN}, {"password", "Svc-1!"}}.dump()));
    Put(std::string(util::svcaccount::kPasswordFile), util::crypto::Base64Encode("Svc-1!", true));
  }
  void TearDown() override {
    ResetForTest(ctx_);
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest();
    serviceconfig::ResetForTest();
    ssolib::ResetForTest();
    ::unsetenv("ZELC_FAKE_INSTALL_PARAMS");
    RootedTest::TearDown();
  }
  static size_t Issued() {
    return json::parse(*sim_->Control("requests", R"({"method":"RequestSecurityToken"})")).size();
  }
  static json Rest(const std::string& path) {
    json out = json::array();
    for (auto& r : json::parse(*sim_->Control("rest_requests")))
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  std::shared_ptr<Client> NewSimClient() {
    auto c = NewClient(ctx_, [](const Context& cx) { return ssolib::GetHOKSigner(cx); });
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  static testsim::SimServer* sim_;
  fakes::FakePath path_;
  Context ctx_;
};
testsim::SimServer* TesTest::sim_ = nullptr;

TEST_F(TesTest, JWTForTheServiceAccount) {
  auto jwt = GetJWTToken(ctx_, "tarvik-tes:quarn");
  ASSERT_TRUE(jwt) << jwt.error().Text();
  // One token for the subject assertion, one for the API session.
  EXPECT_EQ(Issued(), 2u);
  EXPECT_EQ(Rest(std::string(krrestlib::kSessionPath)).size(), 1u);

  // A JWT signed by the token service's key, for the audience and the account.
  auto dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  ASSERT_NE(dot1, dot2);
  auto payload = json::parse(B64URLDecode(jwt->substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(payload["aud"], "tarvik-tes:quarn");
  EXPECT_EQ(payload["sub"], kUPN);
  std::string sig = B64URLDecode(jwt->substr(dot2 + 1)), signedPart = jwt->substr(0, dot2);
  BIO* b = BIO_new_mem_buf(sim_->Info().stsCertPem.data(), static_cast<int>(sim_->Info().stsCertPem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  EVP_PKEY* k = X509_get_pubkey(x);
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr, k), 1);
  EXPECT_EQ(EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()),
            1);
  EVP_MD_CTX_free(m);
  EVP_PKEY_free(k);
  X509_free(x);
  BIO_free(b);

  // The request: the audience, the three fixed URNs and the assertion in Base64.
  auto calls = Rest(std::string(kExchangePath));
  ASSERT_EQ(calls.size(), 1u);
  auto spec = json::parse(calls[0]["body"].get<std::string>())["spec"];
  EXPECT_EQ(spec["audience"], "tarvik-tes:quarn");
  EXPECT_EQ(spec["grant_type"], "urn:ietf:params:oauth:grant-type:token-exchange");
  EXPECT_EQ(spec["requested_token_type"], "urn:ietf:params:oauth:token-type:id_token");
  EXPECT_EQ(spec["subject_token_type"], "urn:ietf:params:oauth:token-type:saml2");
  std::string assertion = *util::crypto::Base64Decode(spec["subject_token"].get<std::string>());
  EXPECT_TRUE(assertion.starts_with("<saml2:Assertion")) << assertion.substr(0, 40);

  // A second call reuses the API session: only the subject token is new.
  ASSERT_TRUE(GetJWTToken(ctx_, "other"));
  EXPECT_EQ(Issued(), 3u);
  EXPECT_EQ(Rest(std::string(krrestlib::kSessionPath)).size(), 1u);
  // An expired session is renewed once.
  ASSERT_TRUE(sim_->Control("rest_sessions", R"({"expire":true})"));
  ASSERT_TRUE(GetJWTToken(ctx_, "other"));
  EXPECT_EQ(Rest(std::string(krrestlib::kSessionPath)).size(), 2u);
  // Reset closes the shared client and its session at the server.
  EXPECT_EQ(json::parse(*sim_->Control("rest_sessions")).size(), 1u);
  ResetForTest(ctx_);
  EXPECT_EQ(json::parse(*sim_->Control("rest_sessions")).size(), 0u);
}

TEST_F(TesTest, FailuresAsTheCallerSeesThem) {
  auto c = NewSimClient();
  auto signer = ssolib::GetHOKSignerServiceAccount(ctx_);
  ASSERT_TRUE(signer);
  const std::string refused = "the SAML token was not exchanged, as it is expired, invalid, or absent";
  const std::string general = "a general error occurred while exchanging the token";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"refused token", 500, "{}", refused},
      {"bad request", 400, "{}", general},
      {"access_token a number", 200, R"({"value":{"access_token":5}})", general},
      {"no access_token", 200, R"({"value":{}})", general},
      {"no value", 200, R"({})", general},
      {"not JSON", 200, "<html>", general},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(sim_->Control("http_status",
                              json{{"path", kExchangePath}, {"status", cs.status}, {"body", cs.body}}.dump()));
    auto r = c->IssueJWT(ctx_, (*signer)->Token, "aud");
    ASSERT_FALSE(r) << cs.name;
    EXPECT_EQ(r.error().Text(), cs.want) << cs.name;
  }
  // The simulator itself refuses an assertion it did not issue.
  auto r = c->IssueJWT(ctx_, "<saml2:Assertion ID=\"_forged\"/>", "aud");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), refused);
  EXPECT_TRUE(c->IssueJWT(ctx_, (*signer)->Token, "aud"));

  // Nothing listens: a connection failure is a general error.
  Client dead(krrestlib::Client(*krrestlib::CreateSoapClient(ctx_, false, "127.0.0.1", "1")),
              [](const Context& cx) { return ssolib::GetHOKSigner(cx); });
  auto d = dead.IssueJWT(ctx_, (*signer)->Token, "aud");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), general);
  EXPECT_TRUE(c->Close(ctx_));
}

}  // namespace
}  // namespace zelc::tes

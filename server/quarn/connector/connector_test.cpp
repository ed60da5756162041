#include "server/quarn/connector/connector.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnrt/core/execution_context.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "server/util/svcaccount/svcaccount.h"
#include "tests/fakes/fakes.h"
#include "tests/sidecar/sidecar.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::connector {
namespace {

using json = nlohmann::json;

constexpr const char* kUPN = "zelc-5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60@tarvik.local";

// The simulator is both the local server endpoint (127.0.0.1 at the
// reverse proxy's port, trusted as the system's roots) and, for remote
// connections, the configured server.
class ConnectorTest : public testutil::RootedTest {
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
    util::quarnurl::SetSidecarDialForTest("");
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
    SetLocalAddressCheck([](const Context&, std::string_view) -> Result<bool> { return false; });
    SetLocalRootsForTest(sim_->Info().certPem);
  }
  void TearDown() override {
    SetLocalAddressCheck(nullptr);
    SetLocalRootsForTest(std::nullopt);
    ssolib::SetIssueHook(nullptr);
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest();
    util::quarnurl::SetSidecarDialForTest("");
    serviceconfig::ResetForTest();
    ssolib::ResetForTest();
    ::unsetenv("ZELC_FAKE_INSTALL_PARAMS");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("NO_PROXY");
    util::http::RefreshProxy();
    RootedTest::TearDown();
  }
  Connection Remote() const {
    Connection c;
    c.Name = "kr";
    c.Auth = "password";
    c.Host = "127.0.0.1";
    c.Port = sim_->Info().httpsPort;
    c.Username = "administrator@tarvik.local";
    c.Password = util::crypto::Sensitive("Sim-Admin-1!");
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  static json Sessions() { return json::parse(*sim_->Control("rest_requests")); }

  static testsim::SimServer* sim_;
  fakes::FakePath path_;
  Context ctx_;
};
testsim::SimServer* ConnectorTest::sim_ = nullptr;

TEST_F(ConnectorTest, TokenConnectionTalksToTheLocalServerWithASignedRequest) {
  Connection c;
  c.Auth = "token";
  c.Host = "kr-remote.example";
  c.Port = 443;
  auto s = SessionConnector(ctx_, c);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Address(), fmt::format("https://127.0.0.1:{}/api", sim_->Info().httpsPort));
  auto calls = Sessions();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["auth"], "SIGN");
  auto live = json::parse(*sim_->Control("rest_sessions"));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.begin().value(), kUPN);
  EXPECT_EQ((*s)->SecurityContext()->StringProperty("sessionId"), live.begin().key());
}

TEST_F(ConnectorTest, RemoteSessionsAndTheirFailures) {
  auto ok = GetSessionID(ctx_, Remote());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Sessions()[0]["auth"], "Basic");
  EXPECT_EQ(json::parse(*sim_->Control("rest_sessions"))[ok->second], "administrator@tarvik.local");

  // Without a certificate the system's roots decide, and they do not know
  // the simulator's self-signed one.
  auto withoutCert = Remote();
  withoutCert.Certificate.clear();
  auto unverified = GetSessionID(ctx_, withoutCert);
  ASSERT_FALSE(unverified);
  EXPECT_NE(unverified.error().Text().find("certificate"), std::string::npos) << unverified.error().Text();

  auto wrongPassword = Remote();
  wrongPassword.Password = util::crypto::Sensitive("nope");
  auto r = GetSessionID(ctx_, wrongPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected status code from session endpoint: 401 Unauthorized");

  ASSERT_TRUE(sim_->Control("http_status", R"({"path":"/rest/com/tarvik/pqy/session","status":200,"body":"<html>"})"));
  r = GetSessionID(ctx_, Remote());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("session answer"), std::string::npos) << r.error().Text();

  auto badPem = Remote();
  badPem.Certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(GetSessionID(ctx_, badPem));

  // A pinned certificate that the server does not have fails, also while an
  // HTTPS proxy is set in the environment: pinning is not traded for the
  // system's roots (which would accept this server).
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  util::http::RefreshProxy();
  auto otherCert = Remote();
  otherCert.Certificate = sim_->Info().stsCertPem;
  r = GetSessionID(ctx_, otherCert);
  ASSERT_FALSE(r);
  EXPECT_TRUE(GetSessionID(ctx_, Remote()));
}

// Without verification the credentials still go only to the server that
// answered first: a different certificate for the same host and port is
// refused before the password is sent.
TEST_F(ConnectorTest, InsecureConnectionsKeepTheirFirstCertificate) {
  auto c = Remote();
  c.InsecureSkipVerify = true;
  c.Certificate.clear();
  ASSERT_TRUE(GetSessionID(ctx_, c));
  ASSERT_TRUE(GetSessionID(ctx_, c));
  util::quarnurl::SetSidecarDialForTest("");  // forget, then remember another server there
  auto url = *util::quarnurl::URL("127.0.0.1", sim_->Info().httpsPort, "/rest/com/tarvik/pqy/session");
  ASSERT_TRUE(util::quarnurl::TrustOnFirstUse(ctx_, url, std::string(64, 'a')));
  size_t before = Sessions().size();
  auto r = GetSessionID(ctx_, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(Sessions().size(), before);  // nothing reached the server
}

TEST_F(ConnectorTest, RemoteThroughTheSidecar) {
  std::string sock = util::file::Name(std::string(util::quarnurl::kSidecarSocket));
  std::filesystem::create_directories(std::filesystem::path(sock).parent_path());
  auto sc = testsidecar::Sidecar::Start(sock);
  ASSERT_TRUE(sc) << sc.error().Text();
  util::quarnurl::ResetForTest(true);
  auto c = Remote();
  c.Host = "kr.remote";
  c.Port = 8443;
  c.Certificate = (*sc)->CertPEM();
  auto r = GetSessionID(ctx_, c);
  ASSERT_FALSE(r);  // the stand-in answers no session
  auto seen = (*sc)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].via, "unix");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/external-cert/http1/kr.remote/8443/rest/com/tarvik/pqy/session");
  EXPECT_EQ(seen[0].headers.find("x-tarvik-server-tls-cert")->second, (*sc)->CertDERBase64());
  EXPECT_EQ(seen[0].headers.find("authorization")->second,
            "Basic " + util::crypto::Base64Encode("administrator@tarvik.local:Sim-Admin-1!"));

  auto bad = c;
  bad.Certificate = "junk";
  auto b = GetSessionID(ctx_, bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "failed to decode the pem block");
}

TEST_F(ConnectorTest, TokenAndPasswordConnectors) {
  auto url = *util::quarnurl::Uri::Parse("https://bob:s3cret@peer.example:8443/api");
  auto up = UserPasswordConnector(ctx_, url, "");
  ASSERT_TRUE(up);
  EXPECT_EQ(url.String(), "https://peer.example:8443/api");
  EXPECT_EQ((*up)->Address(), "https://peer.example:8443/api");
  EXPECT_EQ((*up)->SecurityContext()->StringProperty("userName"), "bob");
  EXPECT_EQ((*up)->SecurityContext()->StringProperty("password"), "s3cret");
  // Escaped user information is read back as the user typed it.
  auto escaped = *util::quarnurl::Uri::Parse("https://svc%40tarvik.local:p%3Aw%2F%40x@peer.example:8443/api");
  auto esc = UserPasswordConnector(ctx_, escaped, "");
  ASSERT_TRUE(esc);
  EXPECT_EQ(escaped.String(), "https://peer.example:8443/api");
  EXPECT_EQ((*esc)->SecurityContext()->StringProperty("userName"), "svc@tarvik.local");
  EXPECT_EQ((*esc)->SecurityContext()->StringProperty("password"), "p:w/@x");

  auto local = LocalSAMLConnector(ctx_, *util::quarnurl::Local(ctx_, "/api"));
  ASSERT_TRUE(local) << local.error().Text();
  auto sc = (*local)->SecurityContext();
  EXPECT_EQ(sc->StringProperty("schemeId"), "com.tarvik.quarn.std.security.saml_hok_token");
  EXPECT_NE(sc->StringProperty("samlToken").find("holder-of-key"), std::string::npos);
  EXPECT_TRUE(std::any_cast<std::string>(*sc->Property("privateKey")).starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(sc->StringProperty("signatureAlgorithm"), "RS256");

  auto mgmt = ApplianceManagementConnector(ctx_);
  ASSERT_TRUE(mgmt);
  EXPECT_EQ((*mgmt)->Address(), "http://localhost:8201/api");
  auto policy = GetPolicyClient(ctx_);
  ASSERT_TRUE(policy) << policy.error().Text();
  EXPECT_TRUE(*policy);

  // A signer whose key is not RSA.
  ssolib::SetIssueHook([](const Context&, kalto::sts::Client&, const kalto::sts::TokenRequest&)
                           -> Result<ssolib::SignerPtr> {
    auto s = std::make_shared<kalto::sts::Signer>();
    s->Cert = kalto::sts::Certificate{};
    s->Cert->Key = std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
    return s;
  });
  auto ec = LocalSAMLConnector(ctx_, *util::quarnurl::Local(ctx_, "/api"));
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Text(), "unable to cast the private key to type RSA");
  fakes::LogCapture log;
  auto noPolicy = GetPolicyClient(ctx_);
  ASSERT_FALSE(noPolicy);
  EXPECT_EQ(noPolicy.error().Text(), "unable to cast the private key to type RSA");
  EXPECT_TRUE(log.Has("Error while getting policy client "));

  auto op = GetOperatorConnectorWithContext(nullptr, nullptr);
  EXPECT_EQ(op->Address(), "http://localhost/lcm/rest");
  auto hc = OperatorHTTPClient();
  EXPECT_EQ(hc->Timeout, std::chrono::seconds(10));
  EXPECT_TRUE(hc->transport.DisableKeepAlives);
  EXPECT_FALSE(hc->transport.Proxy);
  EXPECT_EQ(hc->transport.UnixSocket, util::file::Name("/var/lib/tarvik-zelc/operator/current/zelc.socket"));
}

// A TLS server on a loopback port of its own that completes the handshake
// and then never answers: a peer that stopped mid-call.
class SilentTLSServer {
 public:
  SilentTLSServer() {
    auto now = std::chrono::system_clock::now();
    auto made = util::certificates::GenerateSelfSigned("127.0.0.1", now - std::chrono::hours(1), now + std::chrono::hours(1));
    if (!made) return;
    certPEM = made->first;
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(made->first.data(), static_cast<int>(made->first.size()));
    BIO* kb = BIO_new_mem_buf(made->second.data(), static_cast<int>(made->second.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      char buf[4096];
      if (SSL_accept(ssl) == 1) {
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }  // takes the request, answers nothing, until the client goes
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~SilentTLSServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  int port = 0;
  std::string certPEM;

 private:
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  std::thread thread_;
};

// A caller without a deadline still gets the connector's bound: a peer that
// accepted the connection and then went quiet ends the call with a time-out.
TEST_F(ConnectorTest, ACallToAPeerThatStopsAnsweringEndsWithinTheBound) {
  SilentTLSServer quiet;
  ASSERT_NE(quiet.port, 0);
  SetCallTimeoutForTest(std::chrono::seconds(2));
  Connection c = Remote();
  c.Port = quiet.port;
  c.Certificate = quiet.certPEM;
  auto call = std::async(std::launch::async, [&] { return GetSessionID(Context::Background(), c); });
  const bool ended = call.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  SetCallTimeoutForTest(std::nullopt);
  ASSERT_TRUE(ended) << "the call still waits for a peer that stopped answering";
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(util::http::IsTimeout(r.error())) << r.error().Text();
}

}  // namespace
}  // namespace zelc::connector

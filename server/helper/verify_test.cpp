/*
 * The peer checks are tested with data from real handshakes against a local openssl server. The
 * suite creates its keys and certificates once and starts one server, which all tests share; each
 * test then makes its own handshake and passes the resulting state to the verify functions. Some
 * tests alter a copy of that state, or the environment and hash list around it, to reach cases the
 * server itself does not produce. Environment variables and hash state are process-wide, so
 * TearDown has to put them back before the next test.
 */
#include "server/helper/verify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "server/util/file/file.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"
#include "tests/tlsservers/tlsservers.h"
#include "util/hashmode/hashmode.h"

namespace zelc::helper {
namespace {

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A TLS server (openssl s_server on loopback) with a certificate of a test
// authority for kr.test.local and 127.0.0.1, and a second, self-signed
// certificate that the server does not use.
class PeerCertTest : public testutil::RootedTest {
 protected:
  // The order matters: the authority must exist before it can sign the server's request, and the
  // server needs the signed file. A failed step leaves server_ empty, which SetUp turns into a
  // failure of each test.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    auto d = [](const char* f) { return *dir_ / f; };
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    // The subject alternative names carry both a DNS and an IP entry because the two kinds of
    // server name are matched separately. The serverAuth use is what the server purpose check asks
    // for.
    testutil::WriteFile(d("ext.cnf"),
                        "subjectAltName=DNS:kr.test.local,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n");
    bool ok = Sh("openssl req -x509" + ec + "-keyout " + d("ca.key") + " -out " + d("ca.pem") +
                 " -days 2 -subj /CN=ZelcTestCA 2>/dev/null") == 0 &&
              Sh("openssl req" + ec + "-keyout " + d("srv.key") + " -out " + d("srv.csr") +
                 " -subj /CN=kr.test.local 2>/dev/null") == 0 &&
              Sh("openssl x509 -req -in " + d("srv.csr") + " -CA " + d("ca.pem") + " -CAkey " + d("ca.key") +
                 " -CAcreateserial -out " + d("srv.pem") + " -days 2 -extfile " + d("ext.cnf") + " 2>/dev/null") == 0 &&
              Sh("openssl req -x509" + ec + "-keyout " + d("other.key") + " -out " + d("other.pem") +
                 " -days 2 -subj /CN=kr.test.local 2>/dev/null") == 0;
    if (!ok) return;
    // Port 0, reported by the server: nothing to take it between a choice and
    // the server's own bind.
    auto srv = testtls::SServer::Start(dir_->path().string(), {.certFile = d("srv.pem"), .keyFile = d("srv.key"),
                                                               .www = false});
    if (srv) server_ = std::move(*srv);
    else ADD_FAILURE() << srv.error().Text();
  }
  static void TearDownTestSuite() {
    // The server goes first, since it was started with files in the folder that is deleted next.
    server_.reset();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    RootedTest::SetUp();
    util::hashmode::ResetForTest();
    // Handshake dereferences server_, so this assertion has to stop SetUp before the trial
    // connection below.
    ASSERT_TRUE(server_) << "openssl s_server did not start";
    ASSERT_TRUE(Handshake("kr.test.local"));
  }
  void TearDown() override {
    util::hashmode::ResetForTest();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("https_proxy");
    RootedTest::TearDown();
  }

  // Connects without verification and returns what the handshake showed.
  static std::optional<ConnectionState> Handshake(const std::string& sni) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server_->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    // Verification is off so that the handshake completes even with an untrusted peer; judging it
    // is left to the functions under test.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(c);
    SSL_set_fd(ssl, fd);
    // The name sent here is what ConnectionStateFromSSL later reports as ServerName. With an empty
    // one no name is sent.
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
    std::optional<ConnectionState> st;
    // The state holds copies, so it stays valid after the connection is freed below. A failed
    // handshake leaves it empty.
    if (SSL_connect(ssl) == 1) st = ConnectionStateFromSSL(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(c);
    ::close(fd);
    return st;
  }
  static std::string Pem(const char* f) { return testutil::ReadFile(*dir_ / f); }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::unique_ptr<testtls::SServer> server_;
  fakes::LogCapture log_;
};

// Trusts exactly one thumbprint, compared character by character, so the format of ThumbprintSHA1
// is tested along with the decision.
class Trusts : public ThumbprintTrust {
 public:
  explicit Trusts(std::string t) : t_(std::move(t)) {}
  bool KnownThumbprint(std::string_view t) const override { return t == t_; }

 private:
  std::string t_;
};

TEST_F(PeerCertTest, PinnedCertificate) {
  auto st = Handshake("kr.test.local");
  ASSERT_TRUE(st);
  // The server's certificate file holds the leaf alone, so the authority is not part of what is
  // sent.
  ASSERT_EQ(st->PeerCertificates.size(), 1u);
  EXPECT_EQ(st->ServerName, "kr.test.local");

  EXPECT_TRUE(VerifyConnection(Context::Background(), Pem("srv.pem"), *st));
  EXPECT_TRUE(log_.Has("Successfully matched connection certificate with the provided certificate"));
  // Surrounding white space in the supplied text is fine.
  EXPECT_TRUE(VerifyConnection(Context::Background(), "\n  " + Pem("srv.pem") + "\n\n", *st));

  // The other certificate has the same subject name as the server's, so a comparison by name would
  // wrongly accept it.
  Status mismatch = VerifyConnection(Context::Background(), Pem("other.pem"), *st);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "unknown certificate");
  EXPECT_TRUE(log_.Has(pkg::logger::Level::Error, "Failed to validate certificate of the remote: unknown certificate"));
  EXPECT_FALSE(log_.Has("Performing system CA-based verification"));

  // Behind a proxy the pin still decides, even when the system would trust
  // the peer.
  ::setenv("https_proxy", "http://127.0.0.1:3128", 1);
  ::setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
  // With the test authority now a root, the system check would pass for this peer. The unchanged
  // error shows that it was not consulted.
  EXPECT_EQ(VerifyConnection(Context::Background(), Pem("other.pem"), *st).error().Text(), "unknown certificate");

  Status bad = VerifyConnection(Context::Background(), "not a certificate", *st);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(log_.Containing("Cert provided by user is not valid: ").empty());
  std::string pem = Pem("srv.pem");
  // The BEGIN line takes 27 characters, so position 40 lies in the encoded body. The markers stay
  // intact, and the failure comes from reading the certificate rather than from the marker test.
  std::string broken = pem.substr(0, 40) + "@@@@" + pem.substr(44);
  EXPECT_FALSE(VerifyConnection(Context::Background(), broken, *st));

  // No peer certificate at all: an error, not a crash.
  ConnectionState none;
  EXPECT_EQ(VerifyConnection(Context::Background(), Pem("srv.pem"), none).error().Text(), "no leaf certificate");
  EXPECT_TRUE(log_.Has("Cannot validate cert as leaf cert is not present."));
  // Without a supplied certificate the other path runs, which has its own test for a missing leaf
  // and gives the same text.
  EXPECT_EQ(VerifyConnection(Context::Background(), "", none).error().Text(), "no leaf certificate");
}

TEST_F(PeerCertTest, SystemAuthorities) {
  auto st = Handshake("kr.test.local");
  ASSERT_TRUE(st);
  // The test authority is no system root.
  Status unknown = VerifyConnection(Context::Background(), "", *st);
  ASSERT_FALSE(unknown);
  // Only the prefix is compared, because the rest is OpenSSL's own wording.
  EXPECT_EQ(unknown.error().Text().rfind("x509: ", 0), 0u);
  EXPECT_TRUE(log_.Has("Performing system CA-based verification"));

  ::setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
  // The same state failed a moment ago, so this also shows that a changed root file takes effect
  // within the running process.
  EXPECT_TRUE(VerifyConnection(Context::Background(), "", *st));
  // The asked name must match; an IP name is checked against IP entries;
  // no name checks none.
  auto wrong = Handshake("other.test.local");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(VerifyConnection(Context::Background(), "", *wrong));
  // Editing a copy tests IP names without a second handshake, as the checks read nothing but this
  // structure.
  ConnectionState byIP = *st;
  byIP.ServerName = "127.0.0.1";
  EXPECT_TRUE(VerifyConnection(Context::Background(), "", byIP));
  byIP.ServerName = "127.0.0.2";
  EXPECT_FALSE(VerifyConnection(Context::Background(), "", byIP));
  ConnectionState noName = *st;
  noName.ServerName.clear();
  EXPECT_TRUE(VerifyConnection(Context::Background(), "", noName));
}

TEST_F(PeerCertTest, ManagedObjectClientThumbprints) {
  auto st = Handshake("kr.test.local");
  ASSERT_TRUE(st);
  std::string tp = ThumbprintSHA1(st->PeerCertificates.front());
  ASSERT_EQ(tp.size(), 59u);
  EXPECT_EQ(tp[2], ':');
  // The second value is well formed in style but far too short to equal any real SHA-1 thumbprint.
  Trusts known(tp), other("00:11");

  Put(std::string(util::hashmode::kSupportedHashFile), R"({"supported_hash":["SHA-1","SHA-256"]})");
  // Trusted by thumbprint although no authority would verify it.
  EXPECT_TRUE(VerifyKaltolibConnection(Context::Background(), &known, "", *st));
  EXPECT_TRUE(log_.Has("kaltolib has already trusted the peer"));
  EXPECT_FALSE(VerifyKaltolibConnection(Context::Background(), &other, "", *st));
  // An unknown thumbprint is no final refusal: the supplied certificate still gets its turn and
  // matches.
  EXPECT_TRUE(VerifyKaltolibConnection(Context::Background(), &other, Pem("srv.pem"), *st));
  // A null client skips the thumbprint step, and the test authority is not among the roots here,
  // so the system check refuses the peer.
  EXPECT_FALSE(VerifyKaltolibConnection(Context::Background(), nullptr, "", *st));
  ConnectionState none;
  // With no leaf there is nothing to hash, so the thumbprint step is passed over and the missing
  // leaf is reported further on.
  EXPECT_FALSE(VerifyKaltolibConnection(Context::Background(), &known, "", none));

  // SHA-1 not allowed: the thumbprint is not used.
  util::hashmode::ResetForTest();
  Put(std::string(util::hashmode::kSupportedHashFile), R"({"supported_hash":[]})");
  // The client and peer are those accepted above; only the hash list has changed, so it alone
  // causes the refusal.
  EXPECT_FALSE(VerifyKaltolibConnection(Context::Background(), &known, "", *st));

  // An unreadable list blocks no connection: SHA-1 counts as allowed, said
  // at warning each time, and only a thumbprint the client holds is taken.
  util::hashmode::ResetForTest();
  std::filesystem::remove(Real(std::string(util::hashmode::kSupportedHashFile)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Clearing in each round makes the count below apply to one call, so a warning given only the
    // first time would fail the second round.
    log_.Clear();
    EXPECT_TRUE(VerifyKaltolibConnection(Context::Background(), &known, "", *st));
    std::vector<std::string> warned;
    for (const auto& l : log_.Lines()) {
      if (l.level == pkg::logger::Level::Warning) warned.push_back(l.msg);
    }
    ASSERT_EQ(warned.size(), 1u) << testing::PrintToString(warned);
    EXPECT_TRUE(warned[0].starts_with("Failed to check if SHA1 is enabled, defaulting to allowed: Error initializing "
                                      "supported hash set: "))
        << warned[0];
    EXPECT_TRUE(log_.Has(pkg::logger::Level::Info, "SHA1 allowed or configuration not found"));
    EXPECT_TRUE(log_.Has("kaltolib has already trusted the peer"));
  }
  EXPECT_FALSE(VerifyKaltolibConnection(Context::Background(), &other, "", *st)) << "the thumbprint is still checked";
}

}  // namespace
}  // namespace zelc::helper

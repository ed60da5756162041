// TLS profile limits checked against a real `openssl s_server`.
#include "server/util/ssl/ssl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "server/util/tls/tls.h"
#include "tests/testutil/testutil.h"
#include "tests/tlsservers/tlsservers.h"

namespace zelc::util::ssl {
namespace {

// Gives each test a root folder of its own, where a profile can be put and the server can keep its
// files. The profile is read through the production code during the call under test.
class TLSProfileHandshake : public testutil::RootedTest {
 protected:
  void Profile(const std::string& json) { Put(tls::kGlobalProfilePath, json); }
  std::string Dir() { return root_ / "srv"; }
};

// The server's extra arguments, the client's profile as JSON (null for none) and whether the
// handshake should succeed.
struct HandshakeCase {
  const char* name;
  std::vector<std::string> server;
  const char* profile;
  bool ok;
};

TEST_F(TLSProfileHandshake, ProfileLimitsWhatTheClientOffers) {
  // Profile and server spell the same thing differently: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 is
  // OpenSSL's ECDHE-RSA-AES128-GCM-SHA256, and secp384r1 is P-384. Most refusals have a matching
  // case that succeeds, so a failure can be put down to the profile.
  const HandshakeCase cases[] = {
      {"no profile", {}, nullptr, true},
      {"tls 1.2 server, tls 1.3 only client", {"-tls1_2"}, R"({"tls_protocols":[{"version":"tlsv1_3"}]})", false},
      {"tls 1.2 server, 1.2-1.3 client", {"-tls1_2"},
       R"({"tls_protocols":[{"version":"tlsv1_2"},{"version":"tlsv1_3"}]})", true},
      {"tls 1.3 server, tls 1.2 only client", {"-tls1_3"}, R"({"tls_protocols":[{"version":"tlsv1_2"}]})", false},
      {"no common cipher", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
       R"({"tls_protocols":[{"version":"tlsv1_2","ciphers":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}]})", false},
      {"common cipher", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       R"({"tls_protocols":[{"version":"tlsv1_2","ciphers":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}]})", true},
      {"no common tls 1.3 suite", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       R"({"tls_protocols":[{"version":"tlsv1_3","ciphers":"TLS_AES_128_GCM_SHA256"}]})", false},
      {"no common group", {"-groups", "X25519"}, R"({"groups":"secp384r1"})", false},
      {"common group", {"-groups", "P-384"}, R"({"groups":"x25519:secp384r1"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile must be in place before the fetch, which builds its client settings anew on each
    // call.
    if (c.profile) Profile(c.profile);
    else std::filesystem::remove(Real(tls::kGlobalProfilePath));
    auto srv = testtls::SServer::Start(Dir(), {.extra = c.server});
    ASSERT_TRUE(srv) << srv.error().Text();
    auto r = GetCertPEMAndThumbprint(Context::Background(), (*srv)->Address());
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_EQ(r->first, (*srv)->CertPEM());
      // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons make 59 characters.
      EXPECT_EQ(r->second.size(), 59u);
    }
  }
}

// Compares with the fingerprint that the openssl program computes from the server's certificate
// file, as an independent check of digest and format.
TEST_F(TLSProfileHandshake, ThumbprintMatchesOpenSSL) {
  auto srv = testtls::SServer::Start(Dir());
  ASSERT_TRUE(srv) << srv.error().Text();
  auto r = GetCertPEMAndThumbprint(Context::Background(), (*srv)->Address());
  ASSERT_TRUE(r) << r.error().Text();
  std::string cmd = "openssl x509 -noout -fingerprint -sha1 -in " + Dir() + "/cert.pem";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {0};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
  ::pclose(p);
  std::string line = buf;
  // The program prints a label, "=" and the fingerprint; taking 59 characters after the "=" leaves
  // out the newline.
  EXPECT_EQ(r->second, line.substr(line.find('=') + 1, 59));
}

// A closed port must surface the system's text in lower case, and a cancelled context must surface
// as its own error.
TEST_F(TLSProfileHandshake, RefusedAndCancelled) {
  testtls::ClosedPort closed;
  ASSERT_GT(closed.Port(), 0);
  auto r = GetCertPEMAndThumbprint(Context::Background(), "127.0.0.1:" + std::to_string(closed.Port()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connection refused"), std::string::npos) << r.error().Text();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto srv = testtls::SServer::Start(Dir());
  ASSERT_TRUE(srv) << srv.error().Text();
  // The server is up and would answer, so only the context can cause the failure: WaitFd checks it
  // before polling.
  auto c = GetCertPEMAndThumbprint(ctx, (*srv)->Address());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace zelc::util::ssl

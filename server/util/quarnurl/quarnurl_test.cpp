#include "server/util/quarnurl/quarnurl.h"

#include <gtest/gtest.h>

#include "server/util/appliance/pnid.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "tests/sidecar/sidecar.h"
#include "tests/testutil/testutil.h"
#include "tests/tlsservers/tlsservers.h"

namespace zelc::util::quarnurl {
namespace {

Uri U(std::string_view s) {
  auto u = Uri::Parse(s);
  EXPECT_TRUE(u) << s;
  return u ? *u : Uri{};
}

class QuarnURLTest : public testutil::RootedTest {
 protected:
  void TearDown() override {
    ResetForTest();
    SetSidecarDialForTest("");
    RootedTest::TearDown();
  }
};

TEST_F(QuarnURLTest, SidecarFollowsTheApplianceVersionOnce) {
  Context ctx;
  ResetForTest();
  EXPECT_FALSE(EnvoyServicesAvailable(ctx));  // no version file: no
  Put("/etc/plomvar/appliance/update.conf", R"({"version":"9.0.1"})");
  EXPECT_FALSE(EnvoyServicesAvailable(ctx));  // kept for the process
  ResetForTest();
  EXPECT_TRUE(EnvoyServicesAvailable(ctx));
}

TEST_F(QuarnURLTest, AutoSelectForms) {
  Context ctx;
  auto u = *Uri::Parse("https://[fd00::1]:8443/depot/a/../b?x=1");
  ResetForTest(false);
  auto same = ExternalProxyAutoSelect(ctx, u, false, "", "");
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->String(), u.String());

  ResetForTest(true);
  struct Case {
    std::string cert, tp, want;
  } cases[] = {
      {"", "", "http://localhost:1080/external-ca/http1/fd00::1/8443/depot/b?x=1"},
      {"MIIB", "", "http://localhost:1080/external-cert/http1/fd00::1/8443/depot/b?x=1"},
      {"MIIB", "AB:CD", "http://localhost:1080/external-tp/http1/fd00::1/8443/ABCD/depot/b?x=1"},
  };
  for (const auto& c : cases) {
    auto r = ExternalProxyAutoSelect(ctx, u, false, c.cert, c.tp);
    ASSERT_TRUE(r && *r) << c.want;
    EXPECT_EQ((*r)->String(), c.want);
  }
  // Insecure without a sidecar socket: the trust check fails, trust by CA.
  auto r = ExternalProxyAutoSelect(ctx, *Uri::Parse("https://repo/x"), true, "", "");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->String(), "http://localhost:1080/external-ca/http1/repo/443/x");
}

TEST_F(QuarnURLTest, SidecarFormsOfEachBuilder) {
  Context ctx;
  ResetForTest(true);
  using Builder = std::function<Result<Uri>(const Uri&)>;
  struct Case {
    const char* name;
    Builder build;
    std::string in, want;
  } cases[] = {
      {"cert", [&](const Uri& u) { return ExternalCert(ctx, u); }, "https://192.0.2.10:8443/api/x?a=1",
       "http://localhost:1080/external-cert/http1/192.0.2.10/8443/api/x?a=1"},
      {"cert without port", [&](const Uri& u) { return ExternalCert(ctx, u); }, "https://192.0.2.10/api/x",
       "http://localhost:1080/external-cert/http1/192.0.2.10/443/api/x"},
      {"port 0", [&](const Uri& u) { return ExternalOS(ctx, u); }, "https://kr.example:0/a",
       "http://localhost:1080/external-os/http1/kr.example/443/a"},
      {"tp colons removed, case kept", [&](const Uri& u) { return ExternalProxyTP(ctx, u, "AB:CD:ef"); },
       "https://h/p", "http://localhost:1080/external-tp/http1/h/443/ABCDef/p"},
      {"trailing slash dropped", [&](const Uri& u) { return ExternalLUMBO(ctx, u); }, "https://h:9/rest/",
       "http://localhost:1080/external-lumbo/http1/h/9/rest"},
      {"empty path ends with the port", [&](const Uri& u) { return ExternalProxyCA(ctx, u); }, "https://h:9",
       "http://localhost:1080/external-ca/http1/h/9"},
      {"empty path ends with the thumbprint", [&](const Uri& u) { return ExternalProxyTP(ctx, u, "AA"); },
       "https://h:9", "http://localhost:1080/external-tp/http1/h/9/AA"},
      {"ipv6 without brackets", [&](const Uri& u) { return ExternalProxyCert(ctx, u); }, "https://[fd00::5]:443/sdk",
       "http://localhost:1080/external-cert/http1/fd00::5/443/sdk"},
      {"user information and fragment kept", [&](const Uri& u) { return ExternalOS(ctx, u); },
       "https://bob:pw@h/a//./b#f", "http://bob:pw@localhost:1080/external-os/http1/h/443/a/b#f"},
      // Joined first and cleaned after, "../.." would replace the remote
      // host and port segments with "evil/1".
      {"dot-dot cannot climb out", [&](const Uri& u) { return ExternalOS(ctx, u); }, "https://h/../../evil/1/x",
       "http://localhost:1080/external-os/http1/h/443/evil/1/x"},
  };
  for (const auto& c : cases) {
    auto r = c.build(U(c.in));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.want) << c.name;
  }
  ResetForTest(false);
  auto same = ExternalCert(ctx, U("https://h:1/x"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->String(), "https://h:1/x");
}

TEST_F(QuarnURLTest, LocalAndAddressKinds) {
  Context ctx;
  ResetForTest(true);
  EXPECT_EQ(Local(ctx, "/sdk")->String(), "http://localhost:1080/sdk");
  ResetForTest(false);
  Put("/etc/tarvik/systemname_info.json", R"({"PNID":"fd00::2"})");
  ASSERT_TRUE(appliance::ReadPNID(ctx));
  // No service configuration yet: the port is left out.
  EXPECT_EQ(Local(ctx, "/sdk")->String(), "https://[fd00::2]/sdk");
  EXPECT_EQ(URL("kr.example", 8443, "/api")->String(), "https://kr.example:8443/api");

  // The appliance management's port follows the version.
  EXPECT_EQ(LocalPlomvar(ctx, "/api")->String(), "http://localhost:8201/api");
  Put("/etc/plomvar/appliance/update.conf", R"({"version":"9.1.0.0"})");
  EXPECT_EQ(LocalPlomvar(ctx, "/api")->String(), "http://localhost:8202/api");
  Put("/etc/plomvar/appliance/update.conf", R"({"version":"9.0.9"})");
  EXPECT_EQ(LocalPlomvar(ctx, "/api")->String(), "http://localhost:8201/api");

  struct {
    const char* text;
    int want;
  } kinds[] = {{"1.2.3.4", kIPv4}, {"fe80::1", kIPv6}, {"::ffff:1.2.3.4", kIPv6}, {"kr.example", 0}, {"", 0},
               {"1.2.3", 0},       {"[::1]", 0}};
  for (const auto& k : kinds) EXPECT_EQ(GetIPAddressVersion(k.text), k.want) << k.text;

  EXPECT_EQ(Redact(U("https://bob:secret@h/x")), "https://bob:xxxxx@h/x");
  EXPECT_EQ(Redact(U("https://bob@h/x")), "https://bob@h/x");
}

TEST_F(QuarnURLTest, RemoteHostOfSidecarURLs) {
  Context ctx;
  ResetForTest(true);
  auto hp = ToRemoteHostAndPort(U("http://localhost:1080/external-tp/http1/fd00::5/443/AB/x"));
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "fd00::5");
  EXPECT_EQ(hp->second, "443");
  auto few = ToRemoteHostAndPort(U("http://localhost:1080/external-ca/http1"));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().Text(), "expected at least 4 segments, got ([external-ca http1])");
  auto other = ToRemoteHostAndPort(U("http://u:pw@localhost:1081/external-ca/http1/h/443"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "invalid envoy URL (http://u:xxxxx@localhost:1081/external-ca/http1/h/443)");

  // A transfer URL that already points at the sidecar goes back to the remote host.
  auto r = ExternalProxyTPNodrAware(ctx, U("https://localhost:1080/nuvk/l1/disk.vmdk"),
                                    U("http://localhost:1080/external-tp/http1/fd00::5/443/AB/sdk"), "AB:CD");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->String(), "http://localhost:1080/external-tp/http1/fd00::5/443/ABCD/nuvk/l1/disk.vmdk");
  auto bad = ExternalProxyTPNodrAware(ctx, U("https://localhost:1080/x"), U("https://h/x"), "AB");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid envoy URL (https://h/x)");
}

// Against the sidecar stand-in: thumbprint fetches, trust checks and pins.
class SidecarTest : public QuarnURLTest {
 protected:
  void SetUp() override {
    QuarnURLTest::SetUp();
    std::string sock = file::Name(std::string(kSidecarSocket));
    std::filesystem::create_directories(std::filesystem::path(sock).parent_path());
    auto s = testsidecar::Sidecar::Start(sock);
    ASSERT_TRUE(s) << s.error().Text();
    sc_ = std::move(*s);
    SetSidecarDialForTest(sc_->HostPort());
    ResetForTest(true);
  }
  void TearDown() override {
    sc_.reset();
    QuarnURLTest::TearDown();
  }
  std::unique_ptr<testsidecar::Sidecar> sc_;
};

TEST_F(SidecarTest, ThumbprintFetchAndTrustCheck) {
  Context ctx;
  auto tp = ExternalTP(ctx, U("https://remote:8443/sdk"), "");
  ASSERT_TRUE(tp) << tp.error().Text();
  EXPECT_EQ(tp->String(), "http://localhost:1080/external-tp/http1/remote/8443/" + sc_->Thumbprint() + "/sdk");
  auto seen = sc_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].via, "tcp");
  EXPECT_EQ(seen[0].target, "/external-tp/http1/remote/8443/" + std::string(64, '0') + "/sdk");

  // HEAD over the unix socket; only 526 is untrusted.
  for (int status : {200, 404, 500}) {
    sc_->SetPassStatus(status);
    auto t = IsRemoteTrusted(ctx, U("https://remote/x"));
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_TRUE(t->Trusted) << status;
  }
  sc_->SetPassStatus(200);
  auto t = IsRemoteTrusted(ctx, U("https://remote/x"));
  sc_->SetCATrusted(false);
  t = IsRemoteTrusted(ctx, U("https://remote/x"));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_FALSE(t->Trusted);
  ASSERT_TRUE(t->CertificatePEM);
  EXPECT_EQ(*ThumbprintSHA256(*t->CertificatePEM), sc_->Thumbprint());
  seen = sc_->Requests();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[1].via, "unix");
  EXPECT_EQ(seen[5].method, "HEAD");
  EXPECT_EQ(seen[6].method, "GET");

  // Insecure and untrusted: pinned to what the remote presented.
  auto r = ExternalProxyAutoSelect(ctx, U("https://remote/x"), true, "", "");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().Text());
  EXPECT_EQ((*r)->String(), "http://localhost:1080/external-tp/http1/remote/443/" + sc_->Thumbprint() + "/x");
}

// Trust on first use keeps the first certificate: a different certificate
// later (another server answering for the same host) is refused, instead
// of being trusted again and given the caller's credentials.
TEST_F(SidecarTest, InsecurePinsTheFirstCertificate) {
  Context ctx;
  sc_->SetCATrusted(false);
  auto first = ExternalProxyAutoSelect(ctx, U("https://remote:9443/api"), true, "", "");
  ASSERT_TRUE(first && *first);
  auto again = ExternalAutoSelect(ctx, U("https://remote:9443/other"), true, "");
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().Text());
  EXPECT_EQ((*again)->String(), "http://localhost:1080/external-tp/http1/remote/9443/" + sc_->Thumbprint() + "/other");

  std::string old = sc_->Thumbprint();
  ASSERT_TRUE(sc_->NewCertificate());
  auto changed = ExternalProxyAutoSelect(ctx, U("https://REMOTE:9443/api"), true, "", "");
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().Text().find("changed since it was first trusted"), std::string::npos);
  EXPECT_NE(changed.error().Text().find(old), std::string::npos);
  EXPECT_FALSE(ExternalAutoSelect(ctx, U("https://remote:9443/other"), true, ""));
  // Another host is its own first use.
  EXPECT_TRUE(ExternalProxyAutoSelect(ctx, U("https://remote2:9443/api"), true, "", ""));
  // Verified modes are not affected.
  auto pinned = ExternalProxyAutoSelect(ctx, U("https://remote:9443/api"), false, "", "AA");
  EXPECT_TRUE(pinned && *pinned);
}

TEST_F(SidecarTest, FetchFailures) {
  Context ctx;
  // Nothing listens: the fetch fails, and auto-selection gives no URL.
  testtls::ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  SetSidecarDialForTest("127.0.0.1:" + std::to_string(closed.Port()));
  auto r = ExternalTP(ctx, U("https://remote/x"), "");
  EXPECT_FALSE(r);
  auto none = ExternalAutoSelect(ctx, U("https://remote/x"), true, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // no URL: callers treat it as a failure
  SetSidecarDialForTest(sc_->HostPort());
  // Secure modes need no fetch.
  EXPECT_EQ((*ExternalAutoSelect(ctx, U("https://remote/x"), false, "PEM"))->String(),
            "http://localhost:1080/external-cert/http1/remote/443/x");
  EXPECT_EQ((*ExternalAutoSelect(ctx, U("https://remote/x"), false, ""))->String(),
            "http://localhost:1080/external-os/http1/remote/443/x");
}

TEST_F(SidecarTest, CertificateHeader) {
  Context ctx;
  http::Request seen;
  RoundTripFunc base = [&](const Context&, http::Request req) -> Result<http::Response> {
    seen = std::move(req);
    return http::Response{};
  };
  auto rt = CertRoundTripper(ctx, base, sc_->CertPEM());
  ASSERT_TRUE(rt(ctx, http::Request{}));
  EXPECT_EQ(seen.Headers.Get("X-Tarvik-Server-Tls-Cert"), sc_->CertDERBase64());
  // A value is appended to those already there.
  http::Request two;
  two.Headers.Add("X-Tarvik-Server-Tls-Cert", "earlier");
  ASSERT_TRUE(rt(ctx, std::move(two)));
  EXPECT_EQ(seen.Headers.Values("x-tarvik-server-tls-cert").size(), 2u);
  // An unparsable certificate leaves the transport as it was.
  auto plain = CertRoundTripper(ctx, base, "not a pem");
  ASSERT_TRUE(plain(ctx, http::Request{}));
  EXPECT_FALSE(seen.Headers.Has("X-Tarvik-Server-Tls-Cert"));

  http::Header h;
  ExternalCertProcessor(ctx, *CertificateDER(sc_->CertPEM())).Process(h);
  EXPECT_EQ(h.Get("X-Tarvik-Server-Tls-Cert"), sc_->CertDERBase64());
  http::Header none;
  ExternalCertProcessor(ctx, std::nullopt).Process(none);
  EXPECT_FALSE(none.Has("X-Tarvik-Server-Tls-Cert"));
  ResetForTest(false);
  http::Header off;
  ExternalCertProcessor(ctx, *CertificateDER(sc_->CertPEM())).Process(off);
  EXPECT_FALSE(off.Has("X-Tarvik-Server-Tls-Cert"));

  // The header makes the "external-cert" rule pass at the stand-in.
  EXPECT_EQ(crypto::Base64Encode(*CertificateDER(sc_->CertPEM())), sc_->CertDERBase64());
}

}  // namespace
}  // namespace zelc::util::quarnurl

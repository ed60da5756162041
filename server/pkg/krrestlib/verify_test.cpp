/*
 * Checks request verification end to end with real keys and signatures. Certificates are made once
 * with the openssl command; a SAML assertion is built as text and signed by xmlsec1, the token
 * signer turns it into an Authorization header, and the request is handed to VerifySignedRequest,
 * whose error text is compared. The verifier's certificate list, clock, nonce memory and refresh
 * hook outlive a single call, so the fixture puts them back before each test, while the nonce
 * limit, the library start and the process logger must be restored by the test that changes them.
 * Both command-line programs must be installed for the suite to run.
 */
#include "server/pkg/krrestlib/verify.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <fstream>
#include <mutex>

#include "kaltolib/sts/sts.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/util/crypto/crypto.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::krrestlib {
namespace {

using Clock = std::chrono::system_clock;

// Returns the exit code with the output, or -1 when the command cannot be started or was ended by
// a signal. The text goes to a shell unquoted, so callers may pass only plain paths and words; the
// appended redirection covers just the last command of a pipeline or list.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// The text between the dashed lines of a PEM certificate is its DER form in base64. Joined without
// line breaks it serves both as the content of an X509Certificate element and as input for
// Base64Decode. The input must hold a single PEM block, since the bodies of two would run
// together.
std::string DERBase64(const std::string& pem) {
  std::string b;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("-----")) b += line;
  return b;
}

std::string Gzip(const std::string& s) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format; the verifier expects gzip.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is asked after deflateInit2 so that it counts the gzip wrapper too. With that
  // much room a single deflate call with Z_FINISH completes the stream.
  std::string out(deflateBound(&z, s.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer had the worst-case size; without the cut, zero bytes would follow the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Certificates and assertions signed by xmlsec1, made once for the suite.
class VerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    // "sts" signs assertions and is the one SetUp registers, "hok" is the certificate named inside
    // the assertions and the key that signs requests, and "other" signs assertions that must be
    // refused. The keys are written without a passphrase, so that xmlsec1 and FromPEM can read
    // them unattended.
    for (const char* n : {"sts", "hok", "other"}) {
      auto [rc, out] = Shell(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN={} -keyout {} -out {}",
                                         n, *dir_ / (std::string(n) + "-key.pem"), *dir_ / (std::string(n) + ".pem")));
      ASSERT_EQ(rc, 0) << out;
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  // Registering replaces the whole list, so whatever an earlier test registered is gone and only
  // "sts" remains.
  void SetUp() override {
    ResetNoncesForTest();
    SetClockForTest(nullptr);
    SetSigningCertsRefresh(nullptr);
    RegisterTrustedSTSSigningCerts({*util::crypto::Base64Decode(DERBase64(Read("sts.pem")))});
  }
  // Runs even when an ASSERT left the test early, so a frozen clock does not reach whatever runs
  // next in the same process.
  void TearDown() override { SetClockForTest(nullptr); }
  static std::string Read(const std::string& name) { return testutil::ReadFile(*dir_ / name); }

  // The defaults give an assertion that passes, so a test names only the field it wants to spoil.
  // An empty notBefore or notOnOrAfter leaves the attribute out altogether, and signer is the base
  // name of the key and certificate files.
  struct Opts {
    std::string id = "_a1";
    std::string version = "2.0";
    std::string issuer = "https://localhost/websso/SAML2/Metadata/tarvik.local";
    std::string notBefore = "2020-01-01T00:00:00Z";
    // The fraction of a second makes each default assertion also exercise the parsing of
    // fractional times.
    std::string notOnOrAfter = "2200-01-01T00:00:00.5Z";
    std::string method = "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key";
    std::string signer = "sts";
    std::string subject = "zelc-ext@tarvik.local";
  };
  // An assertion signed by xmlsec1 with the signer's key, its certificate in KeyInfo.
  static std::string Assertion(const Opts& o) {
    std::string hok = DERBase64(Read("hok.pem"));
    std::string conds = "<saml2:Conditions";
    if (!o.notBefore.empty()) conds += " NotBefore=\"" + o.notBefore + "\"";
    if (!o.notOnOrAfter.empty()) conds += " NotOnOrAfter=\"" + o.notOnOrAfter + "\"";
    conds += "/>";
    // DigestValue, SignatureValue and the signature's X509Data are left empty for xmlsec1 to fill
    // in. The id is passed twice because the Reference must point at the assertion's own ID. The
    // enveloped-signature transform keeps the Signature element out of the digest, which would
    // otherwise depend on itself. The certificate under Subject is always "hok", whoever signs the
    // assertion.
    std::string doc = fmt::format(
        R"(<saml2:Assertion xmlns:saml2="urn:oasis:names:tc:SAML:2.0:assertion" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" ID="{}" Version="{}">)"
        R"(<saml2:Issuer>{}</saml2:Issuer>)"
        R"(<ds:Signature><ds:SignedInfo><ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)"
        R"(<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>)"
        R"(<ds:Reference URI="#{}"><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>)"
        R"(<ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms>)"
        R"(<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference></ds:SignedInfo>)"
        R"(<ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature>)"
        R"(<saml2:Subject><saml2:NameID>{}</saml2:NameID><saml2:SubjectConfirmation Method="{}"><saml2:SubjectConfirmationData>)"
        R"(<ds:KeyInfo><ds:X509Data><ds:X509Certificate>{}</ds:X509Certificate></ds:X509Data></ds:KeyInfo>)"
        R"(</saml2:SubjectConfirmationData></saml2:SubjectConfirmation></saml2:Subject>{}</saml2:Assertion>)",
        o.id, o.version, o.issuer, o.id, o.subject, o.method, hok, conds);
    std::string in = *dir_ / "in.xml", out = *dir_ / "out.xml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmlsec1 reads it.
    std::ofstream(in) << doc;
    // With no DTD, xmlsec1 has to be told that ID is an identifier attribute, or the reference
    // "#_a1" would not resolve. The certificate after the comma goes along with the key into the
    // signature's X509Data. Each call overwrites in.xml and out.xml.
    auto [rc, text] = Shell(fmt::format("xmlsec1 --sign --privkey-pem {},{} --id-attr:ID "
                                        "urn:oasis:names:tc:SAML:2.0:assertion:Assertion --output {} {}",
                                        *dir_ / (o.signer + "-key.pem"), *dir_ / (o.signer + ".pem"), out, in));
    EXPECT_EQ(rc, 0) << text;
    return Read("out.xml");
  }
  // Always signs with the "hok" key, the one whose certificate Assertion embeds, so the request
  // signature matches the token unless a test alters the header.
  static kalto::sts::Signer SignerFor(const std::string& token) {
    kalto::sts::Signer s;
    s.Token = token;
    s.Cert = *kalto::sts::Certificate::FromPEM(Read("hok.pem"), Read("hok-key.pem"));
    return s;
  }
  // A request signed by the token signer, as the server receives it.
  static zelc::http::Request Signed(const std::string& token, const std::string& url = "https://kr.example/ui/session",
                                    const std::string& body = R"({"token":"x"})", const std::string& host = "kr.example") {
    kalto::soap::HttpRequest r;
    r.Method = "POST";
    r.URL = url;
    r.Body = body;
    EXPECT_TRUE(SignerFor(token).SignRequest(r));
    zelc::http::Request in;
    in.method = "POST";
    in.path = kalto::soap::ParseURLParts(url)->Path;
    in.host = host;
    in.body = body;
    in.header.Add("Authorization", r.Headers.Get("Authorization"));
    return in;
  }
  static testutil::TempDir* dir_;
};
testutil::TempDir* VerifyTest::dir_ = nullptr;

TEST_F(VerifyTest, SignedRequestVerifiesOnceAndItsReplayIsRefused) {
  Context ctx;
  std::string token = Assertion({});
  // out.xml still holds this token, as no other Assertion call came in between. A second opinion
  // from xmlsec1 separates a broken test document from a fault in the verifier.
  auto [rc, out] = Shell(fmt::format("xmlsec1 --verify --pubkey-cert-pem {} --id-attr:ID "
                                     "urn:oasis:names:tc:SAML:2.0:assertion:Assertion {}",
                                     *dir_ / "sts.pem", *dir_ / "out.xml"));
  ASSERT_EQ(rc, 0) << out;  // the fixture itself is sound
  EXPECT_TRUE(*IsHOKToken(token));

  auto req = Signed(token);
  auto st = VerifySignedRequest(ctx, req, req.body);
  ASSERT_TRUE(st) << st.error().Text();
  auto again = VerifySignedRequest(ctx, req, req.body);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "nonce has already been used (replay attack detected)");

  // The nonce is kept until its assertion's NotOnOrAfter; then the next
  // successful verification purges it (the old request then fails on its
  // expired assertion, no longer as a replay).
  auto now = Clock::now();
  std::string soon = Assertion({.id = "_soon", .notOnOrAfter = kalto::sts::FormatTime(now + std::chrono::hours(1))});
  auto first = Signed(soon);
  ASSERT_TRUE(VerifySignedRequest(ctx, first, first.body));
  // The clock now stands one hour past the end of the first assertion. The replay error that
  // follows shows that the nonce is looked up before the validity times, and that a refused
  // request purges nothing. The other token runs until 2200, so its success triggers the purge,
  // after which the first request gets as far as its expiry.
  SetClockForTest([now] { return now + std::chrono::hours(2); });
  EXPECT_EQ(VerifySignedRequest(ctx, first, first.body).error().Text(),
            "nonce has already been used (replay attack detected)");
  auto other = Signed(token);
  ASSERT_TRUE(VerifySignedRequest(ctx, other, other.body));
  EXPECT_EQ(VerifySignedRequest(ctx, first, first.body).error().Text(), "SAML assertion expired (after NotOnOrAfter)");

  // The memory of nonces is bounded: when full, a new request is refused
  // rather than remembered at the cost of unbounded growth.
  SetClockForTest(nullptr);
  ResetNoncesForTest();
  // With room for one nonce, the first request takes the only place and the second is refused.
  SetMaxNoncesForTest(1);
  auto one = Signed(token), two = Signed(token);
  EXPECT_TRUE(VerifySignedRequest(ctx, one, one.body));
  auto full = VerifySignedRequest(ctx, two, two.body);
  // Restored before the ASSERT, which would leave the test on failure and keep the limit at 1 for
  // later tests, since SetUp does not touch it.
  SetMaxNoncesForTest(kMaxNonces);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "too many signed requests at once; try again later");
  // The same request passes once there is room, so the refusal did not record its nonce.
  EXPECT_TRUE(VerifySignedRequest(ctx, two, two.body));

  // A request that failed a check may come again with its nonce.
  SetClockForTest(nullptr);
  auto fresh = Signed(token);
  // The body no longer matches the signed hash. The next line succeeds with the same nonce, so a
  // nonce is recorded only for a request that passed.
  EXPECT_FALSE(VerifySignedRequest(ctx, fresh, "other body"));
  EXPECT_TRUE(VerifySignedRequest(ctx, fresh, fresh.body));
}

// Keeps message texts in memory so that a test can count them. The mutex covers both methods, so
// counting may overlap with writing from another thread.
class Capture : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(e.message);
  }
  // Counts whole messages equal to the text, not messages that contain it.
  int Count(const std::string& text) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The XML signature library starts with the first signature to check. One
// that cannot start fails every check as an unprocessable signature and says
// why once; the checks made without it keep their own errors.
TEST_F(VerifyTest, SignatureLibraryThatCannotStartFailsEachCheck) {
  // Shared with the logger, so the captured lines stay readable after the default logger is back
  // in place.
  auto logs = std::make_shared<Capture>();
  logger::SetProcessLoggerForTest(logger::Logger(logs));
  SetSignatureLibraryStartForTest([] { return Status(Fail("cannot load libxmlsec1-openssl.so.1: not installed")); });
  Context ctx;
  std::string token = Assertion({});
  // Repeated to show that the failure is remembered: every request is refused with the same
  // general text, while the reason goes to the log a single time.
  for (int i = 0; i < 3; ++i) {
    auto req = Signed(token);
    auto st = VerifySignedRequest(ctx, req, req.body);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "SAML signature verification failed: XML-DSIG validation: the signature could not be processed");
  }
  // An assertion signed by "other" still gets the certificate error, so the signer's certificate
  // is compared with the list before the library is needed.
  auto untrusted = Signed(Assertion({.id = "_other", .signer = "other"}));
  auto st = VerifySignedRequest(ctx, untrusted, untrusted.body);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Could not verify certificate against trusted certs"), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(logs->Count("Cannot verify XML signatures: cannot load libxmlsec1-openssl.so.1: not installed"), 1);

  // Changing the start function also makes the next check run it again; otherwise the remembered
  // failure would refuse the request below.
  SetSignatureLibraryStartForTest(nullptr);
  logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
  auto req = Signed(token);
  auto ok = VerifySignedRequest(ctx, req, req.body);
  EXPECT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(logs->Count("Cannot verify XML signatures: cannot load libxmlsec1-openssl.so.1: not installed"), 1);
}

TEST_F(VerifyTest, TokenFromTheSimulatorsTokenService) {
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  auto sc = *kalto::soap::NewClient((*sim)->SdkUrl(), false);
  sc->SetThumbprint((*sim)->Info().host + ":" + std::to_string((*sim)->Info().httpsPort), (*sim)->Info().thumbprintSha256);
  kalto::sts::Client sts(sc->NewServiceClient("/sts/STSService/tarvik.local", "oasis:names:tc:SAML:2.0:assertion"));
  // The token is requested for the "hok" certificate because Signed uses that key. A token bound
  // to another certificate would fail on the request signature even with the right list.
  auto cert = *kalto::sts::Certificate::FromPEM(Read("hok.pem"), Read("hok-key.pem"));
  Context ctx;
  kalto::sts::TokenRequest treq;
  treq.Certificate = cert;
  treq.Renewable = true;
  auto signer = sts.Issue(ctx, treq);
  ASSERT_TRUE(signer) << signer.error().Text();
  // Not yet trusted: the simulator's signing certificate is another one.
  auto req = Signed((*signer)->Token);
  auto st = VerifySignedRequest(ctx, req, req.body);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Could not verify certificate against trusted certs"), std::string::npos);
  // The refresh hook fills the list before the check.
  int refreshed = 0;
  // The hook replaces the list with the simulator's certificate during the call itself. The
  // request is the one refused above, and it can pass now because that refusal did not use up its
  // nonce. The count of 1 afterwards shows one refresh per verification.
  SetSigningCertsRefresh([&](const Context&) {
    ++refreshed;
    RegisterTrustedSTSSigningCerts({*util::crypto::Base64Decode(DERBase64((*sim)->Info().stsCertPem))});
    return Ok();
  });
  st = VerifySignedRequest(ctx, req, req.body);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(refreshed, 1);
  // The hook refers to local variables of this test, so it must be gone before they are.
  SetSigningCertsRefresh(nullptr);
}

TEST_F(VerifyTest, AssertionChecks) {
  Context ctx;
  auto now = Clock::now();
  std::string tomorrow = kalto::sts::FormatTime(now + std::chrono::hours(24));
  std::string yesterday = kalto::sts::FormatTime(now - std::chrono::hours(24));
  // Each row spoils one field. An issuer of two blanks counts as empty, and absent times set no
  // limit. The years 1 and 9999 matter because a 64-bit clock in nanoseconds ends in 2262: such
  // bounds must not wrap round and turn a valid assertion into an expired one.
  struct Case {
    const char* name;
    Opts o;
    std::string want;  // empty: passes
  } cases[] = {
      {"sound", {}, ""},
      {"version", {.version = "1.1"}, "unsupported SAML version, expected 2.0"},
      {"empty issuer", {.issuer = "  "}, "SAML assertion missing issuer"},
      {"issuer without host", {.issuer = "urn:oasis:issuer"}, "SAML issuer is not a well-formed URL: urn:oasis:issuer"},
      {"not yet valid", {.notBefore = tomorrow}, "SAML assertion not yet valid (before NotBefore)"},
      {"expired", {.notOnOrAfter = yesterday}, "SAML assertion expired (after NotOnOrAfter)"},
      {"no times", {.notBefore = "", .notOnOrAfter = ""}, ""},
      {"beyond the clock's range", {.notBefore = "0001-01-01T00:00:00Z", .notOnOrAfter = "9999-12-31T23:59:59+23:59"}, ""},
      {"bad NotBefore", {.notBefore = "yesterday"}, "SAML assertion has unparseable NotBefore \"yesterday\""},
      {"bad NotOnOrAfter", {.notOnOrAfter = "2999-13-01T00:00:00Z"}, "SAML assertion has unparseable NotOnOrAfter"},
      {"untrusted signer", {.signer = "other"},
       "SAML signature verification failed: XML-DSIG validation: Could not verify certificate against trusted certs"},
  };
  for (const auto& c : cases) {
    auto req = Signed(Assertion(c.o));
    auto st = VerifySignedRequest(ctx, req, req.body);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      // Only the start is compared, since some messages go on with detail that the table leaves
      // out.
      EXPECT_TRUE(st.error().Text().starts_with(c.want)) << c.name << ": " << st.error().Text();
    }
  }

  // At exactly NotOnOrAfter the assertion still passes.
  std::string edge = kalto::sts::FormatTime(now + std::chrono::hours(1));
  // The clock is set from the formatted text rather than from now plus one hour, so that it equals
  // the bound in the assertion exactly, whatever precision the text keeps.
  auto at = *kalto::sts::ParseTime(edge);
  SetClockForTest([at] { return at; });
  auto req = Signed(Assertion({.notOnOrAfter = edge}));
  EXPECT_TRUE(VerifySignedRequest(ctx, req, req.body));
  // One millisecond past the bound is already refused, so the comparison works below whole
  // seconds.
  SetClockForTest([at] { return at + std::chrono::milliseconds(1); });
  req = Signed(Assertion({.notOnOrAfter = edge}));
  EXPECT_EQ(VerifySignedRequest(ctx, req, req.body).error().Text(), "SAML assertion expired (after NotOnOrAfter)");
  SetClockForTest(nullptr);
}

// Changes made after signing: each must be caught by the signature check.
TEST_F(VerifyTest, TamperingAndSignatureWrapping) {
  Context ctx;
  std::string good = Assertion({});
  // Changes the first match only. A pattern that is not found is reported, as the document would
  // otherwise go on unaltered and the case would test nothing.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) s.replace(p, from.size(), to);
    return s;
  };
  std::string subjectOpen = "<saml2:Subject>";
  auto subjectStart = good.find(subjectOpen);
  auto subjectEnd = good.find("</saml2:Subject>") + std::string("</saml2:Subject>").size();
  // 15 is the length of the closing tag "</ds:Signature>", so the copy includes it.
  std::string sigXML = good.substr(good.find("<ds:Signature>"), good.find("</ds:Signature>") + 15 - good.find("<ds:Signature>"));
  // Only the name differs; the holder's certificate stays, so the request signature still fits and
  // the refusal has to come from the assertion's own signature.
  std::string evilSubject = replace(good.substr(subjectStart, subjectEnd - subjectStart), "zelc-ext@tarvik.local",
                                    "administrator@tarvik.local");
  // In "wrapped" the inner assertion is untouched, so its digest and signature value still hold.
  // What gives it away is that the outer ID is "_evil" while the reference names "#_a1". The good
  // document is copied from its opening Assertion tag onwards, because an XML declaration may not
  // stand inside an element or after a DOCTYPE.
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"subject changed", replace(good, "zelc-ext@tarvik.local", "administrator@tarvik.local"), "signature mismatch"},
      // The signed assertion hidden inside a new one whose signature points at it.
      {"wrapped",
       "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\""
       " ID=\"_evil\" Version=\"2.0\"><saml2:Issuer>https://localhost/websso</saml2:Issuer>" +
           sigXML + evilSubject + "<saml2:Advice>" + good.substr(good.find("<saml2:Assertion")) +
           "</saml2:Advice></saml2:Assertion>",
       "reference \"#_a1\" does not name the assertion"},
      {"second reference",
       replace(good, "</ds:SignedInfo>", "<ds:Reference URI=\"\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
                                         "<ds:DigestValue>AA==</ds:DigestValue></ds:Reference></ds:SignedInfo>"),
       "expected one reference, found 2"},
      {"xpath transform",
       replace(good, "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>",
               "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><ds:XPath>1</ds:XPath></ds:Transform>"),
       "transform http://www.w3.org/TR/1999/REC-xpath-19991116 is not accepted"},
      {"signature method", replace(good, "xmldsig-more#rsa-sha256", "xmldsig-more#rsa-sha512"),
       "unsupported signature algorithm: http://www.w3.org/2001/04/xmldsig-more#rsa-sha512"},
      {"document type",
       "<!DOCTYPE a [<!ENTITY x \"y\">]>" + good.substr(good.find("<saml2:Assertion")), "failed to parse SAML assertion"},
  };
  for (const auto& c : cases) {
    // The request is signed after the token was altered, so the header itself is consistent and
    // the error comes from the token.
    auto req = Signed(c.doc);
    auto st = VerifySignedRequest(ctx, req, req.body);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << c.name << ": " << st.error().Text();
  }
  auto req = Signed(good);
  EXPECT_TRUE(VerifySignedRequest(ctx, req, req.body));
}

TEST_F(VerifyTest, RequestFailures) {
  Context ctx;
  std::string token = Assertion({});
  auto base = Signed(token);
  std::string auth = base.header.Get("Authorization");
  auto with = [&](const std::string& a) {
    zelc::http::Request r = base;
    r.header.Del("Authorization");
    r.header.Add("Authorization", a);
    return r;
  };
  // Gives the range of name="value", quotes included, as start and one past the end. For
  // nonce="abc" starting at p, the search for the closing quote begins at p+7, finds it at p+10
  // and returns p+11. Looking for the name with its equals sign and quote keeps "signature" from
  // matching "signature_alg".
  auto param = [&](const std::string& name) {
    auto p = auth.find(name + "=\"");
    auto e = auth.find('"', p + name.size() + 2);
    return std::make_pair(p, e + 1);
  };
  // Leaves the name with an empty value, so these rows also show that an empty parameter counts as
  // an absent one.
  auto without = [&](const std::string& name) {
    auto [p, e] = param(name);
    std::string a = auth;
    a.replace(p, e - p, name + "=\"\"");
    return a;
  };
  auto swap = [&](const std::string& name, const std::string& value) {
    auto [p, e] = param(name);
    std::string a = auth;
    a.replace(p, e - p, name + "=\"" + value + "\"");
    return a;
  };
  // A gzip bomb: a small token that inflates beyond the limit.
  std::string bomb = util::crypto::Base64Encode(Gzip(std::string(kMaxTokenBytes + 1, 'a')));
  // An empty header field means that the request has no Authorization header at all. One unquoted
  // value at the end loses every parameter, which is why that row complains about the nonce. The
  // false signature is 256 bytes long, the size of a signature by a 2048-bit RSA key, so it is not
  // its length that makes it fail.
  struct Case {
    const char* name;
    std::string header;
    std::string body;
    std::string want;
  } cases[] = {
      {"no header", "", base.body, "nonce is required"},
      {"no nonce", without("nonce"), base.body, "nonce is required"},
      {"unquoted last value", auth + ", extra=1", base.body, "nonce is required"},
      {"no algorithm", without("signature_alg"), base.body, "signature algorithm is required"},
      {"lower-case algorithm", swap("signature_alg", "rsa-sha256"), base.body, "unsupported signature algorithm"},
      {"bad body hash text", swap("bodyhash", "%%"), base.body, "illegal base64"},
      {"other body", auth, "{}", "unexpected body hash"},
      {"token not base64", swap("token", "!!"), base.body, "illegal base64"},
      {"token not gzip", swap("token", util::crypto::Base64Encode("plain")), base.body, "gzip"},
      {"gzip bomb", swap("token", bomb), base.body, "gzip: token larger than"},
      {"signature by another key", swap("signature", util::crypto::Base64Encode(std::string(256, 'x'))), base.body,
       "verification error"},
  };
  for (const auto& c : cases) {
    auto r = c.header.empty() ? [&] {
      zelc::http::Request x = base;
      x.header.Del("Authorization");
      return x;
    }()
                              : with(c.header);
    auto st = VerifySignedRequest(ctx, r, c.body);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << c.name << ": " << st.error().Text();
  }
  EXPECT_TRUE(VerifySignedRequest(ctx, base, base.body));      // nothing above used the nonce up
}

TEST_F(VerifyTest, HostAndPortCandidates) {
  Context ctx;
  std::string token = Assertion({});
  // The rows fix how the received host is read. Case is ignored. A port in the host is the only
  // one tried, so "kr.example:443" does not match a signature made for a URL without a port. With
  // no port in the host several are tried, so URLs signed without a port and with 443 both pass.
  struct Case {
    const char* name;
    std::string url, host;
    bool ok;
  } cases[] = {
      {"no port, mixed case: 80 tried last", "https://kr.example/x", "KR.Example", true},
      {"443 given, signed without port", "https://kr.example/x", "kr.example:443", false},
      {"443 given, signed with 443", "https://kr.example:443/x", "kr.example:443", true},
      {"other port", "https://kr.example:8443/x", "kr.example:8443", true},
      {"other port, signed without", "https://kr.example/x", "kr.example:8443", false},
      {"no port, signed with 443", "https://kr.example:443/x", "kr.example", true},
      {"several colons: host is the whole value", "https://kr.example:80/x", "a:b:c", false},
  };
  for (const auto& c : cases) {
    auto req = Signed(token, c.url, "{}", c.host);
    auto st = VerifySignedRequest(ctx, req, req.body);
    // The error is read only when the verification failed, as a successful status has none to
    // give.
    EXPECT_EQ(bool(st), c.ok) << c.name << ": " << (st ? "" : st.error().Text());
  }
}

TEST_F(VerifyTest, HeaderParameters) {
  // The expected maps settle the edge cases: a comma inside quotes does not split, blanks are
  // trimmed around names and inside the quotes (" t " becomes "t"), and an unquoted last value
  // empties the whole result, including the well-formed token before it.
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"quoted comma", {"SIGN token=\"a,b\", nonce=\"n\""}, {{"token", "a,b"}, {"nonce", "n"}}},
      {"unquoted last value", {"SIGN token=\"a\", nonce=n"}, {}},
      {"two values joined", {"SIGN nonce=\"a\"", "nonce=\"b\""}, {{"nonce", "ab"}}},
      {"prefix only on the first", {"token=\"t\"", "SIGN nonce=\"n\""}, {{"token", "t"}, {"SIGN nonce", "n"}}},
      {"blanks and tabs", {"SIGN \t token = \" t \" ,\n nonce=\"n\""}, {{"token", "t"}, {"nonce", "n"}}},
      {"quoted piece without name skipped", {"SIGN \"x\", nonce=\"n\""}, {{"nonce", "n"}}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMultiValueHeaderArguments(c.values, "SIGN "), c.want) << c.name;
  // A long header of unquoted pieces: no parameters, in linear time.
  std::string many = "SIGN ";
  // Builds 400000 characters of pieces that never become parameters. A parser that rescanned the
  // rest for each piece would need time growing with the square of that.
  for (int i = 0; i < 200000; ++i) many += "a,";
  auto joined = ParseMultiValueHeaderArguments({many + "x=\"y\""}, "SIGN ");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined.begin()->second, "y");
}

TEST_F(VerifyTest, HolderOfKeyTokens) {
  // These snippets use bare element names while the signed assertions carry a saml2 prefix, so the
  // lookup has to go by local name. A missing Subject or Method gives false rather than an error.
  struct Case {
    std::string xml;
    bool want;
  } cases[] = {
      {R"(<A><Subject><SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:holder-of-key"/></Subject></A>)", true},
      {R"(<A><Subject><SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer"/></Subject></A>)", false},
      {R"(<A><Subject><SubjectConfirmation/></Subject></A>)", false},
      {R"(<A/>)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(*IsHOKToken(c.xml), c.want) << c.xml;
  // This tests the Result and not the bool inside it: an unclosed element is a parse error, unlike
  // the well-formed documents above that merely give false.
  EXPECT_FALSE(IsHOKToken("<A>"));
  auto none = GetHOKTokenPublicKey("<A><Subject/></A>");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "token doesn't have HOK certificate");
  // The certificate element is found but "!!" is not base64, so the error differs from the one for
  // a token without any certificate.
  auto bad = GetHOKTokenPublicKey(
      "<A><Subject><SubjectConfirmation><SubjectConfirmationData><KeyInfo><X509Data><X509Certificate>!!"
      "</X509Certificate></X509Data></KeyInfo></SubjectConfirmationData></SubjectConfirmation></Subject></A>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to PEM-decode");
}

}  // namespace
}  // namespace zelc::krrestlib

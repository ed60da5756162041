/*
 * Tests request signing and verification by running them against each other: a small JSON-RPC
 * request is signed through the signer or by hand, altered or left alone, and given to a verifier.
 * The fixture supplies the holder-of-key token and its matching key, so signatures are real RSA
 * ones. A verifier remembers the signatures it has accepted, so tests that are not about replay
 * use a fresh one for each request. Verification also writes into the request it is given, which
 * is why requests are copied or parsed anew before being used again.
 */
#include "quarnrt/security/sso.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "quarnrt/core/execution_context.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/security/base64.h"
#include "quarnrt/security/sso_testing.h"

namespace quarn::security {
namespace {

using nlohmann::json;

// Writes the key unencrypted, in the traditional form for its type (PKCS#1 for RSA) or as PKCS#8.
// The caller keeps ownership of k.
std::string ToPEM(EVP_PKEY* k, bool pkcs1) {
  BIO* b = BIO_new(BIO_s_mem());
  if (pkcs1) {
    PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The memory belongs to the BIO, so it must be copied before BIO_free.
  std::string s(p, n);
  BIO_free(b);
  return s;
}


// An unsigned request that already names the holder-of-key scheme. 5.0 and 0.5 are there for
// number formatting: the first has a whole value and can be rewritten as 5 without changing what
// is signed, the second needs the exponent form.
json Request() {
  return json::parse(R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"svc","operationId":"op",
      "input":{"STRUCTURE":{"x":{"n":5.0,"half":0.5}}},"ctx":{"appCtx":{"opId":"a"},
      "securityCtx":{"schemeId":"com.tarvik.quarn.std.security.saml_hok_token"}}}})");
}

// Falls back to the plain text for errors that are not localized, so one table can expect message
// IDs in some rows and plain texts in others.
std::string MsgID(const zelc::Error& e) {
  const l10n::Error* m = l10n::Error::FromError(e);
  return m ? m->ID() : e.Text();
}

// The leading :: is needed: within this namespace, plain testing finds the one that holds
// Assertion, not GoogleTest's.
class SsoTest : public ::testing::Test {
 protected:
  // The key is a std::any because the tests pass PEM text, bare Base64, a PrivateKey or something
  // that is no key at all.
  zelc::Status SignWith(json& req, std::any key) {
    auto ec = core::NewExecutionContext(nullptr, core::NewSAMLSecurityContext(hok.hok, std::move(key)));
    return JSONSsoSigner().Process(req, ec.get());
  }
  // Signs req as the signer does, but with the given time stamp.
  void SignStamped(json& req, std::chrono::system_clock::time_point created, std::chrono::system_clock::time_point expires) {
    // Each time is passed through as a "created" value because that member is the given instant
    // itself; the generated "expires" would add twenty minutes.
    req["params"]["ctx"]["securityCtx"] = {{"schemeId", core::kSAMLHokSchemeID},
                                           {"timestamp",
                                            {{"created", GenerateRequestTimeStamp(created)["created"]},
                                             {"expires", GenerateRequestTimeStamp(expires)["created"]}}},
                                           {"signatureAlgorithm", "RS256"}};
    // The signature covers the request before the "signature" member exists, so scheme, time stamp
    // and algorithm must all be in place by now. Anything changed after this line, other than
    // adding that member, breaks verification.
    auto sig = Sign(*CanonicalJSON(req), "RS256", hok.key);
    ASSERT_TRUE(sig);
    req["params"]["ctx"]["securityCtx"]["signature"] = {{"samlToken", hok.hok}, {"value", Base64Encode(*sig)}};
  }
  testing::Assertion hok;  // its holder-of-key token and key
};

TEST(Canonical, Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":[true,false,null]})", R"({"a":[true,false,null],"b":1})"},
      {"[5.0, -0.0, 0.5, 1250.5, 1e-7, 123456789012]", "[5,0,5.0E-1,1.2505E3,1.0E-7,123456789012]"},
      {R"(["q\"b\\s\u0001\t\n/é"])", "[\"q\\\"b\\\\s\\u0001\\t\\n/é\"]"},
      {R"({"é":1,"z":2,"A":3})", R"({"A":3,"z":2,"é":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*CanonicalJSON(json::parse(c.in)), c.out) << c.in;
}

TEST_F(SsoTest, SignedRequestsVerifyWhateverTheMemberOrder) {
  json req = Request();
  ASSERT_TRUE(SignWith(req, ToPEM(hok.key, true)));
  json& sc = req["params"]["ctx"]["securityCtx"];
  EXPECT_EQ(sc["signatureAlgorithm"], "RS256");
  EXPECT_FALSE(sc.contains("privateKey"));
  EXPECT_EQ(sc["signature"]["samlToken"], hok.hok);
  auto created = sc["timestamp"]["created"].get<std::string>();
  auto expires = sc["timestamp"]["expires"].get<std::string>();
  // The form is 2025-12-15T03:40:00.123Z: ten characters of date, the T, twelve of time and the Z
  // make 24.
  EXPECT_EQ(created.size(), 24u);
  EXPECT_EQ(created.back(), 'Z');
  // Reorder and rewrite numbers as a peer might.
  std::string text = req.dump();
  // Only the number: a time stamp such as "...:05.0..." must stay as signed.
  size_t at = text.find("\"n\":5.0");
  ASSERT_NE(at, std::string::npos) << text;
  // 7 is the length of the text searched for. The number now parses as an integer instead of a
  // double, yet both have the canonical form 5, so the signature still holds.
  text.replace(at, 7, "\"n\":5");
  json peer = json::parse(text);
  JSONSsoVerifier v;
  auto s = v.Process(peer);
  ASSERT_TRUE(s) << s.error().Text();
  json& psc = peer["params"]["ctx"]["securityCtx"];
  // On success the verifier marks the security context and lifts the token out of "signature" to
  // its top level.
  EXPECT_EQ(psc["requestAuthenticated"], true);
  EXPECT_EQ(psc["samlToken"], hok.hok);
  // The same request again is a replay.
  json again = json::parse(req.dump());
  // The copy comes from req, since peer was modified by verification. It must go to the same
  // verifier, whose memory holds the signature; a new one would accept it.
  EXPECT_EQ(MsgID(v.Process(again).error()), "quarn.security.sso.signature.invalid");
}

TEST_F(SsoTest, TamperedAndStaleRequestsAreRefused) {
  json req = Request();
  ASSERT_TRUE(SignWith(req, ToPEM(hok.key, false)));  // PKCS#8 PEM works too
  // Each change starts from the intact signed request and meets a new verifier, so a refusal
  // cannot come from an earlier change or from the replay check.
  auto tampered = [&](auto change) {
    json r = req;
    change(r);
    JSONSsoVerifier v;
    return v.Process(r);
  };
  EXPECT_FALSE(tampered([](json& r) { r["params"]["input"]["STRUCTURE"]["x"]["n"] = 6; }));
  EXPECT_FALSE(tampered([](json& r) { r["params"]["ctx"]["securityCtx"]["timestamp"]["expires"] = "2999-01-01T00:00:00.000Z"; }));
  EXPECT_FALSE(tampered([](json& r) {
    std::string v = r["params"]["ctx"]["securityCtx"]["signature"]["value"];
    // Picks a character sure to differ from the present one and still in the Base64 alphabet, so
    // the value decodes but no longer matches.
    v[5] = v[5] == 'A' ? 'B' : 'A';
    r["params"]["ctx"]["securityCtx"]["signature"]["value"] = v;
  }));
  // Out of its window, even with a valid signature.
  JSONSsoVerifier late;
  // The request expires after 20 minutes and the skew adds 10, so a clock one hour ahead is well
  // past the end.
  late.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  json r = req;
  EXPECT_EQ(MsgID(late.Process(r).error()), "quarn.security.sso.signature.invalid");
  EXPECT_FALSE(r["params"]["ctx"]["securityCtx"].contains("requestAuthenticated"));
  // The token has already been lifted up when the time check refuses the request, so its presence
  // does not show acceptance; only requestAuthenticated does.
  EXPECT_TRUE(r["params"]["ctx"]["securityCtx"].contains("samlToken"));
}

// The clock is shared with the verifier's now function, so the test moves time forward by
// assigning to it.
TEST_F(SsoTest, ReplayMemoryIsBoundedInTimeAndSize) {
  using std::chrono::minutes;
  const auto t0 = std::chrono::system_clock::now();
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(t0);
  JSONSsoVerifier v;
  v.now = [clock] { return *clock; };
  v.maxSeenRequests = 2;
  auto request = [&](int id, std::chrono::system_clock::time_point created, std::chrono::system_clock::time_point expires) {
    json r = Request();
    // The id keeps the signatures apart. PKCS#1 v1.5 signing is deterministic, so two requests
    // with equal content and time stamps would have the same signature and the second would count
    // as a replay.
    r["id"] = std::to_string(id);
    SignStamped(r, created, expires);
    return r;
  };
  struct Case {
    const char* what;
    std::chrono::system_clock::duration created, expires;
    // The latest "expires" allowed is 20 + 10 = 30 minutes ahead, so 31 fails. One minute ago is
    // still within the skew, so that row is refused only because "expires" precedes "created".
    bool accepted;
  } windows[] = {
      {"the signer's own window", minutes(0), minutes(20), true},
      {"expires a day ahead", minutes(0), minutes(24 * 60), false},
      {"expires just past the window and the skew", minutes(0), minutes(31), false},
      {"expires before it was made", minutes(0), minutes(-1), false},
  };
  int id = 0;
  for (const auto& c : windows) {
    JSONSsoVerifier fresh;
    json r = request(++id, t0 + c.created, t0 + c.expires);
    EXPECT_EQ(static_cast<bool>(fresh.Process(r)), c.accepted) << c.what;
  }
  // Two requests fill the memory; a third valid one is refused, not let in
  // by forgetting one that may still be replayed.
  json a = request(++id, t0, t0 + minutes(20)), b = request(++id, t0, t0 + minutes(20));
  json c = request(++id, t0, t0 + minutes(20));
  ASSERT_TRUE(v.Process(a));
  ASSERT_TRUE(v.Process(b));
  EXPECT_EQ(MsgID(v.Process(c).error()), "quarn.security.sso.signature.invalid");
  // Once they have expired (with the skew) they are forgotten.
  *clock = t0 + minutes(31);
  json d = request(++id, *clock, *clock + minutes(20));
  EXPECT_TRUE(v.Process(d));
}

TEST_F(SsoTest, KeysAndSignerRefusals) {
  // A bare Base64 PKCS#1 key without PEM lines.
  std::string pem = ToPEM(hok.key, true), bare;
  // Joins the Base64 lines and drops the "-----" ones. line is declared in the loop's init part so
  // that it lasts across characters; it is flushed at a newline, with which PEM output ends.
  for (std::string line; auto& c : pem) {
    if (c == '\n') {
      if (line.rfind("-----", 0) != 0) bare += line;
      line.clear();
    } else {
      line += c;
    }
  }
  json req = Request();
  ASSERT_TRUE(SignWith(req, bare));
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  json r2 = Request();
  EXPECT_EQ(MsgID(SignWith(r2, ToPEM(ec, false)).error()), "quarn.security.sso.pvtkey.invalid");
  EVP_PKEY_free(ec);
  auto noToken = core::NewSAMLSecurityContext("", ToPEM(hok.key, true));
  // Takes the token property out altogether while the key stays usable, so the refusal can only be
  // about the token.
  noToken->GetAllProperties().erase(core::kSAMLTokenKey);
  auto ec2 = core::NewExecutionContext(nullptr, noToken);
  json r3 = Request();
  EXPECT_EQ(MsgID(JSONSsoSigner().Process(r3, ec2.get()).error()), "quarn.security.sso.samltoken.invalid");
  // Other schemes are neither signed nor checked.
  auto sess = core::NewExecutionContext(nullptr, core::NewSessionSecurityContext("s"));
  json r4 = Request();
  r4["params"]["ctx"]["securityCtx"] = {{"schemeId", core::kSessionSchemeID}};
  json before = r4;
  ASSERT_TRUE(JSONSsoSigner().Process(r4, sess.get()));
  EXPECT_EQ(r4, before);
  ASSERT_TRUE(JSONSsoVerifier().Process(r4));
  // Comparing the whole request shows that neither side added a time stamp, signature or mark.
  EXPECT_EQ(r4, before);
  EXPECT_FALSE(ParsePrivateKey("no pem here"));
}

// A key the signer cannot use is named by its kind where it has one.
TEST_F(SsoTest, AKeyOfAnotherKindIsLoggedWithItsKind) {
  struct Lines : log::Logger {
    void Debug(std::string_view) override {}
    void Info(std::string_view) override {}
    void Error(std::string_view m) override { lines.emplace_back(m); }
    std::vector<std::string> lines;
  };
  auto lines = std::make_shared<Lines>();
  log::SetLogger(lines);
  // The logger is global, and an ASSERT leaves the test early, so a destructor puts a default
  // logger back on either path.
  struct Restore {
    ~Restore() { log::SetLogger(std::make_shared<log::DefaultLogger>()); }
  } restore;
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  // Takes over ownership of ec, which ToPEM below still only borrows.
  PrivateKey ecKey(ec, EVP_PKEY_free);
  struct Case {
    const char* what;
    std::any key;
    const char* line;
  } cases[] = {
      {"an EC key in PEM", ToPEM(ec, false),
       "Security Context for SAML HoK contains private key of unsupported type 'EC'"},
      {"an EC key", ecKey, "Security Context for SAML HoK contains private key of unsupported type 'EC'"},
      {"no key in a key's place", PrivateKey(),
       "Security Context for SAML HoK contains private key of unsupported type 'unknown'"},
      {"a number", 42, "Security Context for SAML HoK contains private key of unsupported type 'unknown'"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that front() is the first error logged for this key.
    lines->lines.clear();
    json r = Request();
    auto s = SignWith(r, c.key);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(MsgID(s.error()), "quarn.security.sso.pvtkey.invalid") << c.what;
    ASSERT_FALSE(lines->lines.empty()) << c.what;
    EXPECT_EQ(lines->lines.front(), c.line) << c.what;
  }
}

// The rows follow the order of the verifier's checks, each getting one step further: a signature
// without a value fails on the digest, with a value on the missing algorithm, with HS256 on the
// hash, and with RS256 on the missing token. A context that names no scheme is treated as one that
// must be signed.
TEST_F(SsoTest, VerifierShapeChecks) {
  struct Case {
    std::string request;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"jsonrpc":"2.0"})", "field 'params' missing in the request"},
      {R"({"params":[]})", "field 'params' must be a JSON object"},
      {R"({"params":{}})", "execution context missing in the request"},
      {R"({"params":{"ctx":1}})", "execution context must be a JSON object"},
      {R"({"params":{"ctx":{"securityCtx":"x"}}})", "security context must be a JSON object"},
      {R"({"params":{"ctx":{"appCtx":{}}}})", ""},
      {R"({"params":{"ctx":{"securityCtx":{"userName":"u"}}}})", "quarn.security.sso.signature.invalid"},
      {R"({"params":{"ctx":{"securityCtx":{"signature":{}}}}})", "quarn.security.sso.digest.invalid"},
      {R"({"params":{"ctx":{"securityCtx":{"signature":{"value":"AAAA"}}}}})", "quarn.security.sso.signature.algorithm.invalid"},
      {R"({"params":{"ctx":{"securityCtx":{"signatureAlgorithm":"HS256","signature":{"value":"AAAA"}}}}})", "quarn.security.sso.hash.invalid"},
      {R"({"params":{"ctx":{"securityCtx":{"signatureAlgorithm":"RS256","signature":{"value":"AAAA"}}}}})", "quarn.security.sso.samltoken.invalid"},
      {R"({"params":{"ctx":{"securityCtx":{"schemeId":"com.tarvik.quarn.std.security.saml_bearer_token"}}}})", "quarn.security.sso.samltoken.invalid"},
  };
  for (const auto& c : cases) {
    json r = json::parse(c.request);
    auto s = JSONSsoVerifier().Process(r);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.request;
    } else {
      ASSERT_FALSE(s) << c.request;
      EXPECT_EQ(MsgID(s.error()), c.error) << c.request;
    }
  }
}

TEST_F(SsoTest, TokenTypes) {
  EXPECT_EQ(*GetSamlTokenType(hok.hok), "SAML_HOK_TOKEN");
  std::string bearer = hok.hok;
  // 13 is the length of "holder-of-key".
  bearer.replace(bearer.find("holder-of-key"), 13, "bearer");
  EXPECT_EQ(*GetSamlTokenType(bearer), "SAML_BEARER_TOKEN");
  json r = json::parse(R"({"params":{"ctx":{"securityCtx":{"schemeId":"com.tarvik.quarn.std.security.saml_bearer_token"}}}})");
  r["params"]["ctx"]["securityCtx"]["samlToken"] = bearer;
  EXPECT_TRUE(JSONSsoVerifier().Process(r));
  // The scheme still says bearer, so a holder-of-key token is refused: scheme and token type must
  // agree.
  r["params"]["ctx"]["securityCtx"]["samlToken"] = hok.hok;
  EXPECT_EQ(MsgID(JSONSsoVerifier().Process(r).error()), "quarn.security.sso.bearertoken.invalid");
  EXPECT_FALSE(GetSamlTokenType("<not xml"));
  EXPECT_EQ(GetSamlTokenType("<a/>").error().Text(), "SubjectConfirmation element not found in SAML token");
  EXPECT_TRUE(ExtractCertificate(hok.hok));
  EXPECT_EQ(ExtractCertificate("<x/>").error().Text(), "SubjectConfirmationData element not found in SAML token");
}

// A fixed instant makes the text exact: 03:40 plus twenty minutes carries into the next hour, and
// the milliseconds are kept.
TEST(TimeStamp, TwentyMinutes) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765770000123));
  json ts = GenerateRequestTimeStamp(t);
  EXPECT_EQ(ts["created"], "2025-12-15T03:40:00.123Z");
  EXPECT_EQ(ts["expires"], "2025-12-15T04:00:00.123Z");
}

}  // namespace
}  // namespace quarn::security

/*
 * Tests token checking with real RSA signatures while hooks replace the network, the clock and the
 * retry pause. The fixture makes two signers once per suite by running the openssl command on key
 * files from the source tree, then builds tokens and key sets from them. The hooks read the
 * fixture's fields at call time, so a test can change the published keys, cut the connection and
 * count fetches midway. Key store, hooks and issuer cache outlive a single test, so TearDown
 * resets them.
 */
#include "server/quarn/auth/identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "quarnrt/security/base64.h"
#include "quarnrt/security/jwt.h"
#include "quarnrt/security/sso.h"
#include "server/localization/localization_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnapi::auth {
namespace {

namespace lt = localization::testing;
using nlohmann::json;

// Falls back to the current directory, so without the variable the tests have to be started from
// the source root.
std::string Source() {
  const char* s = std::getenv("ZELC_SOURCE_DIR");
  return s ? s : ".";
}

// A signing key of the simulator's and a self-signed certificate of it.
struct Signer {
  quarn::security::PrivateKey key;
  std::string certBase64;  // the certificate's DER in Base64, as "x5c" holds it
};

Signer MakeSigner(const testutil::TempDir& dir, const std::string& keyFile) {
  const std::string key = Source() + "/tests/sim/keys/" + keyFile;
  const std::string out = dir / (keyFile + ".crt");
  // The subject is given on the command line so that openssl asks no questions. Its messages are
  // discarded, so a failure shows only as a non-zero exit status.
  std::string cmd = "openssl req -x509 -key " + testutil::ShellQuote(key) + " -subj /CN=sts -days 2 -outform DER -out " +
                    testutil::ShellQuote(out) + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  Signer s;
  s.key = *quarn::security::ParsePrivateKey(testutil::ReadFile(key));
  s.certBase64 = quarn::security::Base64Encode(testutil::ReadFile(out));
  return s;
}

std::string B64Url(const std::string& s) {
  std::string b = quarn::security::Base64Encode(s);
  // Turns standard Base64 into the URL form used in JWTs: "ab+/" becomes "ab-_", and the padding
  // is dropped below.
  for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// The header is taken as given, so a test can leave out the key ID. The signature is made with
// RS256 whatever the header says.
std::string Token(const Signer& s, json header, const json& claims) {
  std::string signing = B64Url(header.dump()) + "." + B64Url(claims.dump());
  return signing + "." + B64Url(*quarn::security::Sign(signing, "RS256", s.key.get()));
}

class TokenIdentityTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because each signer starts an openssl process. Tests only read the
  // signers, so sharing them is no problem.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    sts_ = new Signer(MakeSigner(*dir_, "sts.key"));
    other_ = new Signer(MakeSigner(*dir_, "tls.key"));
  }
  static void TearDownTestSuite() {
    delete sts_;
    delete other_;
    delete dir_;
  }
  void SetUp() override {
    // Publishes one key, k1, with the certificate of sts_. The other signer stays unknown until a
    // test adds it.
    keys = json{{"keys", {{{"kid", "k1"}, {"x5c", {sts_->certBase64}}}}}};
    IdentityHooks h;
    h.httpGet = [this](const Context&, const std::string& url, size_t) -> Result<HttpAnswer> {
      // Tells the two kinds of request apart by path; anything that is not a key-set request is
      // counted and answered as discovery.
      if (url.find("/openidconnect/jwks/") != std::string::npos) {
        ++keyFetches;
        if (!keysUp) return Fail("dial tcp: connection refused");
        return HttpAnswer{200, keys.dump()};
      }
      ++discoveries;
      lastDiscovery = url;
      return HttpAnswer{200, json{{"issuer", "https://sso.corp.local/openidconnect/corp.local"}}.dump()};
    };
    h.localURL = [](const Context&, const std::string& path) -> Result<std::string> { return "https://kr" + path; };
    // Mixed case on purpose: the issuer test can then see that the discovery address uses the
    // lower-case form.
    h.ssoDomain = [] { return std::string("Corp.Local"); };
    h.domainName = [](const Context&) -> Result<std::string> { return std::string("Corp.Local"); };
    h.retryInterval = [] { return std::chrono::seconds(0); };
    h.now = [this] { return now; };
    SetIdentityHooksForTest(h);
  }
  // The hooks hold a pointer to this fixture, so they have to be removed before it is destroyed.
  void TearDown() override { ResetIdentityForTest(); }

  json With(const char* k, int64_t v) const {
    json c = Claims();
    c[k] = v;
    return c;
  }
  // Claims that pass each check, with an expiry 300 seconds after the fixed clock. Tests start
  // from these and spoil one thing at a time.
  json Claims() const {
    return {{"sub", "alice@corp.local"}, {"aud", kTesAudience}, {"iss", "https://sso.corp.local/openidconnect/corp.local"},
            {"exp", now + 300}, {"group_names", {"Admins"}}};
  }
  // Signer and key ID are chosen separately, so a token can name k1 and yet be signed by the other
  // key.
  std::string Signed(const json& claims, const Signer* s = nullptr, std::string kid = "k1") const {
    return Token(s ? *s : *sts_, {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid}}, claims);
  }

  lt::Localized loc{{{"en", "korvane.zelc.authentication.general = Authentication failed.\n"
                            "korvane.zelc.authentication.general.resolution = Log in again.\n"}}};
  json keys;
  bool keysUp = true;
  int keyFetches = 0, discoveries = 0;
  std::string lastDiscovery;
  int64_t now = 1'800'000'000;
  static testutil::TempDir* dir_;
  static Signer* sts_;
  static Signer* other_;
};
testutil::TempDir* TokenIdentityTest::dir_ = nullptr;
Signer* TokenIdentityTest::sts_ = nullptr;
Signer* TokenIdentityTest::other_ = nullptr;

const Context bg = Context::Background();

// The rows pin the time limits to the second: exp equal to now has expired, nbf equal to now is
// valid, and nbf one second later is not. The oversized token is one byte over the limit.
TEST_F(TokenIdentityTest, SignatureAndTimeChecks) {
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"good", Signed(Claims()), true},
      {"another key", Signed(Claims(), other_), false},
      {"unknown kid", Signed(Claims(), nullptr, "k9"), false},
      {"no kid", Token(*sts_, {{"alg", "RS256"}}, Claims()), false},
      {"alg none", B64Url(json{{"alg", "none"}, {"kid", "k1"}}.dump()) + "." + B64Url(Claims().dump()) + ".", false},
      {"expired", Signed(With("exp", now)), false},
      {"no exp", [&] { auto c = Claims(); c.erase("exp"); return Signed(c); }(), false},
      {"not yet", Signed(With("nbf", now + 1)), false},
      {"nbf now", Signed(With("nbf", now)), true},
      {"two segments", "a.b", false},
      {"too large", std::string(quarn::security::kMaxTokenSize + 1, 'a'), false},
  };
  for (const auto& c : cases) {
    auto claims = getClaims(bg, c.token);
    EXPECT_EQ(claims.has_value(), c.ok) << c.name << (claims ? "" : ": " + claims.error().Text());
    if (!c.ok && !claims) {
      // Whatever the cause, the caller sees the same error text.
      EXPECT_EQ(claims.error().Text(), "com.tarvik.quarn.std.errors.unauthenticated") << c.name;
    }
  }
}

TEST_F(TokenIdentityTest, Audience) {
  struct Case {
    json aud;
    bool ok;
  } cases[] = {
      {"tarvik-tes:quarn", true},
      {json::array({"other", "tarvik-tes:quarn"}), true},
      {"TARVIK-TES:QUARN", false},
      {json::array({"other"}), false},
      {nullptr, false},
      {json::array({1}), false},
      {5, false},
  };
  for (const auto& c : cases) {
    json claims = Claims();
    // A null row means that the claim is absent, not that it is present with the value null.
    if (c.aud.is_null()) claims.erase("aud");
    else claims["aud"] = c.aud;
    EXPECT_EQ(validateTokenAudience(bg, claims, kTesAudience).has_value(), c.ok) << c.aud.dump();
  }
  EXPECT_EQ(validateTokenAudience(bg, json{{"aud", "x"}}, kTesAudience).error().Text(), "audience of JWT Token is invalid");
}

// The rows differ from the expected issuer by case, by a trailing slash, by absence or by type,
// and only the exact text passes.
TEST_F(TokenIdentityTest, IssuerIsExactAndBrieflyCached) {
  struct Case {
    json iss;
    bool ok;
  } cases[] = {
      {"https://sso.corp.local/openidconnect/corp.local", true},
      {"https://SSO.corp.local/openidconnect/corp.local", false},
      {"https://sso.corp.local/openidconnect/corp.local/", false},
      {nullptr, false},
      {7, false},
  };
  for (const auto& c : cases) {
    json claims = Claims();
    if (c.iss.is_null()) claims.erase("iss");
    else claims["iss"] = c.iss;
    EXPECT_EQ(validateTokenIssuer(bg, claims).has_value(), c.ok) << c.iss.dump();
  }
  // The discovery document of the domain in lower case, fetched once for
  // all five checks.
  EXPECT_EQ(lastDiscovery, "https://kr/openidconnect/corp.local/.well-known/openid-configuration");
  // The first row fills the cache and the other four reuse it. TearDown of the test before left it
  // invalid, so the count does not depend on test order.
  EXPECT_EQ(discoveries, 1);
}

// Covers the split at the first @ and the claims that must be refused. An empty group list is
// valid, but an absent one is not.
TEST_F(TokenIdentityTest, IdentityFromClaims) {
  struct Case {
    const char* name;
    json sub;
    json groups;
    bool ok;
    std::string user, domain;
    std::vector<std::string> groupsWant;
  } cases[] = {
      {"plain", "alice@corp.local", json::array({"A", "B"}), true, "alice", "corp.local", {"A", "B"}},
      {"two @", "alice@corp@local", json::array(), true, "alice", "corp@local", {}},
      {"no @", "alice", json::array(), false, "", "", {}},
      {"empty sub", "", json::array(), false, "", "", {}},
      {"sub not text", 1, json::array(), false, "", "", {}},
      {"groups absent", "a@b", nullptr, false, "", "", {}},
      {"group not text", "a@b", json::array({"A", 2}), false, "", "", {}},
  };
  for (const auto& c : cases) {
    json claims = {{"sub", c.sub}};
    if (!c.groups.is_null()) claims["group_names"] = c.groups;
    auto id = getIdentityFromClaims(bg, claims);
    // Has to be an ASSERT: the lines below dereference the identity, which a wrongly failed row
    // would not have.
    ASSERT_EQ(id.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ((*id)->UserName(), c.user) << c.name;
    EXPECT_EQ((*id)->Domain(), c.domain) << c.name;
    EXPECT_EQ((*id)->Groups(), c.groupsWant) << c.name;
  }
}

// Each good fetch replaces the whole key set: a key the domain stopped
// publishing no longer signs, and one bad key spoils only itself.
TEST_F(TokenIdentityTest, KeySetIsReplacedByEachGoodFetch) {
  const std::string token = Signed(Claims());
  // No explicit load is needed, since getClaims fetches the key set itself. The following checks
  // rely on that too: each one sees the keys as they stand at that moment.
  ASSERT_TRUE(getClaims(bg, token));
  // The entry for k1 does not parse as a certificate and is dropped, while k2 loads. The token
  // signed for k1 then fails although it was good a moment ago, and one key remains.
  keys = json{{"keys", {{{"kid", "k1"}, {"x5c", {"bm90IGEgY2VydGlmaWNhdGU="}}}, {{"kid", "k2"}, {"x5c", {other_->certBase64}}}}}};
  EXPECT_FALSE(getClaims(bg, token));
  EXPECT_TRUE(getClaims(bg, Signed(Claims(), other_, "k2")));
  EXPECT_EQ(Keys().Len(), 1u);
  // A failed fetch keeps the last set.
  keysUp = false;
  EXPECT_TRUE(getClaims(bg, Signed(Claims(), other_, "k2")));
  keysUp = true;
  // An empty list is a successful fetch without usable certificates: the load fails and the store
  // is cleared, unlike the refused connection above.
  keys = json{{"keys", json::array()}};
  EXPECT_FALSE(loadCertificates(bg, 1));
  EXPECT_FALSE(getClaims(bg, Signed(Claims(), other_, "k2")));
  // A key without certificates fails the fetch; the set stays.
  keys = json{{"keys", {{{"kid", "k1"}, {"x5c", {sts_->certBase64}}}}}};
  ASSERT_TRUE(loadCertificates(bg, 1));
  // Here the fetch itself fails, before the store is touched, so the k1 just loaded still verifies
  // the token.
  keys = json{{"keys", {{{"kid", "k1"}, {"x5c", json::array()}}}}};
  EXPECT_TRUE(getClaims(bg, token));
}

TEST_F(TokenIdentityTest, LoadRetriesThenUsesCachedKeys) {
  keysUp = false;
  EXPECT_FALSE(loadCertificates(bg, 5));
  // With no cached keys all five attempts are used and the load fails. The retry hook returns zero
  // seconds, so the test does not wait.
  EXPECT_EQ(keyFetches, 5);
  keysUp = true;
  ASSERT_TRUE(loadCertificates(bg, 1));
  keysUp = false;
  EXPECT_TRUE(loadCertificates(bg, 2));
  // Five failed attempts, one good one and two failed ones make 8. The last load succeeds all the
  // same, because k1 is still held.
  EXPECT_EQ(keyFetches, 8);
}

TEST(GetIdentity, ReadsTheStoredIdentity) {
  auto ec = quarn::core::NewExecutionContext(nullptr, quarn::core::NewSecurityContextImpl({}));
  EXPECT_EQ(GetIdentity(bg, *ec), nullptr);
  // A value of another type under the identity key has to give nullptr, not an exception.
  ec->GetSecurityContext()->SetProperty(quarn::core::kAuthnIdentityKey, std::string("alice"));
  EXPECT_EQ(GetIdentity(bg, *ec), nullptr);
  auto id = quarn::security::NewUserIdentity("alice", std::nullopt, std::nullopt);
  ec->GetSecurityContext()->SetProperty(quarn::core::kAuthnIdentityKey, id);
  // Compares pointers, so the very object that was stored has to come back, not an equal copy.
  EXPECT_EQ(GetIdentity(bg, *ec), id);
  // An execution context without a security context gives nullptr as well.
  EXPECT_EQ(GetIdentity(bg, *quarn::core::NewExecutionContext(nullptr, nullptr)), nullptr);
}

}  // namespace
}  // namespace zelc::quarnapi::auth

#include "quarnrt/security/jwt.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnrt/core/execution_context.h"
#include "http/http.h"

namespace quarn::security {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string B64(const std::string& in, bool url) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  if (url) {
    for (auto& c : out) {
      if (c == '+') c = '-';
      else if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// A key pair and a self-signed certificate made by OpenSSL for the test.
struct TestKey {
  explicit TestKey(bool ec = false) {
    key = ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("idp"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    certDER.assign(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
    X509_free(x);
  }
  ~TestKey() { EVP_PKEY_free(key); }
  std::string Sign(const std::string& input) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, key);
    size_t len = 0;
    EVP_DigestSign(c, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(c);
    return sig;
  }
  EVP_PKEY* key;
  std::string certDER;
};

std::string MakeToken(const TestKey& k, const json& claims, const std::string& alg = "RS256") {
  std::string input = B64(json{{"alg", alg}, {"typ", "JWT"}}.dump(), true) + "." + B64(claims.dump(), true);
  return input + "." + B64(k.Sign(input), true);
}

constexpr int64_t kNow = 1765770000;

json Claims() {
  return json{{"iss", "https://idp/issuer"}, {"sub", "alice@example.local"}, {"iat", kNow - 10},
              {"exp", kNow + 300},            {"aud", "tarvik-tes:quarn"},   {"group_names", {"Admins"}}};
}

// The identity provider's discovery document and key set on loopback.
class IdpStub {
 public:
  IdpStub() : server([this](zelc::http::ResponseWriter& w, const zelc::http::Request& r) { Serve(w, r); }) {
    auto ln = zelc::http::ListenTCP("127.0.0.1", 0);
    if (!ln) {
      ADD_FAILURE() << ln.error().Text();
      return;
    }
    listener = std::move(*ln);
    host = listener.path();
    thread = std::thread([this] { (void)server.Serve(listener); });
  }
  ~IdpStub() {
    if (!thread.joinable()) return;
    Release(200);
    auto [ctx, cancel] = zelc::WithTimeout(zelc::Context::Background(), 2s);
    (void)server.Shutdown(ctx);
    cancel();
    thread.join();
  }
  void Serve(zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
    if (r.path == "/openidconnect/.well-known/openid-configuration") {
      std::unique_lock l(gateMu);
      ++discoveries;
      gateCv.notify_all();
      gateCv.wait(l, [&] { return !hold; });
      if (discoveryStatus != 200) {
        w.WriteHeader(discoveryStatus);
        w.Write("unavailable");
        return;
      }
      w.Write(json{{"issuer", "https://idp/issuer"}, {"jwks_uri", "https://elsewhere:9/keys?x=1"}}.dump());
    } else if (r.path == "/keys") {
      ++keyFetches;
      std::lock_guard l(mu);
      json keys = json::array();
      for (const auto& c : certs) keys.push_back({{"kid", "k"}, {"alg", "RS256"}, {"x5c", {B64(c, false)}}});
      w.Write(json{{"keys", keys}}.dump());
    } else {
      zelc::http::NotFound(w, r);
    }
  }
  zelc::http::Server server;
  zelc::http::Listener listener;
  std::thread thread;
  std::string host;
  std::mutex mu;
  std::vector<std::string> certs;
  std::atomic<int> keyFetches{0};
  // Discovery answers wait while hold is set, then answer discoveryStatus.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool hold = false;
  int discoveryStatus = 200;
  int discoveries = 0;
  void Hold(int status) {
    std::lock_guard l(gateMu);
    hold = true;
    discoveryStatus = status;
  }
  void Release(int status) {
    std::lock_guard l(gateMu);
    hold = false;
    discoveryStatus = status;
    gateCv.notify_all();
  }
  void WaitForDiscoveries(int n) {
    std::unique_lock l(gateMu);
    gateCv.wait(l, [&] { return discoveries >= n; });
  }
};

class JwtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    idp.certs = {key.certDER};
    auto c = NewOidcJwksVerificationKeyCache({[this](OidcJwksVerificationKeyCache& c) {
      c.host = idp.host;
      c.minTimeBetweenRefreshCalls = 600ms;
      return zelc::Ok();
    }});
    cache = *c;
    handler = *NewJwtAuthenticationHandler(cache, {[](JwtAuthenticationHandler& h) {
      h.now = [] { return kNow; };
      return zelc::Ok();
    }});
  }
  zelc::Result<UserIdentityPtr> Auth(const std::string& token, const zelc::Context& ctx = zelc::Context::Background()) {
    auto sc = core::NewSecurityContextImpl(
        {{core::kSchemeID, std::string(core::kOAuthSchemeID)}, {core::kAccessTokenKey, token}});
    return handler->Authenticate(ctx, *sc);
  }
  IdpStub idp;
  TestKey key;
  std::shared_ptr<OidcJwksVerificationKeyCache> cache;
  std::shared_ptr<JwtAuthenticationHandler> handler;
};

TEST_F(JwtTest, ValidTokenGivesTheIdentity) {
  auto id = Auth(MakeToken(key, Claims()));
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(*id);
  EXPECT_EQ((*id)->UserName(), "alice");
  EXPECT_EQ((*id)->Domain(), "example.local");
  EXPECT_EQ((*id)->Groups(), std::vector<std::string>{"Admins"});
  // Other schemes are passed over.
  auto other = core::NewSessionSecurityContext("s");
  auto none = handler->Authenticate(*other);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(JwtTest, RefusedTokens) {
  TestKey stranger;
  json noAud = Claims();
  noAud.erase("aud");
  json wrongAud = Claims();
  wrongAud["aud"] = {"a", "b"};
  json expired = Claims();
  expired["exp"] = kNow - 600;
  std::string good = MakeToken(key, Claims());
  std::string tampered = good;
  tampered[good.find('.') + 3] ^= 1;
  // An HMAC token keyed with the public certificate must not pass.
  std::string hsInput = B64(json{{"alg", "HS256"}}.dump(), true) + "." + B64(Claims().dump(), true);
  unsigned char mac[32];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.certDER.data(), static_cast<int>(key.certDER.size()),
       reinterpret_cast<const unsigned char*>(hsInput.data()), hsInput.size(), mac, &macLen);
  std::string hs = hsInput + "." + B64(std::string(reinterpret_cast<char*>(mac), macLen), true);
  std::string none = B64(json{{"alg", "none"}}.dump(), true) + "." + B64(Claims().dump(), true) + ".";
  // Claims nested far deeper than any real token, signed or not.
  std::string deep = Claims().dump();
  deep.insert(deep.size() - 1, ",\"aud\":" + std::string(24000, '[') + std::string(24000, ']'));
  std::string deepInput = B64(json{{"alg", "RS256"}}.dump(), true) + "." + B64(deep, true);
  std::string deepSigned = deepInput + "." + B64(key.Sign(deepInput), true);
  std::string deepHeader = B64(std::string(24000, '[') + std::string(24000, ']'), true) + "." + B64(Claims().dump(), true) + ".";
  struct Case {
    std::string token;
    std::string error;
  } cases[] = {
      {MakeToken(key, expired), "Expired JWT. 'exp' claim: 1765769400. Current time: 1765770000"},
      {MakeToken(key, wrongAud), "No acceptable audience in JWT with 'aud' claim: [a b]"},
      {MakeToken(key, noAud), "Missing claim in JWT - 'aud'"},
      {MakeToken(stranger, Claims()), "JWT signature validation failed"},
      // The signature is checked before the claims.
      {MakeToken(stranger, expired), "JWT signature validation failed"},
      {MakeToken(stranger, noAud), "JWT signature validation failed"},
      {deepSigned, "malformed JWT: nested too deeply"},
      {deepInput + ".", "malformed JWT: nested too deeply"},
      {deepHeader, "malformed JWT: nested too deeply"},
      {tampered, ""},
      {hs, "JWT is not signed with a supported algorithm"},
      {none, "JWT is not signed with a supported algorithm"},
      {"", "token contains an invalid number of segments"},
      {"a.b", "token contains an invalid number of segments"},
      {"!!.??.##", "illegal base64 data in JWT"},
      {B64("{\"alg\":", true) + ".e30.", ""},
      {std::string(100000, 'a'), "Malformed JWT"},
  };
  for (const auto& c : cases) {
    auto r = Auth(c.token);
    ASSERT_FALSE(r) << c.token.substr(0, 60);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.token.substr(0, 60);
    }
  }
  auto sc = core::NewSecurityContextImpl({{core::kSchemeID, std::string(core::kOAuthSchemeID)}});
  EXPECT_EQ(handler->Authenticate(*sc).error().Text(), "Missing JWT");
  sc->SetProperty(core::kAccessTokenKey, int64_t(5));
  EXPECT_EQ(handler->Authenticate(*sc).error().Text(), "Malformed JWT");
}

TEST_F(JwtTest, EcKeysVerifyAndAlgorithmMustFitTheKey) {
  TestKey ec(true);
  idp.certs = {ec.certDER};
  // ES256 signatures are raw r||s; convert the DER signature the test made.
  std::string input = B64(json{{"alg", "ES256"}}.dump(), true) + "." + B64(Claims().dump(), true);
  std::string der = ec.Sign(input);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  unsigned char raw[64] = {};
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  auto ok = Auth(input + "." + B64(std::string(reinterpret_cast<char*>(raw), 64), true));
  ASSERT_TRUE(ok) << ok.error().Text();
  // An RS256 header over an EC key is refused.
  EXPECT_FALSE(Auth(MakeToken(ec, Claims(), "RS256")));
}

TEST(JwtClaims, ClockSkewEdges) {
  const std::vector<std::string> aud{"tarvik-tes:quarn"};
  auto with = [](const char* k, json v) {
    json c = Claims();
    c[k] = v;
    return c.dump();
  };
  EXPECT_TRUE(ValidateClaims(with("iat", kNow + 599), kNow, 600, aud));
  EXPECT_FALSE(ValidateClaims(with("iat", kNow + 600), kNow, 600, aud));
  EXPECT_TRUE(ValidateClaims(with("exp", kNow - 599), kNow, 600, aud));
  EXPECT_FALSE(ValidateClaims(with("exp", kNow - 600), kNow, 600, aud));
  EXPECT_TRUE(ValidateClaims(with("nbf", kNow + 600), kNow, 600, aud));
  EXPECT_FALSE(ValidateClaims(with("nbf", kNow + 601), kNow, 600, aud));
  EXPECT_TRUE(ValidateClaims(with("aud", json::array({"x", "tarvik-tes:quarn"})), kNow, 600, aud));
  EXPECT_EQ(ValidateClaims(with("group_names", "Admins"), kNow, 600, aud).error().Text(),
            "Invalid JWT 'group_names' claim with value 'Admins' of type 'string'. Expected claim of type []string");
  EXPECT_EQ(ValidateClaims(with("iat", "123"), kNow, 600, aud).error().Text(),
            "Invalid JWT 'iat' claim with value '123' of type 'string'. Expected claim of type int64");
  EXPECT_TRUE(ValidateClaims(with("iat", 1765769990.9), kNow, 600, aud));
  json noGroups = Claims();
  noGroups.erase("group_names");
  EXPECT_TRUE(ValidateClaims(noGroups.dump(), kNow, 600, aud));
}

TEST(JwtClaims, NumbersOutsideTheRangeOfSecondsAreRefused) {
  const std::vector<std::string> aud{"tarvik-tes:quarn"};
  struct Case {
    const char* claim;
    const char* value;  // JSON text
    int64_t now;
    const char* error;
  } cases[] = {
      // exp + skew would overflow.
      {"exp", "9223372036854775807", kNow, "Invalid JWT 'exp' claim with value '9223372036854775807': out of range"},
      {"exp", "1e300", kNow,
       "Invalid JWT 'exp' claim with value '1e+300' of type 'float64'. Expected claim of type int64"},
      // A huge negative issue time cast to an integer used to pass as "long ago".
      {"iat", "-1e300", kNow,
       "Invalid JWT 'iat' claim with value '-1e+300' of type 'float64'. Expected claim of type int64"},
      {"iat", "9.3e18", kNow,
       "Invalid JWT 'iat' claim with value '9.3e+18' of type 'float64'. Expected claim of type int64"},
      {"nbf", "18446744073709551615", kNow,
       "Invalid JWT 'nbf' claim with value '18446744073709551615' of type 'float64'. Expected claim of type int64"},
      // now + skew would overflow.
      {"iat", "0", INT64_MAX - 10, "Invalid JWT 'iat' claim with value '9223372036854775797': out of range"},
  };
  for (const auto& c : cases) {
    json claims = Claims();
    claims[c.claim] = json::parse(c.value);
    auto r = ValidateClaims(claims.dump(), c.now, 600, aud);
    ASSERT_FALSE(r) << c.claim << "=" << c.value;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The largest values that fit still work.
  json far = Claims();
  far["exp"] = INT64_MAX - 600;
  EXPECT_TRUE(ValidateClaims(far.dump(), kNow, 600, aud));
  far["exp"] = 9.2e18;
  EXPECT_TRUE(ValidateClaims(far.dump(), kNow, 600, aud));
  std::string deep = Claims().dump();
  deep.insert(deep.size() - 1, ",\"x\":" + std::string(17, '{') + std::string(17, '}'));
  EXPECT_EQ(ValidateClaims(deep, kNow, 600, aud).error().Text(), "invalid JWT claims: nested too deeply");
}

TEST_F(JwtTest, KeyRotationRefreshesOnceAndThrottles) {
  TestKey rotated, stranger;
  std::string strangerToken = MakeToken(stranger, Claims());
  ASSERT_TRUE(Auth(MakeToken(key, Claims())));
  EXPECT_EQ(idp.keyFetches, 1);
  {
    std::lock_guard l(idp.mu);
    idp.certs = {rotated.certDER};
  }
  std::this_thread::sleep_for(650ms);
  // Two failures at once cause one fetch.
  std::thread a([&] { EXPECT_TRUE(Auth(MakeToken(rotated, Claims()))); });
  std::thread b([&] { EXPECT_TRUE(Auth(MakeToken(rotated, Claims()))); });
  a.join();
  b.join();
  EXPECT_EQ(idp.keyFetches, 2);
  // Bad tokens within the interval neither fetch nor wait. The interval is
  // stretched first (no call is under way), so a slow machine stays inside it.
  cache->minTimeBetweenRefreshCalls = std::chrono::hours(1);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Auth(strangerToken));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(idp.keyFetches, 2);
  // Another issuer is unknown to the cache.
  json other = Claims();
  other["iss"] = "https://other";
  EXPECT_EQ(Auth(MakeToken(key, other)).error().Text(), "Failed to refresh key cache - unknown issuer - https://other");
}

TEST_F(JwtTest, CallersShareOneDiscoveryAndItsFailureEachWithinItsOwnContext) {
  idp.Hold(503);
  std::string token = MakeToken(key, Claims());
  std::vector<std::thread> callers;
  std::vector<std::string> errors(3);
  for (size_t i = 0; i < errors.size(); ++i) {
    callers.emplace_back([&, i] {
      auto r = Auth(token);
      errors[i] = r ? "" : r.error().Text();
    });
  }
  idp.WaitForDiscoveries(1);
  while (cache->waiters.load() < static_cast<int>(errors.size()) - 1) std::this_thread::yield();
  // A caller whose context ends stops waiting; the fetch goes on.
  auto [ctx, cancel] = zelc::WithCancel(zelc::Context::Background());
  std::thread impatient([&] {
    auto r = Auth(token, ctx);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(zelc::Error(zelc::ErrCanceled).Text()), std::string::npos) << r.error().Text();
  });
  while (cache->waiters.load() < static_cast<int>(errors.size())) std::this_thread::yield();
  cancel();
  impatient.join();
  {
    // Every caller waits on the one discovery under way.
    std::lock_guard l(idp.gateMu);
    EXPECT_EQ(idp.discoveries, 1);
  }
  idp.Release(503);
  for (auto& t : callers) t.join();
  for (const auto& e : errors) {
    EXPECT_NE(e.find("failed to instantiate OidcJwksVerificationKeyCache - HTTP GET to "
                     "/openidconnect/.well-known/openid-configuration failed with 503"), std::string::npos) << e;
  }
  // Once its memory has passed, the next caller fetches again and succeeds.
  cache->discoveryFailureMemory = 0ms;
  idp.Release(200);
  auto ok = Auth(token);
  ASSERT_TRUE(ok) << ok.error().Text();
}

// Anonymous callers cannot make the service fetch: an unsigned token is
// refused before any fetch, and a failed discovery is remembered.
TEST_F(JwtTest, UnsignedTokensFetchNothingAndAFailedDiscoveryIsRemembered) {
  json other = Claims();
  other["iss"] = "https://attacker.example/issuer";
  for (const json& claims : {Claims(), other}) {
    for (const char* alg : {"none", "None", "HS256"}) {
      std::string unsigned_ = B64(json{{"alg", alg}}.dump(), true) + "." + B64(claims.dump(), true) + ".";
      auto r = Auth(unsigned_);
      ASSERT_FALSE(r) << alg;
      EXPECT_NE(r.error().Text().find("not signed with a supported algorithm"), std::string::npos) << r.error().Text();
    }
  }
  {
    std::lock_guard l(idp.gateMu);
    EXPECT_EQ(idp.discoveries, 0);
  }
  EXPECT_EQ(cache->fetches.load(), 0);

  cache->discoveryFailureMemory = 1h;
  idp.Release(503);
  const std::string token = MakeToken(key, Claims());
  for (int i = 0; i < 64; ++i) {
    auto r = Auth(token);
    ASSERT_FALSE(r) << i;
    EXPECT_NE(r.error().Text().find("failed with 503"), std::string::npos) << r.error().Text();
  }
  {
    std::lock_guard l(idp.gateMu);
    EXPECT_EQ(idp.discoveries, 1);
  }
  cache->discoveryFailureMemory = 0ms;
  idp.Release(200);
  auto ok = Auth(token);
  ASSERT_TRUE(ok) << ok.error().Text();
}

// A loopback port held bound and never listened on: a connection to it is
// refused, and no other program can take it while the object lives.
struct ClosedPort {
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  int port = 0;
};

TEST(JwtCache, UnreachableProviderFailsFastAndRetriesLater) {
  ClosedPort closed;
  ASSERT_NE(closed.port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(closed.port);
  auto cache = *NewOidcJwksVerificationKeyCache({[host](OidcJwksVerificationKeyCache& c) {
    c.host = host;
    c.fetchTimeout = 500ms;
    return zelc::Ok();
  }});
  auto r = cache->Get("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to instantiate OidcJwksVerificationKeyCache - ", 0), 0u);
  EXPECT_FALSE(cache->Get("x"));
  EXPECT_EQ(NewJwtAuthenticationHandler(nullptr, {}).error().Text(), "key provider must not be nil");
  EXPECT_EQ(ParseJwks(R"({"keys":[{"kid":"a"}]})").error().Text(), "unable to parse JWKS - missing certificate");
  EXPECT_FALSE(ParseJwks("{"));
  EXPECT_FALSE(ParseJwks(R"({"keys":[{"x5c":["bm90IGEgY2VydA=="]}]})"));
}

}  // namespace
}  // namespace quarn::security

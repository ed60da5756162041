/*
 * Verifies the JWTs of the single sign-on domain and turns their claims into a user identity.
 * Signing certificates are fetched as a key set, and a good load feeds both the key store used for
 * JWT signatures and the trusted certificates registered with krrestlib. getClaims refreshes that
 * set before it checks signature and times; audience, issuer and identity are separate steps that
 * take the claims it returns. The key store, the hooks and the issuer cache are process-wide, each
 * behind its own mutex.
 */
#include "server/quarn/auth/identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "quarnrt/common/std_errors.h"
#include "quarnrt/security/base64.h"
#include "quarnrt/security/jwt.h"
#include "quarnrt/security/sso.h"
#include "server/logger/logger.h"
#include "server/pkg/krrestlib/verify.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/http/http.h"
#include "server/util/ktaf/ktaf.h"
#include "server/util/message/message.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::quarnapi::auth {

namespace {

constexpr util::message::Definition kGeneral{"korvane.zelc.authentication.general",
                                             "korvane.zelc.authentication.general.resolution"};

std::mutex hooksMu;
IdentityHooks hooks;

// Returns a copy, so the lock is released before a hook runs, and replacing the hooks meanwhile
// does not touch the one in use.
IdentityHooks Hooks() {
  std::lock_guard l(hooksMu);
  return hooks;
}

// The issuer and the domain name, reused for a short while: both are asked
// of outside services on every token check otherwise.
struct IssuerCache {
  // Guards the three fields below. The issuer and its time mean something only while valid is
  // true.
  std::mutex mu;
  std::string issuer;
  std::chrono::steady_clock::time_point at{};
  bool valid = false;
};
IssuerCache& Issuer() {
  static IssuerCache c;
  return c;
}

Error InternalServerError() { return quarn::common::InternalServerError{}.ToError(); }

// Fails only when no response came at all. A body that could not be read is reported inside the
// answer, next to the status, so a caller can judge the status first, as getTokenIssuer does. A
// hook gets the size limit but not the timeout.
Result<HttpAnswer> HttpGet(const Context& ctx, const std::string& url, size_t limit, std::chrono::seconds timeout) {
  if (auto h = Hooks().httpGet) return h(ctx, url, limit);
  util::http::ClientOptions o;
  o.Timeout = timeout;
  auto client = util::http::NewClient(ctx, o);
  util::http::Request req;
  req.URL = url;
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  auto body = resp->ReadAll(limit);
  resp->Close();
  if (!body) return HttpAnswer{resp->StatusCode, {}, body.error()};
  return HttpAnswer{resp->StatusCode, std::move(*body)};
}

Result<std::string> LocalURL(const Context& ctx, const std::string& path) {
  if (auto h = Hooks().localURL) return h(ctx, path);
  auto u = util::quarnurl::Local(ctx, path);
  if (!u) return Fail(u.error());
  return u->String();
}

std::string SsoDomain() {
  if (auto h = Hooks().ssoDomain) return h();
  return ssolib::GetSsoDomain();
}

// Wall-clock seconds for the token's time claims. The issuer cache uses the steady clock instead,
// so a test that moves this hook does not age the cache.
int64_t Now() {
  if (auto h = Hooks().now) return h();
  return static_cast<int64_t>(std::time(nullptr));
}

// A public key from a PEM certificate or public key.
Result<PublicKey> KeyFromPEM(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it, so pem has to stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail("out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return Fail("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key");
  // Hands out a reference of its own, so the certificate can be freed at once while the key lives
  // on.
  EVP_PKEY* k = X509_get_pubkey(cert);
  X509_free(cert);
  // RS256 is the one algorithm ParseAndVerify accepts, so a certificate with another kind of key
  // is of no use here. The key may be null at this point, hence the check before freeing it.
  if (!k || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
    if (k) EVP_PKEY_free(k);
    return Fail("key is not a valid RSA public key");
  }
  // The shared pointer takes over the reference and frees it with the last holder, which may be a
  // token check still running after the store was replaced.
  return PublicKey(k, EVP_PKEY_free);
}

// The DER bytes of a PEM certificate, or an error.
Result<std::string> CertDER(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail("out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return Fail("x509: malformed certificate");
  // A null pointer here makes i2d_X509 allocate the buffer itself. It then belongs to this
  // function and is freed with OPENSSL_free once the bytes are copied.
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  X509_free(cert);
  if (n <= 0) return Fail("x509: malformed certificate");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Nesting depth of a JSON text, strings skipped.
size_t Depth(std::string_view s) {
  // d is the depth at the current character and most the highest seen: {"a":[1]} gives 2, while
  // {"a":"[["} gives 1 because brackets inside a string do not count. Brackets are not matched by
  // kind; malformed text is left for the parser to refuse.
  size_t d = 0, most = 0;
  bool str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (str) {
      // Skips the escaped character, so that \" does not end the string early.
      if (c == '\\') ++i;
      else if (c == '"') str = false;
    } else if (c == '"') {
      str = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++d);
    } else if ((c == '}' || c == ']') && d > 0) {
      --d;
    }
  }
  return most;
}

Result<nlohmann::json> DecodeSegment(std::string_view seg) {
  auto raw = quarn::security::Base64Decode(seg, true);
  if (!raw) return Fail(raw.error());
  // Measured on the raw text before parsing, so that a token nested too deeply is refused before a
  // tree is built from it.
  if (Depth(*raw) > quarn::security::kMaxClaimsDepth) return Fail("token nesting too deep");
  try {
    return nlohmann::json::parse(*raw);
  } catch (const nlohmann::json::exception& e) {
    // The parser throws on bad input; the exception is turned into an error here, so callers
    // handle one kind of failure.
    return Fail(std::string("invalid character in token: ") + e.what());
  }
}

// A numeric claim as whole seconds, or nullopt when it is no number.
std::optional<double> Seconds(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  // A fraction survives: with the clock at 100, an expiry of 100.5 has not passed yet.
  return v.get<double>();
}

// The checks the token library makes: RS256 only, a signature by a known
// key, an expiry, and not-before when given; no leeway.
Result<Claims> ParseAndVerify(const Context& ctx, const std::string& jwt) {
  // The size is tested before any decoding, which bounds the work that the steps below do on one
  // token.
  if (jwt.size() > quarn::security::kMaxTokenSize) return Fail("token is too large");
  auto d1 = jwt.find('.');
  // With no first dot, d2 becomes npos too, so the next test covers both cases. Exactly two dots
  // are required: "a.b" stops with d1 = 1 and d2 = npos, and a third dot is refused as well.
  auto d2 = d1 == std::string::npos ? d1 : jwt.find('.', d1 + 1);
  if (d2 == std::string::npos || jwt.find('.', d2 + 1) != std::string::npos) {
    return Fail("token contains an invalid number of segments");
  }
  auto header = DecodeSegment(std::string_view(jwt).substr(0, d1));
  if (!header) return Fail(header.error());
  auto claims = DecodeSegment(std::string_view(jwt).substr(d1 + 1, d2 - d1 - 1));
  if (!claims) return Fail(claims.error());
  if (!header->is_object() || !claims->is_object()) return Fail("token segments are not objects");
  auto alg = header->find("alg");
  // Checked before the keys are loaded, so a token with another algorithm costs no fetch. The
  // comparison is exact, and the algorithm passed to VerifySignature below is fixed, not taken
  // from the header.
  if (alg == header->end() || !alg->is_string() || *alg != "RS256") {
    return Fail("token is unverifiable: signing method is invalid");
  }
  // The key function.
  auto log = logger::WithCtxOpID(ctx);
  // Runs for each token that gets this far, so a newly published key works at once and a withdrawn
  // one stops working. One attempt is enough: when the fetch fails but older keys are held,
  // loadCertificates still succeeds.
  if (auto s = loadCertificates(ctx, 1); !s) return Fail(s.error());
  auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string()) {
    log.Warn("JWT token header is missing a string 'kid'.");
    return Fail(GeneralAuthError());
  }
  // The returned shared pointer keeps the key alive even if another thread replaces the whole set
  // during the signature check.
  auto [key, found] = Keys().Get(kid->get<std::string>());
  if (!found) {
    log.Warn("Failed to get corresponding kid for keyMap.");
    return Fail(GeneralAuthError());
  }
  auto sig = quarn::security::Base64Decode(std::string_view(jwt).substr(d2 + 1), true);
  if (!sig) return Fail(sig.error());
  // The signed text is the first two segments with the dot between them, exactly as received.
  // Encoding the parsed JSON again could give other bytes and break the signature.
  if (auto s = quarn::security::VerifySignature(key.get(), "RS256", jwt.substr(0, d2), *sig); !s) return Fail(s.error());
  // Read once, so that expiry and not-before are judged against the same moment.
  const int64_t now = Now();
  auto exp = claims->find("exp");
  if (exp == claims->end()) return Fail("token is missing required claim: exp claim is required");
  auto e = Seconds(*exp);
  if (!e) return Fail("token has invalid claims: exp is invalid");
  // The expiry second itself is already too late: with now and exp both 1800000000 the token is
  // refused. The not-before test below is the mirror image, where an equal value is accepted.
  if (!(static_cast<double>(now) < *e)) return Fail("token has invalid claims: token is expired");
  if (auto nbf = claims->find("nbf"); nbf != claims->end()) {
    auto n = Seconds(*nbf);
    if (!n) return Fail("token has invalid claims: nbf is invalid");
    if (static_cast<double>(now) < *n) return Fail("token has invalid claims: token is not valid yet");
  }
  return std::move(*claims);
}

}  // namespace

Error GeneralAuthError() { return kGeneral.UnauthenticatedErr(); }

UserIdentityPtr GetIdentity(const Context& ctx, const quarn::core::ExecutionContext& ec) {
  auto sc = ec.GetSecurityContext();
  if (!sc) {
    logger::WithCtxOpID(ctx).Error("Received empty security context.");
    return nullptr;
  }
  const std::any* v = sc->Property(quarn::core::kAuthnIdentityKey);
  // The pointer form of any_cast gives null instead of throwing when another type was stored. The
  // stored type has to be exactly UserIdentityPtr, and a null pointer of that type counts as no
  // identity too.
  if (v) {
    if (const auto* id = std::any_cast<UserIdentityPtr>(v); id && *id) return *id;
  }
  logger::WithCtxOpID(ctx).Error("Unexpected object stored as identity.");
  return nullptr;
}

std::pair<PublicKey, bool> KeyStore::Get(const std::string& kid) const {
  std::shared_lock l(mu_);
  auto it = keys_.find(kid);
  // An unknown key ID is a normal outcome, told by the flag and not by an error, since the set may
  // have changed since the token was issued.
  if (it == keys_.end()) return {nullptr, false};
  return {it->second, true};
}

void KeyStore::Set(const std::string& kid, PublicKey key) {
  std::unique_lock l(mu_);
  keys_[kid] = std::move(key);
}

// Swaps the map under the exclusive lock, so a reader sees either the old set or the new one,
// never a mixture.
void KeyStore::Replace(std::map<std::string, PublicKey> keys) {
  std::unique_lock l(mu_);
  keys_ = std::move(keys);
}

size_t KeyStore::Len() const {
  std::shared_lock l(mu_);
  return keys_.size();
}

KeyStore& Keys() {
  static KeyStore k;
  return k;
}

// The order matters: the key-set address contains the domain that the SSO library supplies, so
// ssolib is initialized before the first load. Five attempts are allowed here because no keys are
// cached yet to fall back on.
Status Initialize(const Context& ctx) {
  if (auto s = ssolib::Initialize(ctx); !s) return s;
  if (auto s = loadCertificates(ctx, 5); !s) return s;
  // Registered only after a successful first load. A refresh that krrestlib asks for makes a
  // single attempt and then falls back on the held keys.
  krrestlib::SetSigningCertsRefresh([](const Context& c) { return loadCertificates(c, 1); });
  return Ok();
}

// Succeeds in two ways: a new set was fetched and installed, or the fetch failed and keys from an
// earlier load remain in use. Success therefore does not prove that the keys are fresh.
Status loadCertificates(const Context& ctx, int attempts) {
  auto log = logger::WithCtxOpID(ctx);
  // Starts as a failure, so an attempts value of 0 takes the same path as a fetch that failed.
  Result<std::map<std::string, std::string>> certs = Fail("no attempt");
  for (int i = 0; i < attempts; ++i) {
    // Pauses only between attempts, so 5 attempts wait at most 4 times. When Sleep returns true
    // the loop ends early with the last error still in certs.
    if (i > 0) {
      auto h = Hooks().retryInterval;
      auto pause = h ? h() : std::chrono::duration_cast<std::chrono::seconds>(
                                 serviceconfig::GetTimeout(ctx, "retry-interval-sts-certificate", std::chrono::seconds(2)));
      if (ctx.Sleep(pause)) break;
    }
    certs = getCertificatesforJWT(ctx);
    if (certs) break;
    log.Errorf("Failed to get certificates from OIDC configuration. Err: {}. Retrying.",
               logger::TruncatedError(certs.error().Text()));
  }
  if (!certs) {
    if (Keys().Len() > 0) {
      log.Warnf("Unable to update jwt certs after {} retries, using the last cached cert until certs can be fetched again",
                attempts);
      return Ok();
    }
    log.Errorf("Unable to get jwt certs after {} retries and there are no cached certs present", attempts);
    return Fail(InternalServerError());
  }
  // The fetched set is the whole truth: keys no longer published stop
  // counting, and a key that does not parse is left out alone.
  std::map<std::string, PublicKey> keys;
  std::vector<std::string> ders;
  for (const auto& [kid, pem] : *certs) {
    auto key = KeyFromPEM(pem);
    if (!key) {
      log.Errorf("Failed to parse public key from pem: {}", logger::TruncatedError(key.error().Text()));
      continue;
    }
    // Stored before the DER step, so a certificate that fails there can still verify JWTs.
    keys[kid] = *key;
    auto der = CertDER(pem);
    if (!der) {
      log.Errorf("Failed to parse X.509 STS signing certificate for kid \"{}\": {}",
                 logger::Truncated(kid), logger::TruncatedError(der.error().Text()));
      continue;
    }
    ders.push_back(std::move(*der));
  }
  // Happens before the emptiness test below. An answer with no usable certificate thus clears the
  // store and fails the load, whereas a failed fetch returned earlier and left the old keys in
  // place.
  Keys().Replace(std::move(keys));
  if (ders.empty()) {
    log.Error("No valid X.509 STS signing certificates could be extracted from JWKS response; SAML HOK authentication "
              "will fail for all requests");
    return Fail(InternalServerError());
  }
  // Reached only with at least one certificate, so an empty list never replaces what krrestlib
  // holds.
  krrestlib::RegisterTrustedSTSSigningCerts(std::move(ders));
  return Ok();
}

Result<std::map<std::string, std::string>> getCertificatesforJWT(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto url = LocalURL(ctx, "/openidconnect/jwks/" + SsoDomain());
  if (!url) {
    log.Errorf("Failed to create new request to get the certificate: {}", logger::TruncatedError(url.error().Text()));
    return Fail(GeneralAuthError());
  }
  auto answer = HttpGet(ctx, *url, kMaxKeySetBytes, std::chrono::seconds(30));
  if (!answer) return Fail(answer.error());
  if (answer->readError) return Fail(*answer->readError);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid key set: ") + e.what());
  }
  std::map<std::string, std::string> out;
  if (!doc.is_object()) return Fail("json: cannot unmarshal the key set: not an object");
  auto keys = doc.find("keys");
  // A missing or null list is a valid answer with no keys, not a fetch error, so loadCertificates
  // goes on to clear its store.
  if (keys == doc.end() || keys->is_null()) return out;
  if (!keys->is_array()) return Fail("json: cannot unmarshal \"keys\": not a list");
  if (keys->size() > kMaxKeys) return Fail("the key set holds too many keys");
  for (const auto& k : *keys) {
    if (!k.is_object()) return Fail("json: cannot unmarshal a key: not an object");
    auto x5c = k.find("x5c");
    if (x5c != k.end() && !x5c->is_null() && !x5c->is_array()) return Fail("json: cannot unmarshal \"x5c\"");
    // One entry without a certificate fails the whole fetch, and the keys held before stay in use.
    // This is stricter than a certificate that does not parse, which loadCertificates skips alone.
    if (x5c == k.end() || x5c->is_null() || x5c->empty()) {
      log.Error("Got empty certificate from jwks.");
      return Fail(GeneralAuthError());
    }
    if (!(*x5c)[0].is_string()) return Fail("json: cannot unmarshal \"x5c\": not a text");
    std::string kid;
    if (auto it = k.find("kid"); it != k.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("json: cannot unmarshal \"kid\": not a text");
      kid = it->get<std::string>();
    }
    // The list holds bare Base64, and the added BEGIN and END lines make it the PEM text that
    // KeyFromPEM and CertDER read. Only the first certificate is used, and when two entries share
    // an ID the later one wins.
    out[kid] = "-----BEGIN CERTIFICATE-----\n" + (*x5c)[0].get<std::string>() + "\n-----END CERTIFICATE-----";
  }
  return out;
}

// Success covers signature and times only, so the caller still has to run validateTokenAudience
// and validateTokenIssuer on the result.
Result<Claims> getClaims(const Context& ctx, const std::string& jwt) {
  auto c = ParseAndVerify(ctx, jwt);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("failed to parse the JWT token: {}", logger::TruncatedError(c.error().Text()));
    // The exact cause goes to the log alone; the caller gets the same general error for each
    // failure.
    return Fail(GeneralAuthError());
  }
  return c;
}

Status validateTokenAudience(const Context& ctx, const Claims& claims, const std::string& audience) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<std::string> list;
  auto aud = claims.find("aud");
  if (aud != claims.end() && !aud->is_null()) {
    if (aud->is_string()) {
      list.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        // A single entry that is not text rejects the whole claim, even when the wanted audience
        // stands before it in the list.
        if (!a.is_string()) {
          log.Errorf("Failed to get audience from JWT: {}", "token has invalid claims: aud is invalid");
          return Fail("token has invalid claims: aud is invalid");
        }
        list.push_back(a.get<std::string>());
      }
    } else {
      log.Errorf("Failed to get audience from JWT: {}", "token has invalid claims: aud is invalid");
      return Fail("token has invalid claims: aud is invalid");
    }
  }
  // One exact, case-sensitive match is enough. A missing or null claim leaves the list empty and
  // so fails here.
  if (std::find(list.begin(), list.end(), audience) != list.end()) return Ok();
  std::string shown = "[";
  for (size_t i = 0; i < list.size(); ++i) shown += (i ? " " : "") + list[i];
  // The closing bracket is in the format string, so it is printed even when the list was cut
  // short.
  log.Errorf("Audience of JWT Token is invalid: {}]", logger::Truncated(shown));
  return Fail("audience of JWT Token is invalid");
}

Result<std::string> getTokenIssuer(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto& cache = Issuer();
  {
    // Held for the lookup only, not during the fetch, so a slow server does not block other
    // callers. Several callers that find the cache stale may each fetch, and the last to finish
    // sets the value.
    std::lock_guard l(cache.mu);
    if (cache.valid && std::chrono::steady_clock::now() - cache.at < kIssuerCacheTime) return cache.issuer;
  }
  log.Info("Fetching token issuer");
  auto q = Hooks().domainName;
  auto domain = q ? q(ctx) : util::ktaf::GetDomainName(ctx);
  if (!domain) {
    log.Errorf("Error while getting domain name: {}", logger::TruncatedError(domain.error().Text()));
    return Fail(domain.error());
  }
  std::string lower = *domain;
  // Takes unsigned char because tolower is undefined for negative values. "Corp.Local" becomes
  // "corp.local" in the address.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto url = LocalURL(ctx, "/openidconnect/" + lower + "/.well-known/openid-configuration");
  if (!url) {
    log.Errorf("Error while invoking metadata endpoint: {}", logger::TruncatedError(url.error().Text()));
    return Fail(url.error());
  }
  log.Info("Invoking metadata API");
  auto answer = HttpGet(ctx, *url, kMaxDiscoveryBytes, std::chrono::seconds(30));
  if (!answer) {
    log.Errorf("Error while invoking metadata endpoint: {}", logger::TruncatedError(answer.error().Text()));
    return Fail(answer.error());
  }
  if (answer->status != 200) {
    log.Error("Error response received from metadata endpoint");
    return Fail("non 200 response code");
  }
  log.Info("Successfully received response from metadata API");
  if (answer->readError) {
    log.Errorf("Error while reading response body: {}", logger::TruncatedError(answer->readError->Text()));
    return Fail(*answer->readError);
  }
  std::string issuer;
  try {
    auto doc = nlohmann::json::parse(answer->body);
    if (!doc.is_object()) return Fail("json: cannot unmarshal the metadata: not an object");
    if (auto it = doc.find("issuer"); it != doc.end() && !it->is_null()) {
      // Thrown so that a wrong type joins the parse errors in the handler below, which logs them
      // and returns the text.
      if (!it->is_string()) throw std::runtime_error("json: cannot unmarshal \"issuer\": not a text");
      issuer = it->get<std::string>();
    }
  } catch (const std::exception& e) {
    log.Errorf("Error while unmarshalling response body: {}", logger::TruncatedError(e.what()));
    return Fail(std::string(e.what()));
  }
  // Failures returned before this point are not cached, so the next call tries again. The time is
  // taken after the fetch, so a slow answer is still reused for the full period.
  std::lock_guard l(cache.mu);
  cache.issuer = issuer;
  cache.at = std::chrono::steady_clock::now();
  cache.valid = true;
  return issuer;
}

Status validateTokenIssuer(const Context& ctx, const Claims& claims) {
  auto log = logger::WithCtxOpID(ctx);
  auto expected = getTokenIssuer(ctx);
  if (!expected) {
    log.Errorf("Error while getting token issuer: {}", logger::TruncatedError(expected.error().Text()));
    return Fail(expected.error());
  }
  log.Infof("Verifying issuer {}", logger::Truncated(*expected));
  std::string iss;
  if (auto it = claims.find("iss"); it != claims.end() && !it->is_null()) {
    if (!it->is_string()) {
      log.Error("Failed to get issuer from JWT: token has invalid claims: iss is invalid");
      return Fail(GeneralAuthError());
    }
    iss = it->get<std::string>();
  }
  // Compared byte for byte, without folding case or trimming: an issuer with an extra trailing
  // slash is a different issuer.
  if (iss == *expected) {
    log.Info("Issuer of JWT Token is valid.");
    return Ok();
  }
  log.Infof("Issuer of JWT Token is invalid: {}", logger::Truncated(iss));
  return Fail(GeneralAuthError());
}

Result<UserIdentityPtr> getIdentityFromClaims(const Context& ctx, const Claims& claims) {
  auto log = logger::WithCtxOpID(ctx);
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty()) {
    log.Error("Subject (sub) claim not found in JWT token payload.");
    return Fail(GeneralAuthError());
  }
  auto groups = claims.find("group_names");
  // The claim has to be present, but an empty list is accepted and gives a user without groups.
  if (groups == claims.end() || !groups->is_array()) {
    log.Error("group_names claim is not found in JWT token payload.");
    return Fail(GeneralAuthError());
  }
  std::vector<std::string> names;
  for (const auto& g : *groups) {
    if (!g.is_string()) {
      log.Error("group_name in group_names claim is not with string type.");
      return Fail(GeneralAuthError());
    }
    names.push_back(g.get<std::string>());
  }
  const std::string s = sub->get<std::string>();
  // Splits at the first @, so "alice@corp@local" gives user "alice" and domain "corp@local".
  auto at = s.find('@');
  if (at == std::string::npos) {
    log.Errorf("Subject (sub) claim is not in UPN format: {}", logger::Truncated(s));
    return Fail(GeneralAuthError());
  }
  return quarn::security::NewUserIdentity(s.substr(0, at), s.substr(at + 1), std::move(names));
}

void SetIdentityHooksForTest(IdentityHooks h) {
  std::lock_guard l(hooksMu);
  hooks = std::move(h);
}

void ResetIdentityForTest() {
  SetIdentityHooksForTest({});
  Keys().Replace({});
  std::lock_guard l(Issuer().mu);
  // Clearing the flag is enough, because getTokenIssuer does not look at the stored issuer without
  // it.
  Issuer().valid = false;
}

}  // namespace zelc::quarnapi::auth

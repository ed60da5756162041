/*
 * Authenticates callers by signed JWT and supplies the public keys for that from an OpenID Connect
 * provider. The handler splits and decodes the token, checks its signature against the issuer's
 * keys, and only then checks the claims and builds an identity from the subject. If no key
 * matches, it asks the key cache for one refresh and tries once more. The cache discovers its
 * issuer and key set on first use and runs every fetch on a background thread, where concurrent
 * callers share one flight. lock_ guards the flight and the refresh bookkeeping, while keys_ is
 * replaced as a whole, so readers see either the old set or the new one.
 */
#include "quarnrt/security/jwt.h"

#include <curl/curl.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cmath>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnrt/core/execution_context.h"
#include "quarnrt/security/base64.h"
#include "quarnrt/log/logger.h"

namespace quarn::security {

namespace {

using nlohmann::json;
using zelc::Fail;

// Integers and floats alike are reported as float64, and JSON null falls through to the default
// name.
std::string KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "float64";
    case json::value_t::array: return "[]interface {}";
    case json::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}

// Gives the value as it appears in error messages: text without quotes, lists separated by spaces,
// so ["a",1] becomes "[a 1]". It recurses on nested lists, so callers bound the depth with
// JsonDepth first.
std::string Printed(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole numbers lose their fraction and exponent (1.7e9 prints as 1700000000); the bound also
    // keeps the cast within int64_t.
    if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Printed(v[i]);
    return out + "]";
  }
  return v.dump();
}

zelc::Error Missing(const char* claim) { return zelc::Error(std::string("Missing claim in JWT - '") + claim + "'"); }

zelc::Error Invalid(const char* claim, const json& v, const char* want) {
  return zelc::Error(std::string("Invalid JWT '") + claim + "' claim with value '" + Printed(v) + "' of type '" +
                     KindName(v) + "'. Expected claim of type " + want);
}

zelc::Result<std::string> TextClaim(const json& c, const char* name) {
  auto it = c.find(name);
  if (it == c.end()) return Fail(Missing(name));
  if (!it->is_string()) return Fail(Invalid(name, *it, "string"));
  return it->get<std::string>();
}

// Numbers that are no 64-bit count of seconds are refused, not cast.
zelc::Result<int64_t> NumberClaim(const json& c, const char* name) {
  auto it = c.find(name);
  if (it == c.end()) return Fail(Missing(name));
  if (!it->is_number()) return Fail(Invalid(name, *it, "int64"));
  if (it->is_number_float()) {
    // Fractions of a second are dropped toward zero, so 1700000000.9 counts as 1700000000.
    double d = std::trunc(it->get<double>());
    // 2^63 is exact as a double; every double below it converts safely.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return Fail(Invalid(name, *it, "int64"));
    }
    return static_cast<int64_t>(d);
  }
  // The parser stores non-negative integers as unsigned, and get would wrap one above INT64_MAX to
  // a negative time: 2^63 would turn into -2^63.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(Invalid(name, *it, "int64"));
  }
  return it->get<int64_t>();
}

// a + b, or the out-of-range error naming the claim.
zelc::Result<int64_t> Plus(const char* name, int64_t a, int64_t b) {
  int64_t sum = 0;
  // Signed overflow is undefined in C++, so the builtin reports it instead. An exp of INT64_MAX
  // with a skew of 60 ends here as an error.
  if (__builtin_add_overflow(a, b, &sum)) {
    return Fail(std::string("Invalid JWT '") + name + "' claim with value '" + std::to_string(a) + "': out of range");
  }
  return sum;
}

// The deepest nesting of arrays and objects in a JSON text, counted without
// parsing so that a deep document is refused before anything recurses on it.
size_t JsonDepth(std::string_view text) {
  // The document {"a":[1]} has a depth of 2: the object, then the array inside it.
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char ch : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') inString = false;
      continue;
    }
    // The check for depth > 0 keeps a stray closing bracket from wrapping the unsigned counter to
    // a huge value.
    if (ch == '"') inString = true;
    else if (ch == '[' || ch == '{') deepest = std::max(deepest, ++depth);
    else if ((ch == ']' || ch == '}') && depth > 0) --depth;
  }
  return deepest;
}

// One element that is not a string refuses the whole list, and the error shows both the full claim
// and that element. An empty array is accepted and gives an empty list.
zelc::Result<std::vector<std::string>> ListClaim(const char* name, const json& v) {
  if (!v.is_array()) return Fail(Invalid(name, v, "[]string"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) {
      return Fail(Invalid(name, v, "[]string").Text() + ". Assertion failed - '" + Printed(e) + "' is not a string");
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Looks at the last three characters alone and says nothing about the algorithm family;
// VerifySignature checks the prefix itself.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;
}

// Compares whole names, so "none" and the HMAC names such as "HS256" are refused even though
// DigestFor would find a digest for the latter.
bool SupportedAlgorithm(std::string_view alg) {
  for (std::string_view a : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"}) {
    if (alg == a) return true;
  }
  return false;
}

// Verifies with the algorithm the header names, but only when it is an
// asymmetric one that fits the key.
bool VerifySignature(std::string_view alg, const std::string& input, const std::string& sig, EVP_PKEY* key) {
  const EVP_MD* md = DigestFor(alg);
  if (!md) return false;
  bool rsa = alg.starts_with("RS") || alg.starts_with("PS");
  bool ec = alg.starts_with("ES");
  int type = EVP_PKEY_get_base_id(key);
  // The algorithm name comes from the token, the key from the provider. Tying the two together
  // here means an RSA key is never used for an ES token or the reverse.
  if ((rsa && type != EVP_PKEY_RSA) || (ec && type != EVP_PKEY_EC) || (!rsa && !ec)) return false;
  // RSA signatures go to OpenSSL as they are; for ECDSA the content is replaced below.
  std::string der = sig;
  if (ec) {
    int bits = EVP_PKEY_get_bits(key);
    // A JWT carries an ECDSA signature as r and s side by side, each padded to the byte length of
    // the curve. For ES256 that is 32 + 32 = 64 bytes; for ES512 it is (521 + 7) / 8 = 66, so 132
    // bytes. OpenSSL expects a DER structure instead, so the halves are re-encoded.
    size_t half = static_cast<size_t>((bits + 7) / 8);
    // Each ES algorithm belongs to one curve size; ES512 goes with 521 bits, not 512.
    if ((alg == "ES256" && bits != 256) || (alg == "ES384" && bits != 384) || (alg == "ES512" && bits != 521)) {
      return false;
    }
    if (sig.size() != 2 * half) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + half, static_cast<int>(half), nullptr);
    // On success es owns r and s, so freeing es frees them too and they must not be freed
    // separately.
    ECDSA_SIG_set0(es, r, s);
    unsigned char* buf = nullptr;
    // With a null buffer pointer OpenSSL allocates the output itself, which is why buf is copied
    // and then released with OPENSSL_free.
    int len = i2d_ECDSA_SIG(es, &buf);
    ECDSA_SIG_free(es);
    if (len <= 0) return false;
    der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
  }
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to mctx and goes away with it, so it has no free call of its own.
  bool ok = EVP_DigestVerifyInit(mctx, &pctx, md, nullptr, key) == 1;
  if (ok && alg.starts_with("PS")) {
    // RSA keys default to PKCS #1 v1.5 padding, so the PS algorithms must switch to PSS, with a
    // salt as long as the digest. This has to happen after the init call that creates pctx.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // OpenSSL answers 0 for a mismatch and may answer a negative value for other errors, so only
  // exactly 1 counts as verified.
  ok = ok && EVP_DigestVerify(mctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(mctx);
  return ok;
}

int64_t WallNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Discovery documents and key sets are small; a larger answer is refused.
constexpr size_t kMaxBody = 1 << 20;

// Collects one HTTP answer. The flag lets HttpGet name the size limit as the cause, since curl
// itself would only report a failed write.
struct Body {
  std::string text;
  bool tooLarge = false;
};

// Curl calls this for each piece of the answer. Returning fewer bytes than were offered makes it
// abort the transfer, so an oversized answer is dropped midway rather than read to its end.
size_t CurlWrite(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  if (b->text.size() + n > kMaxBody) {
    b->tooLarge = true;
    return 0;
  }
  b->text.append(p, size * n);
  return size * n;
}

// A nonzero result makes curl abort the transfer. user points to the stop token in HttpGet's
// frame, which outlives the transfer.
int CurlStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

namespace {

// Checks the claims in a fixed order and reports the first failure. now and skew are in seconds,
// and the skew widens the accepted window at both ends. With now = 1000 and skew = 60, an iat up
// to 1059, an nbf up to 1060 and an exp from 941 on are accepted.
zelc::Status ValidateClaimsObject(const json& c, int64_t now, int64_t skew, const std::vector<std::string>& audiences) {
  if (auto r = TextClaim(c, "iss"); !r) return Fail(r.error());
  if (auto r = TextClaim(c, "sub"); !r) return Fail(r.error());
  auto latest = Plus("iat", now, skew);
  if (!latest) return Fail(latest.error());
  auto iat = NumberClaim(c, "iat");
  if (!iat) return Fail(iat.error());
  if (!(*iat < *latest)) {
    return Fail("JWT issued in the future. 'iat' claim: " + std::to_string(*iat) + ". Current time: " + std::to_string(now));
  }
  auto exp = NumberClaim(c, "exp");
  if (!exp) return Fail(exp.error());
  auto expSkewed = Plus("exp", *exp, skew);
  if (!expSkewed) return Fail(expSkewed.error());
  if (!(now < *expSkewed)) {
    return Fail("Expired JWT. 'exp' claim: " + std::to_string(*exp) + ". Current time: " + std::to_string(now));
  }
  // nbf is optional, but when present it must be a number like the other times.
  if (c.contains("nbf")) {
    auto nbf = NumberClaim(c, "nbf");
    if (!nbf) return Fail(nbf.error());
    if (!(*nbf <= *latest)) {
      return Fail("JWT before use time. 'nbf' claim: " + std::to_string(*nbf) + ". Current time: " + std::to_string(now));
    }
  }
  auto aud = c.find("aud");
  if (aud == c.end()) return Fail(Missing("aud"));
  std::vector<std::string> auds;
  // A single audience may be given as plain text; it becomes a list of one so that the matching
  // below has a single form.
  if (aud->is_string()) {
    auds.push_back(aud->get<std::string>());
  } else if (aud->is_array()) {
    auto l = ListClaim("aud", *aud);
    if (!l) return Fail(l.error());
    auds = std::move(*l);
  } else {
    return Fail(Invalid("aud", *aud, "[]string or string"));
  }
  // One audience in common is enough. If either list is empty nothing matches, so a handler
  // without acceptable audiences refuses each token.
  bool found = false;
  for (const auto& a : auds) {
    for (const auto& want : audiences) found = found || a == want;
  }
  if (!found) {
    std::string list = "[";
    for (size_t i = 0; i < auds.size(); ++i) list += (i ? " " : "") + auds[i];
    return Fail("No acceptable audience in JWT with 'aud' claim: " + list + "]");
  }
  // The groups are not used here, but checking their type now means Authenticate can convert them
  // later without an exception.
  if (auto g = c.find("group_names"); g != c.end()) {
    if (auto l = ListClaim("group_names", *g); !l) return Fail(l.error());
  }
  return zelc::Ok();
}

}  // namespace

zelc::Status ValidateClaims(const std::string& claimsJSON, int64_t now, int64_t skew,
                            const std::vector<std::string>& audiences) {
  // Runs before the parse, since a parsed document is later walked recursively. A depth of exactly
  // kMaxClaimsDepth is still allowed.
  if (JsonDepth(claimsJSON) > kMaxClaimsDepth) return Fail("invalid JWT claims: nested too deeply");
  json c;
  try {
    c = json::parse(claimsJSON);
  } catch (const json::exception& e) {
    return Fail(std::string("invalid JWT claims: ") + e.what());
  }
  if (!c.is_object()) return Fail("invalid JWT claims: not an object");
  return ValidateClaimsObject(c, now, skew, audiences);
}

std::string JwtAuthenticationHandler::SupportedScheme() const { return core::kOAuthSchemeID; }

zelc::Result<UserIdentityPtr> JwtAuthenticationHandler::Authenticate(core::SecurityContext& sc) {
  return Authenticate(zelc::Context::Background(), sc);
}

zelc::Result<UserIdentityPtr> JwtAuthenticationHandler::Authenticate(const zelc::Context& ctx, core::SecurityContext& sc) {
  // A null identity without an error tells the caller that this context belongs to another
  // handler, which differs from refusing the credentials.
  if (sc.StringProperty(core::kSchemeID) != core::kOAuthSchemeID) return UserIdentityPtr();
  const std::any* tok = sc.Property(core::kAccessTokenKey);
  if (!tok) return Fail("Missing JWT");
  // The pointer form of any_cast gives null for another type instead of throwing, so a property
  // that is not a std::string becomes an ordinary error.
  const std::string* token = std::any_cast<std::string>(tok);
  if (!token) return Fail("Malformed JWT");
  // The size is limited before the token is decoded or copied, which bounds the work below.
  if (token->size() > kMaxTokenSize) return Fail("Malformed JWT");

  // A signed JWT has exactly two dots. For "aa.bb.cc", d1 = 2 and d2 = 5, which gives the segments
  // "aa", "bb" and "cc"; one dot or three are refused.
  size_t d1 = token->find('.');
  size_t d2 = d1 == std::string::npos ? std::string::npos : token->find('.', d1 + 1);
  if (d2 == std::string::npos || token->find('.', d2 + 1) != std::string::npos) {
    return Fail("token contains an invalid number of segments");
  }
  auto header = Base64Decode(std::string_view(*token).substr(0, d1), true);
  auto payload = Base64Decode(std::string_view(*token).substr(d1 + 1, d2 - d1 - 1), true);
  auto sig = Base64Decode(std::string_view(*token).substr(d2 + 1), true);
  if (!header || !payload || !sig) return Fail("illegal base64 data in JWT");
  if (JsonDepth(*header) > kMaxClaimsDepth || JsonDepth(*payload) > kMaxClaimsDepth) {
    return Fail("malformed JWT: nested too deeply");
  }
  std::string alg;
  json claims;
  try {
    json h = json::parse(*header);
    if (!h.is_object() || !h.contains("alg") || !h["alg"].is_string()) return Fail("JWT header names no algorithm");
    alg = h["alg"].get<std::string>();
    // An unsigned token, or one of an algorithm no key here verifies, is
    // refused before anything is fetched for it: anonymous callers must not
    // make the service ask the identity provider on every call.
    if (!SupportedAlgorithm(alg) || sig->empty()) return Fail("JWT is not signed with a supported algorithm");
    claims = json::parse(*payload);
    if (!claims.is_object()) return Fail("invalid JWT claims: not an object");
  } catch (const json::exception& e) {
    return Fail(std::string("malformed JWT: ") + e.what());
  }
  // The clock is read once, before any key fetch, so a slow fetch does not change the time the
  // claims are judged by.
  int64_t t = now ? now() : WallNow();
  auto validate = [&]() -> zelc::Status {
    if (auto v = ValidateClaimsObject(claims, t, maxClockSkew, acceptableAudiences); !v) {
      log::Debugf("Claims validation failed - {}", log::TruncatedError(v.error().Text()));
      return Fail(v.error());
    }
    return zelc::Ok();
  };
  // The signature is checked before anything else looks at the claims, so
  // that an unsigned token cannot reach the claim checks; only the issuer is
  // needed to find the keys. A token without a textual issuer fails the
  // claim checks at once.
  auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string()) {
    // The issuer is the first claim validate looks at, so this call fails and supplies the precise
    // wording, missing or wrong type.
    auto v = validate();
    return Fail(v ? zelc::Error("Missing claim in JWT - 'iss'") : v.error());
  }
  const std::string issuer = iss->get<std::string>();
  // The signature covers the first two segments as they were sent, still encoded, with the dot
  // between them. Encoding the parsed JSON again could give other bytes and break the check.
  const std::string input = token->substr(0, d2);

  auto verify = [&]() -> zelc::Status {
    auto keys = keyProvider->Get(ctx, issuer);
    if (!keys) {
      log::Errorf("Failed to retrieve verification keys - {}", keys.error().Text());
      return Fail(keys.error());
    }
    // Each key of the issuer is tried in turn; the header's key id is not consulted, so the order
    // of the keys does not affect the outcome.
    for (const auto& k : *keys) {
      if (VerifySignature(alg, input, *sig, k.get())) {
        log::Debug("Signature successfully validated");
        return zelc::Ok();
      }
    }
    log::Debug("JWT signature validation failed - no matching key");
    return Fail("JWT signature validation failed");
  };
  zelc::Status s = verify();
  // A failure may only mean that the provider has changed its keys since the last fetch. A cache
  // therefore gets one refresh and the token one more try, while other kinds of provider get none.
  // Once the request's context is done, the first failure stands.
  if (!s && !ctx.Done()) {
    if (auto* cache = dynamic_cast<VerificationKeyCache*>(keyProvider.get())) {
      // Success does not promise new keys: within the minimum interval the cache answers at once,
      // and the second verify runs against the same set.
      if (auto r = cache->Refresh(ctx, issuer); !r) {
        log::Debugf("Error during refresh of key cache - {}", r.error().Text());
        return Fail("Failed to refresh key cache - " + r.error().Text());
      }
      s = verify();
    }
  }
  if (!s) {
    log::Debugf("Authentication failed - {}", log::TruncatedError(s.error().Text()));
    return Fail(s.error());
  }
  if (auto v = validate(); !v) return Fail(v.error());
  // validate has just confirmed that sub is a string, so this get cannot throw; keep it after that
  // check.
  std::string sub = claims["sub"].get<std::string>();
  size_t at = sub.find('@');
  std::string user = at == std::string::npos ? sub : sub.substr(0, at);
  std::string domain = at == std::string::npos ? "" : sub.substr(at + 1);
  // Stays nullopt when the token has no group_names, so a caller can tell that apart from an empty
  // list of groups.
  std::optional<std::vector<std::string>> groups;
  if (auto g = claims.find("group_names"); g != claims.end() && g->is_array()) {
    groups = g->get<std::vector<std::string>>();
  }
  log::Debugf("Authenticated user with username: {} and domain: {}", log::Bounded{user}, log::Bounded{domain});
  return NewUserIdentity(user, domain, groups);
}

// Options run in the order given, after the key provider is set, and the first one to fail
// discards the half-built handler.
zelc::Result<std::shared_ptr<JwtAuthenticationHandler>> NewJwtAuthenticationHandler(
    std::shared_ptr<VerificationKeyProvider> keyProvider, const std::vector<HandlerOption>& options) {
  if (!keyProvider) return Fail("key provider must not be nil");
  auto h = std::make_shared<JwtAuthenticationHandler>();
  h->keyProvider = std::move(keyProvider);
  for (const auto& o : options) {
    if (auto s = o(*h); !s) return Fail(s.error());
  }
  return h;
}

// Turns a JSON Web Key Set into public keys, taking each from its certificate in x5c rather than
// from the raw key parameters. A document without a keys member gives an empty list, but one bad
// entry fails the whole set.
zelc::Result<std::vector<PublicKey>> ParseJwks(std::string_view bytes) {
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return Fail(std::string("unable to parse JWKS - ") + e.what());
  }
  // Member names match regardless of case, and the first match wins. Anything but an object has no
  // members, so a key entry of the wrong type is reported as lacking a certificate.
  auto findCI = [](const json& o, const char* name) -> const json* {
    if (!o.is_object()) return nullptr;
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (strcasecmp(it.key().c_str(), name) == 0) return &it.value();
    }
    return nullptr;
  };
  std::vector<PublicKey> out;
  const json* keys = findCI(doc, "keys");
  if (!keys) return out;
  if (!keys->is_array()) return Fail("unable to parse JWKS - keys is not a list");
  for (const auto& k : *keys) {
    const json* x5c = findCI(k, "x5c");
    if (!x5c || !x5c->is_array() || x5c->empty()) return Fail("unable to parse JWKS - missing certificate");
    if (!(*x5c)[0].is_string()) return Fail("unable to parse JWKS - certificate is not a text");
    // x5c is a certificate chain whose first entry holds the key itself; the rest is ignored. Its
    // entries use the standard base64 alphabet, unlike the segments of a token.
    auto der = Base64Decode((*x5c)[0].get<std::string>(), false);
    if (!der) return Fail(der.error());
    // d2i_X509 moves the pointer it is given past what it read, so it works on a separate
    // variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (!cert) return Fail("x509: malformed certificate");
    // The key comes with its own reference, so the certificate can be freed at once, before the
    // null check, without leaking on either path.
    EVP_PKEY* pk = X509_get_pubkey(cert);
    X509_free(cert);
    if (!pk) return Fail("x509: certificate holds no public key");
    out.emplace_back(pk, EVP_PKEY_free);
  }
  return out;
}

// The fetch thread works on this object, so it must end before the members go. The stop request
// makes CurlStop abort a running transfer, so the join need not wait out the fetch timeout.
OidcJwksVerificationKeyCache::~OidcJwksVerificationKeyCache() {
  stop_.request_stop();
  if (fetcher_.joinable()) fetcher_.join();
}

zelc::Result<std::string> OidcJwksVerificationKeyCache::HttpGet(const std::string& url) {
  // Only the path and query of the given address are used; the cache's own
  // scheme and host are put in front.
  std::string path = url;
  if (size_t s = url.find("://"); s != std::string::npos) {
    size_t slash = url.find('/', s + 3);
    path = slash == std::string::npos ? "/" : url.substr(slash);
  }
  std::string full = std::string(useHttps ? "https" : "http") + "://" + host + path;
  CURL* c = curl_easy_init();
  if (!c) return Fail("HTTP client unavailable");
  Body body;
  curl_easy_setopt(c, CURLOPT_URL, full.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Without this, curl may use signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(fetchTimeout.count()));
  // An empty proxy string also turns off the proxies that curl would take from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The cache going away ends a fetch under way.
  std::stop_token stop = stop_.get_token();
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, CurlStop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  // Curl calls the progress function only when this is off, so without this line CurlStop would
  // never run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Checked before rc, because CurlWrite's refusal also sets rc and the message there would hide
  // the real cause.
  if (body.tooLarge) return Fail("HTTP GET to " + url + " failed: answer larger than " + std::to_string(kMaxBody) + " bytes");
  if (rc != CURLE_OK) return Fail(std::string("Get \"") + full + "\": " + curl_easy_strerror(rc));
  // Curl does not follow redirects unless told to, so a 3xx answer counts as a failure here too.
  if (status != 200) return Fail("HTTP GET to " + url + " failed with " + std::to_string(status) + " - " + body.text);
  return std::move(body.text);
}

// Runs on the fetch thread and takes lock_ only for the timestamp, not during the request, so
// callers are not blocked by the network. The time is noted even when the request fails, so
// failures count toward the minimum interval as well.
zelc::Result<std::vector<PublicKey>> OidcJwksVerificationKeyCache::FetchKeys(const std::string& jwksUri) {
  ++fetches;
  auto body = HttpGet(jwksUri);
  {
    std::lock_guard l(lock_);
    lastRefreshTime_ = std::chrono::steady_clock::now();
  }
  if (!body) return Fail(body.error());
  return ParseJwks(*body);
}

// Starts work on the fetch thread, or joins the flight already under way, and waits for its
// result. The caller must hold lock_ through l. When a flight exists, work is ignored, which is
// why Refresh may pass nullptr. A caller whose context ends stops waiting, but the flight goes on
// for the others.
zelc::Status OidcJwksVerificationKeyCache::Fly(const zelc::Context& ctx, std::unique_lock<std::mutex>& l,
                                               std::function<zelc::Status()> work) {
  if (!flight_) {
    auto f = std::make_shared<Flight>();
    flight_ = f;
    // The previous fetch thread has landed its flight; it only has to return.
    if (fetcher_.joinable()) fetcher_.join();
    fetcher_ = std::jthread([this, f, work = std::move(work)] {
      // Runs without lock_ held, because the work takes that lock itself.
      zelc::Status r = work();
      std::lock_guard g(lock_);
      // The result, the done flag and the cleared flight_ change under one lock, so a new caller
      // sees either a running flight or none, and a waiter cannot miss the wake-up.
      f->result = std::move(r);
      f->done = true;
      flight_.reset();
      landed_.notify_all();
    });
  } else {
    ++waiters;
  }
  // This copy keeps the result alive after the fetch thread has reset flight_, even if another
  // flight starts before this waiter wakes.
  std::shared_ptr<Flight> f = flight_;
  if (!ctx.Wait(landed_, l, [&] { return f->done; })) return Fail(*ctx.Err());
  return f->result;
}

// On the fetch thread.
zelc::Status OidcJwksVerificationKeyCache::Discover() {
  auto fail = [](const zelc::Error& e) {
    return Fail(zelc::Error::WithCause("failed to instantiate OidcJwksVerificationKeyCache - " + e.Text(), e));
  };
  auto doc = HttpGet(oidcPath);
  if (!doc) return fail(doc.error());
  std::string jwksUri, issuer;
  try {
    json d = json::parse(*doc);
    if (!d.is_object()) return fail(zelc::Error("discovery document is not an object"));
    // A missing member gives the default, while one of the wrong type throws and is caught below.
    jwksUri = d.value("jwks_uri", "");
    issuer = d.value("issuer", "");
  } catch (const std::exception& e) {
    return fail(zelc::Error(e.what()));
  }
  auto keys = FetchKeys(jwksUri);
  if (!keys) return fail(keys.error());
  std::lock_guard l(lock_);
  jwksUri_ = std::move(jwksUri);
  issuer_ = std::move(issuer);
  // The keys are stored last: Init takes their presence as the sign that issuer_ and jwksUri_ are
  // already set, and Get then reads issuer_ without the lock.
  keys_.Store(std::make_shared<const std::vector<PublicKey>>(std::move(*keys)));
  return zelc::Ok();
}

// Makes sure discovery has succeeded once; after that it returns without taking the lock.
zelc::Status OidcJwksVerificationKeyCache::Init(const zelc::Context& ctx) {
  if (keys_.Load()) return zelc::Ok();
  std::unique_lock l(lock_);
  // Another caller may have finished the discovery while this one waited for the lock.
  if (keys_.Load()) return zelc::Ok();
  // A refresh cannot run before the keys exist, so a flight here is a
  // discovery; a failed one is shared by its waiters and given back to the
  // callers after them for discoveryFailureMemory without a new fetch.
  if (discoveryErr_ && std::chrono::steady_clock::now() - discoveryFailedAt_ < discoveryFailureMemory) {
    return Fail(*discoveryErr_);
  }
  // The error is recorded before Fly clears the flight, so a caller arriving between the two does
  // not start another discovery.
  return Fly(ctx, l, [this] {
    zelc::Status s = Discover();
    std::lock_guard g(lock_);
    if (s) {
      discoveryErr_.reset();
    } else {
      discoveryErr_ = s.error();
      discoveryFailedAt_ = std::chrono::steady_clock::now();
    }
    return s;
  });
}

// Returns a copy of the current list, so a refresh that replaces keys_ does not disturb a caller
// still going through its keys.
zelc::Result<std::vector<PublicKey>> OidcJwksVerificationKeyCache::Get(const zelc::Context& ctx, const std::string& issuer) {
  if (auto s = Init(ctx); !s) return Fail(s.error());
  if (issuer != issuer_) return Fail("unknown issuer - " + issuer);
  return *keys_.Load();
}

zelc::Status OidcJwksVerificationKeyCache::Refresh(const zelc::Context& ctx, const std::string& issuer) {
  // Taken before Init, so that if Init itself performs the discovery the comparison below sees a
  // new set and does not fetch it a second time.
  auto snapshot = keys_.Load();
  if (auto s = Init(ctx); !s) return s;
  if (issuer != issuer_) return Fail("unknown issuer - " + issuer);
  // Read before taking the lock; a different value afterwards means another refresh started while
  // this caller waited.
  int gen = generationCounter_.load();
  std::unique_lock l(lock_);
  // A refresh under way is shared rather than followed by another.
  if (flight_) return Fly(ctx, l, nullptr);
  if (generationCounter_.load() != gen || keys_.Load() != snapshot) return zelc::Ok();  // someone else refreshed
  // Within the minimum interval no fetch happens and nobody waits: bad
  // tokens cannot make the cache fetch on every call.
  if (lastRefreshTime_ != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - lastRefreshTime_ < minTimeBetweenRefreshCalls) {
    return zelc::Ok();
  }
  // Keeps the counter between 1 and 1000000, so it cannot overflow: after 1000000 comes 1.
  generationCounter_.store(generationCounter_.load() % 1000000 + 1);
  // Copied under the lock, so the fetch thread works with its own text instead of reading the
  // member unlocked.
  std::string uri = jwksUri_;
  return Fly(ctx, l, [this, uri] {
    auto keys = FetchKeys(uri);
    if (!keys) return zelc::Status(Fail(keys.error()));
    // Reached only after a successful fetch and parse; a failed refresh leaves the old keys in
    // use.
    keys_.Store(std::make_shared<const std::vector<PublicKey>>(std::move(*keys)));
    return zelc::Ok();
  });
}

// Applies the options without touching the network; discovery waits for the first Init, Get or
// Refresh.
zelc::Result<std::shared_ptr<OidcJwksVerificationKeyCache>> NewOidcJwksVerificationKeyCache(
    const std::vector<CacheOption>& options) {
  auto c = std::make_shared<OidcJwksVerificationKeyCache>();
  for (const auto& o : options) {
    if (auto s = o(*c); !s) return Fail(s.error());
  }
  return c;
}

}  // namespace quarn::security

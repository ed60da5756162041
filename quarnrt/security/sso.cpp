#include "quarnrt/security/sso.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "quarnrt/core/execution_context.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/security/base64.h"

namespace quarn::security {

namespace {

using nlohmann::json;
using zelc::Fail;

// How long a signed request stays valid after it was made.
constexpr std::chrono::seconds kRequestLifetime{1200};

zelc::Error Msg(const char* id) { return l10n::NewRuntimeErrorNoParam(id).ToError(); }

const EVP_MD* Hash(const std::string& alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return e ? buf : "unknown error";
}

void WriteString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

zelc::Status WriteNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return Fail("json: unsupported value: " + std::to_string(d));
  if (d == std::floor(d)) {
    if (d == 0) {
      out += '0';
      return zelc::Ok();
    }
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    out += buf;
    return zelc::Ok();
  }
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string t(buf, p);  // "1.25e+02", "5e-01"
  size_t e = t.find('e');
  std::string mant = t.substr(0, e);
  int exp = std::stoi(t.substr(e + 1));
  if (mant.find('.') == std::string::npos) mant += ".0";
  out += mant + "E" + std::to_string(exp);
  return zelc::Ok();
}

zelc::Status Write(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return zelc::Ok();
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return zelc::Ok();
    case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return zelc::Ok();
    case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return zelc::Ok();
    case json::value_t::number_float: return WriteNumber(out, v.get<double>());
    case json::value_t::string: WriteString(out, v.get_ref<const std::string&>()); return zelc::Ok();
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto s = Write(out, e); !s) return s;
      }
      out += ']';
      return zelc::Ok();
    }
    case json::value_t::object: {
      // nlohmann keeps object members ordered by name (byte order).
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        WriteString(out, it.key());
        out += ':';
        if (auto s = Write(out, it.value()); !s) return s;
      }
      out += '}';
      return zelc::Ok();
    }
    default: return Fail("json: unsupported value");
  }
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseTimeText(const std::string& s) {
  std::tm tm{};
  int ms = 0;
  if (s.size() != 24 || s[23] != 'Z') return std::nullopt;
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end != '.') return std::nullopt;
  if (std::sscanf(end + 1, "%3dZ", &ms) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

std::string QName(const xmlNode* n) {
  std::string name = reinterpret_cast<const char*>(n->name);
  if (n->ns && n->ns->prefix) return std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + name;
  return name;
}

const xmlNode* FindFirst(const xmlNode* n, const std::string& qname) {
  for (; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && QName(n) == qname) return n;
    if (const xmlNode* c = FindFirst(n->children, qname)) return c;
  }
  return nullptr;
}

const xmlNode* ChildByLocalName(const xmlNode* parent, const char* local) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), local) == 0) return c;
  }
  return nullptr;
}

const xmlNode* ChildByQName(const xmlNode* parent, const std::string& qname) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && QName(c) == qname) return c;
  }
  return nullptr;
}

struct XmlDoc {
  xmlDocPtr doc = nullptr;
  ~XmlDoc() {
    if (doc) xmlFreeDoc(doc);
  }
};

zelc::Status ParseXml(const std::string& text, XmlDoc* d) {
  d->doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "saml.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!d->doc) {
    const xmlError* e = xmlGetLastError();
    std::string m = e && e->message ? e->message : "malformed XML";
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return Fail("failed to parse SAML token XML: " + m);
  }
  return zelc::Ok();
}

std::string WrapPEM(const std::string& body, const char* label) {
  return std::string("-----BEGIN ") + label + "-----\n" + body + "\n-----END " + label + "-----";
}

}  // namespace

zelc::Result<std::string> CanonicalJSON(const json& v) {
  std::string out;
  if (auto s = Write(out, v); !s) return Fail(s.error());
  return out;
}

namespace {

// Where the way from the request to its security context breaks, with the
// line logged and the error returned.
enum class Broken { kNoParams, kParamsNotObject, kNoCtx, kCtxNotObject, kSecurityNotObject };

zelc::Error RefuseShape(Broken b) {
  static constexpr struct {
    const char* logged;
    const char* returned;
  } kTexts[] = {
      {"Field 'params' missing in the request", "field 'params' missing in the request"},
      {"Field 'params' must be a JSON object", "field 'params' must be a JSON object"},
      {"Execution context missing in the request", "execution context missing in the request"},
      {"Execution context must be a JSON object", "execution context must be a JSON object"},
      {"Security context must be a JSON object", "security context must be a JSON object"},
  };
  const auto& t = kTexts[static_cast<int>(b)];
  log::Error(t.logged);
  return zelc::Error(t.returned);
}

}  // namespace

zelc::Result<json*> GetSecurityContext(json& request) {
  if (!request.is_object() || !request.contains("params")) return Fail(RefuseShape(Broken::kNoParams));
  json& params = request["params"];
  if (!params.is_object()) return Fail(RefuseShape(Broken::kParamsNotObject));
  if (!params.contains("ctx")) return Fail(RefuseShape(Broken::kNoCtx));
  json& ctx = params["ctx"];
  if (!ctx.is_object()) return Fail(RefuseShape(Broken::kCtxNotObject));
  if (!ctx.contains("securityCtx")) return static_cast<json*>(nullptr);
  json& sc = ctx["securityCtx"];
  if (sc.is_null()) return static_cast<json*>(nullptr);
  if (!sc.is_object()) return Fail(RefuseShape(Broken::kSecurityNotObject));
  return &sc;
}

zelc::Status SetSecurityContext(json& request, json sc) {
  if (!request.is_object() || !request.contains("params") || !request["params"].is_object()) {
    log::Error("Expected 'params' of type map[string]interface {}");
    return Fail("Error setting security context");
  }
  json& params = request["params"];
  if (!params.contains("ctx")) return Fail("Error setting security context");
  if (!params["ctx"].is_object()) {
    log::Error("Expected 'ctx' of type map[string]interface {}");
    return Fail("Error setting security context");
  }
  params["ctx"]["securityCtx"] = std::move(sc);
  return zelc::Ok();
}

json GenerateRequestTimeStamp(std::chrono::system_clock::time_point now) {
  return json{{"created", TimeText(now)}, {"expires", TimeText(now + kRequestLifetime)}};
}

zelc::Result<std::string> Sign(const std::string& bytes, const std::string& alg, evp_pkey_st* key) {
  const EVP_MD* md = Hash(alg);
  if (!md || !key) return Fail("invalid signing parameters");
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  std::string sig;
  bool ok = EVP_DigestSignInit(c, &pctx, md, nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(c, nullptr, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(c);
  if (!ok) return Fail("crypto/rsa: " + OpenSSLError());
  return sig;
}

zelc::Status VerifySignature(evp_pkey_st* key, const std::string& alg, const std::string& bytes, const std::string& sig) {
  const EVP_MD* md = Hash(alg);
  if (!md || !key) return Fail("crypto/rsa: verification error");
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(c, &pctx, md, nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(c);
  ERR_clear_error();
  if (!ok) return Fail("crypto/rsa: verification error");
  return zelc::Ok();
}

zelc::Result<PrivateKey> ParsePrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (!ok) {
    ERR_clear_error();
    return Fail("error decoding private key");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = data;
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);  // PKCS#1
  std::string e1, e2;
  if (!k) {
    e1 = OpenSSLError();
    p = data;
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (p8) {
      k = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
    if (!k) e2 = OpenSSLError();
  }
  OPENSSL_free(data);
  ERR_clear_error();
  if (!k) return Fail("private key parse error, got '" + e1 + "' and '" + e2 + "'");
  return PrivateKey(k, EVP_PKEY_free);
}

zelc::Result<Certificate> ExtractCertificate(const std::string& token) {
  XmlDoc d;
  if (auto s = ParseXml(token, &d); !s) return Fail(s.error());
  const xmlNode* scd = FindFirst(xmlDocGetRootElement(d.doc), "saml2:SubjectConfirmationData");
  if (!scd) return Fail("SubjectConfirmationData element not found in SAML token");
  const xmlNode* cert = ChildByLocalName(ChildByLocalName(ChildByLocalName(scd, "KeyInfo"), "X509Data"), "X509Certificate");
  if (!cert) return Fail("X509Certificate element not found in SAML token");
  std::string text;
  for (const xmlNode* c = cert->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      text += reinterpret_cast<const char*>(c->content);
    }
  }
  for (size_t pos; (pos = text.find("\\n")) != std::string::npos;) text.replace(pos, 2, "\n");
  // Blank lines around the body would end the PEM block early.
  size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  if (text.rfind("-----BEGIN CERTIFICATE-----", 0) != 0) text = WrapPEM(text, "CERTIFICATE");
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) {
    std::string e = OpenSSLError();
    ERR_clear_error();
    if (e.find("no start line") != std::string::npos) return Fail("failed to parse certificate PEM");
    return Fail("failed to parse certificate: " + e);
  }
  return Certificate(x, X509_free);
}

zelc::Result<std::string> GetSamlTokenType(const std::string& token) {
  XmlDoc d;
  if (auto s = ParseXml(token, &d); !s) return Fail(s.error());
  const xmlNode* root = xmlDocGetRootElement(d.doc);
  const xmlNode* sc = (root && QName(root) == "saml2:Assertion")
                          ? ChildByQName(ChildByQName(root, "saml2:Subject"), "saml2:SubjectConfirmation")
                          : nullptr;
  if (!sc) return Fail("SubjectConfirmation element not found in SAML token");
  if (!sc->properties) return Fail("SubjectConfirmation element has no attributes in SAML token");
  xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(sc->properties));
  std::string method = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  if (method == "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key") return std::string("SAML_HOK_TOKEN");
  if (method == "urn:oasis:names:tc:SAML:2.0:cm:bearer") return std::string("SAML_BEARER_TOKEN");
  log::Error("Invalid subject confirmation data for saml token");
  return Fail("Invalid subject confirmation data for saml token");
}

zelc::Status JSONSsoSigner::Process(json& request, const core::ExecutionContext* ec) {
  if (!ec || !ec->GetSecurityContext()) return zelc::Ok();
  auto& sc = *ec->GetSecurityContext();
  if (sc.StringProperty(core::kSchemeID) != core::kSAMLHokSchemeID) return zelc::Ok();

  const std::any* tok = sc.Property(core::kSAMLTokenKey);
  const std::string* token = tok ? std::any_cast<std::string>(tok) : nullptr;
  if (!token) {
    log::Error(tok ? "Security Context for SAML HoK contains SAML token of unsupported type 'unknown'"
                   : "Security Context for SAML HoK does not contain SAML token");
    return Fail(Msg("quarn.security.sso.samltoken.invalid"));
  }
  const std::any* algp = sc.Property(core::kSignatureAlgorithmKey);
  const std::string* alg = algp ? std::any_cast<std::string>(algp) : nullptr;
  if (!alg) {
    log::Error(algp ? "Security Context for SAML HoK contains signature algorithm of unsupported type 'unknown'"
                    : "Security Context for SAML HoK does not contain signature algorithm");
    return Fail(Msg("quarn.security.sso.signature.invalid"));
  }
  if (!Hash(*alg)) {
    log::Errorf("Security Context for SAML HoK contains unsupported signature algorithm: '{}'", log::Truncated(*alg));
    return Fail(Msg("quarn.security.sso.hash.invalid"));
  }
  const std::any* pk = sc.Property(core::kPrivateKey);
  if (!pk) {
    log::Error("Security Context for SAML HoK does not contain private key");
    return Fail(Msg("quarn.security.sso.pvtkey.invalid"));
  }
  PrivateKey key;
  if (const auto* text = std::any_cast<std::string>(pk)) {
    std::string pem = *text;
    if (pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0) != 0 && pem.rfind("-----BEGIN PRIVATE KEY-----", 0) != 0) {
      pem = WrapPEM(pem, "RSA PRIVATE KEY");
    }
    auto parsed = ParsePrivateKey(pem);
    if (!parsed) return Fail(parsed.error());
    key = *parsed;
  } else if (const auto* k = std::any_cast<PrivateKey>(pk)) {
    key = *k;
  }
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    // A value that is neither a text nor a key leaves no key to name.
    const char* kind = key ? EVP_PKEY_get0_type_name(key.get()) : nullptr;
    log::Errorf("Security Context for SAML HoK contains private key of unsupported type '{}'",
                kind != nullptr ? kind : "unknown");
    return Fail(Msg("quarn.security.sso.pvtkey.invalid"));
  }
  json nsc = {{"schemeId", core::kSAMLHokSchemeID}, {"timestamp", GenerateRequestTimeStamp()}, {"signatureAlgorithm", *alg}};
  if (auto s = SetSecurityContext(request, nsc); !s) return s;
  auto bytes = CanonicalJSON(request);
  if (!bytes) return Fail(bytes.error());
  auto sig = Sign(*bytes, *alg, key.get());
  if (!sig) return Fail(sig.error());
  request["params"]["ctx"]["securityCtx"]["signature"] = {{"samlToken", *token}, {"value", Base64Encode(*sig)}};
  return zelc::Ok();
}

JSONSsoVerifier::Seen JSONSsoVerifier::SeenBefore(const std::string& signature,
                                                  std::chrono::system_clock::time_point expires) {
  auto t = now ? now() : std::chrono::system_clock::now();
  std::lock_guard l(mu_);
  while (!seenByExpiry_.empty() && seenByExpiry_.begin()->first + maxClockSkew < t) {
    seen_.erase(seenByExpiry_.begin()->second);
    seenByExpiry_.erase(seenByExpiry_.begin());
  }
  if (seen_.count(signature)) return Seen::kBefore;
  // Forgetting a live signature would let it be replayed: refuse instead.
  if (seen_.size() >= maxSeenRequests) return Seen::kFull;
  seen_[signature] = expires;
  seenByExpiry_.emplace(expires, signature);
  return Seen::kNew;
}

namespace {

// The bearer scheme's check: its token must be a bearer token.
zelc::Status CheckBearer(const std::string* token) {
  if (!token) {
    log::Error("SAML token missing or not a string in security context");
    return Fail(Msg("quarn.security.sso.samltoken.invalid"));
  }
  auto type = GetSamlTokenType(*token);
  if (!type || *type != "SAML_BEARER_TOKEN") {
    log::Error("Bearer token provided is not valid.");
    return Fail(Msg("quarn.security.sso.bearertoken.invalid"));
  }
  return zelc::Ok();
}

}  // namespace

std::optional<zelc::Status> JSONSsoVerifier::ProcessEnvelope(const RequestEnvelope& request) {
  using Kind = RequestEnvelope::Kind;
  // GetSecurityContext's checks, on the envelope.
  switch (request.Params()) {
    case Kind::kAbsent:
      return Fail(RefuseShape(Broken::kNoParams));
    case Kind::kObject:
      break;
    default:
      return Fail(RefuseShape(Broken::kParamsNotObject));
  }
  switch (request.Ctx()) {
    case Kind::kAbsent:
      return Fail(RefuseShape(Broken::kNoCtx));
    case Kind::kObject:
      break;
    default:
      return Fail(RefuseShape(Broken::kCtxNotObject));
  }
  switch (request.SecurityCtx()) {
    case Kind::kAbsent:
    case Kind::kNull:
      return zelc::Ok();
    case Kind::kObject:
      break;
    default:
      return Fail(RefuseShape(Broken::kSecurityNotObject));
  }
  std::string_view text;
  const Kind scheme = request.SecurityMember("schemeId", &text);
  // Without a scheme the signature is required: that takes the whole request.
  if (scheme == Kind::kAbsent) return std::nullopt;
  const std::string_view id = scheme == Kind::kString ? text : std::string_view();
  if (id == core::kSAMLBearerSchemeID) {
    std::string_view token;
    std::string owned;
    const bool isText = request.SecurityMember("samlToken", &token) == Kind::kString;
    if (isText) owned.assign(token);
    return CheckBearer(isText ? &owned : nullptr);
  }
  if (id != core::kSAMLHokSchemeID) return zelc::Ok();
  return std::nullopt;
}

zelc::Status JSONSsoVerifier::Process(json& request) {
  auto got = GetSecurityContext(request);
  if (!got) return Fail(got.error());
  json* sc = *got;
  if (!sc) return zelc::Ok();
  auto fail = [](const char* logged, const char* id) {
    log::Error(logged);
    return Fail(Msg(id));
  };
  if (sc->contains("schemeId")) {
    const json& scheme = (*sc)["schemeId"];
    std::string id = scheme.is_string() ? scheme.get<std::string>() : "";
    if (id == core::kSAMLBearerSchemeID) {
      const json* token = sc->contains("samlToken") ? &(*sc)["samlToken"] : nullptr;
      return CheckBearer(token && token->is_string() ? &token->get_ref<const std::string&>() : nullptr);
    }
    if (id != core::kSAMLHokSchemeID) return zelc::Ok();
  } else {
    log::Debug("Security Context does not contain authentication scheme ID");
  }
  if (!sc->contains("signature")) return fail("Security Context does not contain signature", "quarn.security.sso.signature.invalid");
  json signature = (*sc)["signature"];
  if (!signature.is_object()) {
    return fail("Expected 'signature' of type map[string]interface {}", "quarn.security.sso.signature.invalid");
  }
  sc->erase("signature");
  if (!signature.contains("value")) {
    return fail("Signature (Map data structure) does not contain digest", "quarn.security.sso.digest.invalid");
  }
  if (!signature["value"].is_string()) {
    return fail("Value of digest extracted from signature failed assertion of type string", "quarn.security.sso.digest.invalid");
  }
  auto sigBytes = Base64Decode(signature["value"].get<std::string>());
  if (!sigBytes) return Fail(sigBytes.error());
  if (!sc->contains("signatureAlgorithm")) {
    log::Debug("Security Context does not contain signature algorithm");
    return Fail(Msg("quarn.security.sso.signature.algorithm.invalid"));
  }
  if (!(*sc)["signatureAlgorithm"].is_string()) {
    return fail("Value of signature algorithm extracted from Security Context failed assertion of type string",
                "quarn.security.sso.signature.algorithm.invalid");
  }
  std::string alg = (*sc)["signatureAlgorithm"].get<std::string>();
  if (!Hash(alg)) return fail("Invalid Hash algorithm", "quarn.security.sso.hash.invalid");
  if (!signature.contains("samlToken")) {
    return fail("Signature (Map data structure) does not contain saml token", "quarn.security.sso.samltoken.invalid");
  }
  if (!signature["samlToken"].is_string()) {
    return fail("Value of saml token extracted from signature failed assertion of type string",
                "quarn.security.sso.samltoken.invalid");
  }
  std::string token = signature["samlToken"].get<std::string>();
  auto cert = ExtractCertificate(token);
  if (!cert) return Fail(cert.error());
  auto bytes = CanonicalJSON(request);
  if (!bytes) return Fail(bytes.error());
  EVP_PKEY* pub = X509_get0_pubkey(cert->get());
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
    return fail("Public key in certificate failed type assertion", "quarn.security.sso.pubkey.invalid");
  }
  zelc::Status verified = VerifySignature(pub, alg, *bytes, *sigBytes);
  if (verified) {
    // The signature covers the time stamp; a request outside its window, or
    // one seen before, is a replay.
    auto t = now ? now() : std::chrono::system_clock::now();
    std::optional<std::chrono::system_clock::time_point> created, expires;
    if (sc->contains("timestamp") && (*sc)["timestamp"].is_object()) {
      const json& ts = (*sc)["timestamp"];
      if (ts.contains("created") && ts["created"].is_string()) created = ParseTimeText(ts["created"].get<std::string>());
      if (ts.contains("expires") && ts["expires"].is_string()) expires = ParseTimeText(ts["expires"].get<std::string>());
    }
    Seen seen = Seen::kNew;
    if (!created || !expires || t + maxClockSkew < *created || *expires + maxClockSkew < t ||
        *expires < *created || t + kRequestLifetime + maxClockSkew < *expires) {
      log::Error("Request time stamp is missing or outside its validity window");
      verified = Fail(Msg("quarn.security.sso.signature.invalid"));
    } else if ((seen = SeenBefore(signature["value"].get<std::string>(), *expires)) == Seen::kBefore) {
      log::Error("Signed request was already received once");
      verified = Fail(Msg("quarn.security.sso.signature.invalid"));
    } else if (seen == Seen::kFull) {
      log::Error("Too many signed requests within their validity window; request refused");
      verified = Fail(Msg("quarn.security.sso.signature.invalid"));
    } else {
      (*sc)["requestAuthenticated"] = true;
    }
  }
  (*sc)["samlToken"] = token;
  (*sc)["signatureAlgorithm"] = alg;
  return verified;
}

}  // namespace quarn::security

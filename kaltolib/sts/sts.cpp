#include "kaltolib/sts/sts.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <time.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <mutex>

#include "base/context_keys.h"
#include "kaltolib/sts/sts_gen.h"
#include "kaltolib/zyvo25/methods/methods.h"
#include "kaltolib/zyvo25/types/types.h"
#include "kaltolib/zyvo25/xml/decoder.h"
#include "kaltolib/zyvo25/xml/encoder.h"

namespace kalto::sts {

namespace {

constexpr std::string_view kSoapEnv = "http://schemas.xmlsoap.org/soap/envelope/";

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sha256(std::string_view in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

zelc::Result<std::string> RsaSign(EVP_PKEY* key, std::string_view data) {
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  size_t len = 0;
  bool ok = m != nullptr && EVP_DigestSignInit(m, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(m, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  std::string sig(len, '\0');
  ok = ok && EVP_DigestSign(m, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(m);
  if (!ok) return zelc::Fail("sts: signing failed");
  sig.resize(len);
  return sig;
}

bool IsRSA(const Certificate& c) { return c.Key && EVP_PKEY_get_base_id(c.Key.get()) == EVP_PKEY_RSA; }

std::string Reference(std::string_view id, std::string_view text) {
  return fmt::format(
      "<ds:Reference URI=\"#{}\"><ds:Transforms><ds:Transform Algorithm=\"{}\"></ds:Transform></ds:Transforms>"
      "<ds:DigestMethod Algorithm=\"{}\"></ds:DigestMethod><ds:DigestValue>{}</ds:DigestValue></ds:Reference>",
      Escape(id), kExcC14N, kSHA256, Base64(Sha256(text)));
}

// The token's ID as a SAML key identifier.
zelc::Result<std::string> TokenReference(std::string_view token) {
  wire::TokenRoot root;
  xml::Decoder d(token);
  if (auto st = d.DecodeElement(&root); !st) return zelc::Fail(st.error());
  return fmt::format(
      "<wsse:SecurityTokenReference xmlns:wsse11=\"{}\" wsse11:TokenType=\"{}#SAMLV2.0\">"
      "<wsse:KeyIdentifier ValueType=\"{}#SAMLID\">{}</wsse:KeyIdentifier></wsse:SecurityTokenReference>",
      kWSSE11, kSAMLTokenProfile, kSAMLTokenProfile, Escape(root.ID));
}

std::string OtherHeaderElements(const soap::Header& h) {
  std::string s;
  if (h.Cookie) s += "<krSessionCookie>" + Escape(h.Cookie->Value) + "</krSessionCookie>";
  if (!h.ID.empty()) s += "<operationID>" + Escape(h.ID) + "</operationID>";
  return s;
}

zelc::Result<std::string> Gzip(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return zelc::Fail("zip token: deflate init failed");
  }
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return zelc::Fail("zip token: deflate failed");
  out.resize(n);
  return out;
}

}  // namespace

std::string Escape(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\r': o += "&#xD;"; break;
      default: o += c;
    }
  }
  return o;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

zelc::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view s) {
  auto t = xml::Time::Parse(s);
  if (!t) return zelc::Fail(t.error());
  return std::chrono::system_clock::time_point(std::chrono::seconds(t->Unix()) + std::chrono::nanoseconds(t->nsec));
}

std::string NewID() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string("_") + buf;
}

bool IsIPv6(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(buf, mapped, 12) != 0;
}

zelc::Result<Certificate> Certificate::FromPEM(std::string_view certPem, std::string_view keyPem) {
  Certificate c;
  BIO* b = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    int n = i2d_X509(x, nullptr);
    std::string der(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(x, &p);
    c.DER.push_back(std::move(der));
    X509_free(x);
  }
  BIO_free(b);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (c.DER.empty() || k == nullptr) {
    EVP_PKEY_free(k);
    return zelc::Fail("sts: the certificate or its key does not parse");
  }
  c.Key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  return c;
}

// --- the token request ------------------------------------------------------

std::string RequestSecurityToken::Action() const {
  std::string_view t = RequestType;
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string_view last = t.empty() ? std::string_view(".") : t.substr(t.rfind('/') + 1);
  return fmt::format("{}/RST/{}", kWST, last);
}

namespace {

std::string RstText(const RequestSecurityToken& r, bool canonical, bool declareWsu) {
  auto token = [&](const std::string& t, std::string_view what) -> std::string {
    return canonical ? CanonicalToken(t, what) : t;
  };
  std::string s = fmt::format("<RequestSecurityToken xmlns=\"{}\"{}>", kWST,
                              declareWsu ? fmt::format(" xmlns:wsu=\"{}\"", kWSU) : std::string());
  s += "<TokenType>" + Escape(r.TokenType) + "</TokenType>";
  s += "<RequestType>" + Escape(r.RequestType) + "</RequestType>";
  if (r.LifetimeTexts) {
    s += "<Lifetime><wsu:Created>" + Escape(r.LifetimeTexts->first) + "</wsu:Created><wsu:Expires>" +
         Escape(r.LifetimeTexts->second) + "</wsu:Expires></Lifetime>";
  }
  if (r.RenewTarget) {
    s += "<UseKey Sig=\"" + Escape(r.UseKeySig) + "\"></UseKey>";
    s += "<RenewTarget>" + token(*r.RenewTarget, "Renew") + "</RenewTarget>";
    return s + "</RequestSecurityToken>";
  }
  bool allow = r.Renewing && r.Renewing->first;
  bool ok = r.Renewing && r.Renewing->second;
  s += fmt::format("<Renewing Allow=\"{}\" OK=\"{}\"></Renewing>", allow, ok);
  s += fmt::format("<Delegatable>{}</Delegatable>", r.Delegatable);
  if (r.ActAs) s += fmt::format("<wst:ActAs xmlns:wst=\"{}\">{}</wst:ActAs>", kWST14, token(*r.ActAs, "ActAs"));
  s += "<KeyType>" + Escape(r.KeyType) + "</KeyType>";
  s += "<SignatureAlgorithm>" + Escape(r.SignatureAlgorithm) + "</SignatureAlgorithm>";
  if (r.HasUseKey) s += "<UseKey Sig=\"" + Escape(r.UseKeySig) + "\"></UseKey>";
  return s + "</RequestSecurityToken>";
}

// The request as the typed records hold it.
wire::RequestSecurityToken Wire(const RequestSecurityToken& r) {
  wire::RequestSecurityToken w;
  w.TokenType = r.TokenType;
  w.RequestType = r.RequestType;
  if (r.LifetimeTexts) w.Lifetime = wire::Lifetime{r.LifetimeTexts->first, r.LifetimeTexts->second};
  if (r.Renewing) w.Renewing = wire::Renewing{r.Renewing->first, r.Renewing->second};
  w.Delegatable = r.Delegatable;
  w.KeyType = r.KeyType;
  w.SignatureAlgorithm = r.SignatureAlgorithm;
  if (r.HasUseKey) w.UseKey = wire::UseKey{r.UseKeySig};
  if (r.ActAs) w.ActAs = wire::Target{*r.ActAs};
  if (r.RenewTarget) w.RenewTarget = wire::Target{*r.RenewTarget};
  return w;
}

}  // namespace

std::string RequestSecurityToken::String() const { return RstText(*this, false, false); }
std::string RequestSecurityToken::C14N() const { return RstText(*this, true, false); }

struct TokenRequestBody::Impl {
  wire::RequestSecurityTokenBody rec;
};

TokenRequestBody::TokenRequestBody() : impl(std::make_shared<Impl>()) {}
const soap::Fault* TokenRequestBody::GetFault() const { return impl->rec.Fault_ ? &*impl->rec.Fault_ : nullptr; }
const xml::Type* TokenRequestBody::BodyType() const { return xml::TypeOf<wire::RequestSecurityTokenBody>(); }
void* TokenRequestBody::BodyRecord() { return &impl->rec; }
const std::string* TokenRequestBody::Assertion() const {
  if (!impl->rec.Res) return nullptr;
  return &impl->rec.Res->RequestSecurityTokenResponse.RequestedSecurityToken.Assertion;
}
std::optional<std::pair<std::string, std::string>> TokenRequestBody::ResponseLifetime() const {
  if (!impl->rec.Res || !impl->rec.Res->RequestSecurityTokenResponse.Lifetime) return std::nullopt;
  const auto& l = *impl->rec.Res->RequestSecurityTokenResponse.Lifetime;
  return std::make_pair(l.Created, l.Expires);
}

// --- the signer -------------------------------------------------------------

zelc::Status Signer::SetLifetime(const std::optional<std::pair<std::string, std::string>>& texts) {
  if (!texts) return zelc::Ok();
  auto c = ParseTime(texts->first);
  if (!c) return zelc::Fail(c.error());
  Life.Created = *c;
  auto e = ParseTime(texts->second);
  if (!e) return zelc::Fail(e.error());
  Life.Expires = *e;
  return zelc::Ok();
}

zelc::Result<std::string> Signer::Sign(const soap::Header& header, const soap::HasFault& body) {
  bool hok = Cert.has_value();
  if (hok && !IsRSA(*Cert)) return zelc::Fail("sts: rsa.PrivateKey is required");
  auto now = std::chrono::system_clock::now();
  std::string tsID = NewID();
  std::string timestamp = fmt::format(
      "<wsu:Timestamp xmlns:wsu=\"{}\" wsu:Id=\"{}\"><wsu:Created>{}</wsu:Created><wsu:Expires>{}</wsu:Expires>"
      "</wsu:Timestamp>",
      kWSU, tsID, FormatTime(now), FormatTime(now + std::chrono::seconds(60)));
  std::string bst, userToken, assertion, keyRef, signedContent, sentContent;
  auto tokenRef = [&]() -> zelc::Status {
    auto r = TokenReference(Token);
    if (!r) return zelc::Fail(r.error());
    keyRef = *r;
    return zelc::Ok();
  };
  if (const auto* login = dynamic_cast<const soap::MethodBody<methods::desc::LoginByToken>*>(&body)) {
    assertion = Token;
    if (hok) {
      if (auto st = tokenRef(); !st) return zelc::Fail(st.error());
    }
    // The login request alone, named after its record and without namespace.
    auto text = login->Req ? xml::Marshal(*login->Req) : zelc::Result<std::string>(std::string());
    if (!text) return zelc::Fail(text.error());
    signedContent = sentContent = *text;
  } else if (const auto* rst = dynamic_cast<const TokenRequestBody*>(&body)) {
    if (hok) {
      signedContent = rst->Req.C14N();
      sentContent = rst->Req.String();
      if (!Cert->DER.empty()) {
        std::string id = NewID();
        bst = fmt::format(
            "<wsse:BinarySecurityToken EncodingType=\"{}#Base64Binary\" ValueType=\"{}#X509v3\" wsu:Id=\"{}\">{}"
            "</wsse:BinarySecurityToken>",
            kSOAPMessageSecurity, kX509TokenProfile, id, Base64(Cert->DER[0]));
        keyRef = fmt::format(
            "<wsse:SecurityTokenReference><wsse:Reference URI=\"#{}\" ValueType=\"{}#X509v3\"></wsse:Reference>"
            "</wsse:SecurityTokenReference>",
            id, kX509TokenProfile);
      } else {
        assertion = Token;
        if (auto st = tokenRef(); !st) return zelc::Fail(st.error());
      }
    } else {
      // Unsigned, the request is the typed writer's text of its records.
      wire::RequestSecurityTokenBody b;
      b.Req = Wire(rst->Req);
      std::string out;
      xml::Encoder e(&out);
      if (auto st = e.EncodeElement(b, xml::StartElement{{"", "Body"}, {}}); !st) return zelc::Fail(st.error());
      if (auto st = e.Flush(); !st) return zelc::Fail(st.error());
      sentContent = out.substr(6, out.size() - 6 - 7);
    }
    if (User && !User->Username.empty()) {
      userToken = "<wsse:UsernameToken><wsse:Username>" + Escape(User->Username) + "</wsse:Username><wsse:Password>" +
                  Escape(User->Password.value_or("")) + "</wsse:Password></wsse:UsernameToken>";
    }
  } else {
    assertion = Token;
    if (hok) return zelc::Fail("sts: this request body has no canonical form to sign");
    std::string out;
    xml::Encoder e(&out);
    if (auto st = e.EncodeValueElement(body.BodyType(), body.BodyRecord(), xml::StartElement{{"", "Body"}, {}}); !st) {
      return zelc::Fail(st.error());
    }
    if (auto st = e.Flush(); !st) return zelc::Fail(st.error());
    // The encoder wrote the Body element itself.
    sentContent = out.substr(6, out.size() - 6 - 7);
  }
  std::string security = fmt::format("<wsse:Security xmlns:wsse=\"{}\" xmlns:wsu=\"{}\">", kWSSE, kWSU);
  security += timestamp + bst + userToken + assertion;
  if (!hok) {
    security += "</wsse:Security>";
    return fmt::format("<Envelope xmlns=\"{0}\"><Header xmlns=\"{0}\">{1}{2}</Header><Body>{3}</Body></Envelope>",
                       kSoapEnv, OtherHeaderElements(header), security, sentContent);
  }
  std::string bodyID = NewID();
  auto bodyText = [&](const std::string& content) {
    return fmt::format("<soap:Body xmlns:soap=\"{}\" xmlns:wsu=\"{}\" wsu:Id=\"{}\">{}</soap:Body>", kSoapEnv, kWSU,
                       bodyID, content);
  };
  std::string signedBody = bodyText(signedContent);
  std::string signedInfo = fmt::format(
      "<ds:SignedInfo xmlns:ds=\"{}\"><ds:CanonicalizationMethod Algorithm=\"{}\"></ds:CanonicalizationMethod>"
      "<ds:SignatureMethod Algorithm=\"{}\"></ds:SignatureMethod>{}{}</ds:SignedInfo>",
      kDS, kExcC14N, kRSASHA256, Reference(tsID, timestamp), Reference(bodyID, signedBody));
  auto sig = RsaSign(Cert->Key.get(), signedInfo);
  if (!sig) return zelc::Fail(sig.error());
  std::string idAttr = KeyID.empty() ? std::string() : " Id=\"" + Escape(KeyID) + "\"";
  security += fmt::format("<ds:Signature xmlns:ds=\"{}\"{}>{}<ds:SignatureValue>{}</ds:SignatureValue>"
                          "<ds:KeyInfo>{}</ds:KeyInfo></ds:Signature>",
                          kDS, idAttr, signedInfo, Base64(*sig), keyRef);
  security += "</wsse:Security>";
  return fmt::format("<soap:Envelope xmlns:soap=\"{}\"><soap:Header>{}{}</soap:Header>{}</soap:Envelope>", kSoapEnv,
                     OtherHeaderElements(header), security, bodyText(sentContent));
}

zelc::Status Signer::SignRequest(soap::HttpRequest& req) const {
  auto z = Gzip(Token);
  if (!z) return zelc::Fail(z.error());
  std::string tokenPart = fmt::format("token=\"{}\"", Base64(*z));
  if (!Cert) {
    req.Headers.Set("Authorization", "SIGN " + tokenPart);
    return zelc::Ok();
  }
  if (!IsRSA(*Cert)) return zelc::Fail("sts: rsa.PrivateKey is required to sign http.Request");
  uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
    return zelc::Fail("sts: generating nonce: random source failed");
  }
  r &= 0x7fffffffffffffffULL;
  if (r == 0x7fffffffffffffffULL) r = 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string nonce = fmt::format("{}:{}", ms, r);
  // A streamed body cannot be read twice: it is signed as empty.
  std::string bodyHash = Sha256(req.Reader ? std::string_view() : std::string_view(req.Body));
  auto u = soap::ParseURLParts(req.URL);
  if (!u) return zelc::Fail(u.error());
  std::string host = u->Hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (IsIPv6(host)) host = "[" + host + "]";
  std::string port = u->Port.empty() ? "80" : u->Port;
  std::string signedText = nonce + "\n" + req.Method + "\n" + u->Path + "\n" + host + "\n" + port + "\n" + bodyHash + "\n";
  auto sig = RsaSign(Cert->Key.get(), signedText);
  if (!sig) return zelc::Fail(sig.error());
  req.Headers.Set("Authorization",
                  fmt::format("SIGN {}, signature_alg=\"RSA-SHA256\", signature=\"{}\", nonce=\"{}\", bodyhash=\"{}\"",
                              tokenPart, Base64(*sig), nonce, Base64(bodyHash)));
  return zelc::Ok();
}

// --- assertions -------------------------------------------------------------

namespace {

std::mutex gLogMu;
std::function<void(std::string_view)> gLogOut;

void StdLog(std::string_view msg) {
  std::function<void(std::string_view)> out;
  {
    std::lock_guard l(gLogMu);
    out = gLogOut;
  }
  if (out) {
    out(msg);
    return;
  }
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msg);
  fwrite(line.data(), 1, line.size(), stderr);
}

// The typed conditions of a token, known to the reader by their xsi:type.
const bool kConditionsRegistered = [] {
  types::Add("BaseCondition", xml::TypeOf<wire::Condition>());
  types::Add("del:DelegationRestrictionType", xml::TypeOf<wire::DelegateRestriction>());
  types::Add("rsa:RenewRestrictionType", xml::TypeOf<wire::RenewRestriction>());
  return true;
}();

std::string Attr(std::string_view name, std::string_view value) {
  return fmt::format(" {}=\"{}\"", name, Escape(value));
}

// "p:" before a local name that lacks it.
std::string Prefixed(std::string_view prefix, std::string_view local) {
  std::string p = std::string(prefix) + ":";
  return local.starts_with(p) ? std::string(local) : p + std::string(local);
}

std::string Element(std::string_view name, std::string_view attrs, std::string_view content) {
  return fmt::format("<{}{}>{}</{}>", name, attrs, content, name);
}

std::string C14N(const wire::NameID& n) {
  return Element(Prefixed("saml2", n.XMLName.Local), Attr("Format", n.Format), n.ID);
}

std::string C14N(const wire::X509Data& x) {
  return Element(Prefixed("ds", x.XMLName.Local), "", x.X509Certificate);
}

std::string C14N(const wire::Method& m, std::string_view prefix) {
  return Element(Prefixed(prefix, m.XMLName.Local), Attr("Algorithm", m.Algorithm), "");
}

std::string C14N(const wire::Value& v, std::string_view prefix) {
  return Element(Prefixed(prefix, v.XMLName.Local), "", v.Value);
}

std::string C14N(const wire::Reference& r) {
  std::string transforms;
  for (const auto& t : r.Transforms.Transform) {
    std::string inner;
    if (t.InclusiveNamespaces) {
      const auto& n = *t.InclusiveNamespaces;
      inner = Element(Prefixed("ec", n.XMLName.Local), Attr("xmlns:ec", t.Algorithm) + Attr("PrefixList", n.PrefixList),
                      "");
    }
    transforms += Element("ds:Transform", Attr("Algorithm", t.Algorithm), inner);
  }
  return Element("ds:Reference", Attr("URI", r.URI),
                 Element(Prefixed("ds", r.Transforms.XMLName.Local), "", transforms) + C14N(r.DigestMethod, "ds") +
                     C14N(r.DigestValue, "ds"));
}

std::string C14N(const wire::SignedInfo& si) {
  std::string refs;
  for (const auto& r : si.Reference) refs += C14N(r);
  return Element("ds:SignedInfo", "",
                 C14N(si.CanonicalizationMethod, "ds") + C14N(si.SignatureMethod, "ds") + refs);
}

std::string C14N(const wire::Delegate& d) {
  return Element("del:Delegate", (d.NS.empty() ? "" : Attr("xmlns:del", d.NS)) + Attr("DelegationInstant", d.DelegationInstant),
                 C14N(d.NameID));
}

std::string ConditionC14N(const xml::Poly<wire::Condition>& p) {
  if (p.Empty()) return "";
  const xml::Type* t = p.ConcreteType();
  const void* v = p.Ptr();
  if (t == xml::TypeOf<wire::DelegateRestriction>()) {
    const auto& d = *static_cast<const wire::DelegateRestriction*>(v);
    wire::Delegate del = d.Delegate;
    // The delegate's namespace moves to its own declaration.
    if (del.NS.empty()) del.NS = d.Delegate.XMLName.Space;
    return Element(Prefixed("saml2", d.XMLName.Local),
                   Attr("xmlns:xsi", kXSI) + Attr("xsi:type", "del:DelegationRestrictionType"), C14N(del));
  }
  if (t == xml::TypeOf<wire::RenewRestriction>()) {
    const auto& r = *static_cast<const wire::RenewRestriction*>(v);
    return Element(Prefixed("saml2", r.XMLName.Local),
                   Attr("xmlns:xsi", kXSI) + Attr("Count", std::to_string(r.Count)) +
                       Attr("xsi:type", "rsa:RenewRestrictionType"),
                   "");
  }
  // Any other condition as it stands: its type attribute only.
  const auto* c = p.Get();
  return Element("Condition", c != nullptr && !c->Type.empty() ? Attr("xsi:type", c->Type) : "", "");
}

}  // namespace

void SetStdLogOutput(std::function<void(std::string_view)> out) {
  std::lock_guard l(gLogMu);
  gLogOut = std::move(out);
}

zelc::Status Unmarshal(std::string_view data, wire::Assertion* a) {
  (void)kConditionsRegistered;
  xml::Decoder d(data);
  d.TypeFunc = types::TypeFunc();
  return d.DecodeElement(a);
}

std::string C14N(const wire::Issuer& i) {
  return Element(Prefixed("saml2", i.XMLName.Local), Attr("Format", i.Format), i.Value);
}

std::string C14N(const wire::KeyInfo& k) {
  return Element(Prefixed("ds", k.XMLName.Local), k.NS.empty() ? "" : Attr("xmlns:ds", k.NS),
                 k.X509Data ? C14N(*k.X509Data) : "");
}

std::string C14N(const wire::Subject& s) {
  const auto& sc = s.SubjectConfirmation;
  const auto& data = sc.SubjectConfirmationData;
  std::string dataAttrs, keyInfo;
  if (data.KeyInfo) {
    wire::KeyInfo k = *data.KeyInfo;
    k.XMLName.Local = "ds:KeyInfo";
    k.NS = std::string(kDS);
    if (k.X509Data) k.X509Data->XMLName.Local = "ds:X509Data";
    dataAttrs = Attr("xmlns:xsi", kXSI) + Attr("xsi:type", "saml2:KeyInfoConfirmationDataType");
    keyInfo = C14N(k);
  } else {
    if (!data.NS.empty()) dataAttrs += Attr("xmlns:xsi", data.NS);
    if (!data.Type.empty()) dataAttrs += Attr("xsi:type", data.Type);
  }
  if (!data.NotOnOrAfter.empty()) dataAttrs += Attr("NotOnOrAfter", data.NotOnOrAfter);
  std::string conf = (sc.NameID ? C14N(*sc.NameID) : "") +
                     Element(Prefixed("saml2", data.XMLName.Local), dataAttrs, keyInfo);
  return Element(Prefixed("saml2", s.XMLName.Local), "",
                 C14N(s.NameID) + Element(Prefixed("saml2", sc.XMLName.Local), Attr("Method", sc.Method), conf));
}

std::string C14N(const wire::Conditions& c) {
  std::string inner;
  if (c.ProxyRestriction) {
    inner += Element(Prefixed("saml2", c.ProxyRestriction->XMLName.Local),
                     Attr("Count", std::to_string(c.ProxyRestriction->Count)), "");
  }
  for (const auto& p : c.Condition) inner += ConditionC14N(p);
  return Element(Prefixed("saml2", c.XMLName.Local), Attr("NotBefore", c.NotBefore) + Attr("NotOnOrAfter", c.NotOnOrAfter),
                 inner);
}

std::string C14N(const wire::AuthnStatement& a) {
  const auto& ctx = a.AuthnContext;
  return Element(Prefixed("saml2", a.XMLName.Local), Attr("AuthnInstant", a.AuthnInstant),
                 Element(Prefixed("saml2", ctx.XMLName.Local), "",
                         Element(Prefixed("saml2", ctx.AuthnContextClassRef.XMLName.Local), "",
                                 ctx.AuthnContextClassRef.Value)));
}

std::string C14N(const wire::AttributeValue& v) {
  return Element("saml2:AttributeValue", Attr("xmlns:xsi", kXSI) + Attr("xsi:type", v.Type), v.Value);
}

std::string C14N(const wire::Attribute& a) {
  std::string values;
  for (const auto& v : a.AttributeValue) values += C14N(v);
  return Element("saml2:Attribute",
                 Attr("FriendlyName", a.FriendlyName) + Attr("Name", a.Name) + Attr("NameFormat", a.NameFormat), values);
}

std::string C14N(const wire::AttributeStatement& a) {
  std::string attrs;
  for (const auto& x : a.Attribute) attrs += C14N(x);
  return Element("saml2:AttributeStatement", "", attrs);
}

std::string C14N(const wire::Signature& s) {
  return Element("ds:Signature", Attr("xmlns:ds", kDS),
                 C14N(s.SignedInfo) + C14N(s.SignatureValue, "ds") + C14N(s.KeyInfo));
}

std::string C14N(const wire::Assertion& a) {
  return Element("saml2:Assertion",
                 Attr("xmlns:saml2", a.XMLName.Space) + Attr("ID", a.ID) + Attr("IssueInstant", a.IssueInstant) +
                     Attr("Version", a.Version),
                 C14N(a.Issuer) + C14N(a.Signature) + C14N(a.Subject) + C14N(a.Conditions) + C14N(a.AuthnStatement) +
                     C14N(a.AttributeStatement));
}

std::string CanonicalToken(std::string_view token, std::string_view what) {
  wire::Assertion a;
  if (auto st = Unmarshal(token, &a); !st) StdLog(fmt::format("decode {}: {}", what, st.error().Text()));
  return C14N(a);
}

// --- the client -------------------------------------------------------------

zelc::Status Client::RoundTrip(const zelc::Context& ctx, const soap::HasFault& req, soap::HasFault& res) {
  return RoundTripper_->RoundTrip(zelc::WithValue(ctx, zelc::kSoapOpIDKey, std::string()), req, res);
}

zelc::Result<std::shared_ptr<Signer>> Client::Issue(const zelc::Context& ctx, TokenRequest req) {
  auto s = std::make_shared<Signer>();
  s->Cert = req.Certificate;
  s->KeyID = req.KeyID;
  s->Token = req.Token;
  s->User = req.Userinfo;
  if (req.Lifetime.count() == 0) req.Lifetime = std::chrono::minutes(5);
  auto now = std::chrono::system_clock::now();
  TokenRequestBody body;
  RequestSecurityToken& r = body.Req;
  r.TokenType = SoapClient->Namespace;
  r.RequestType = std::string(kWST) + "/Issue";
  r.LifetimeTexts = std::make_pair(FormatTime(now), FormatTime(now + req.Lifetime));
  r.Renewing = std::make_pair(req.Renewable, false);
  r.Delegatable = req.Delegatable;
  r.KeyType = req.KeyType;
  if (r.KeyType.empty()) {
    if (req.Certificate) {
      r.KeyType = std::string(kWST) + "/PublicKey";
      if (s->KeyID.empty()) s->KeyID = NewID();
    } else if (req.Userinfo) {
      r.KeyType = std::string(kWST) + "/Bearer";
    } else {
      return zelc::Fail("one of TokenRequest Certificate or Userinfo is required");
    }
  }
  if (!s->KeyID.empty()) {
    r.HasUseKey = true;
    r.UseKeySig = s->KeyID;
  }
  if (req.ActAs) r.ActAs = req.Token;
  soap::ContextHeader h;
  h.header.Action = "\"" + r.Action() + "\"";
  h.signer = s;
  TokenRequestBody res;
  if (auto st = RoundTrip(soap::WithHeader(ctx, h), body, res); !st) return zelc::Fail(st.error());
  const std::string* a = res.Assertion();
  if (a == nullptr || a->empty()) return zelc::Fail("sts: the token service answered without a token");
  s->Token = *a;
  if (auto st = s->SetLifetime(res.ResponseLifetime()); !st) return zelc::Fail(st.error().WithPayload(IssuedSigner{s}));
  return s;
}

}  // namespace kalto::sts

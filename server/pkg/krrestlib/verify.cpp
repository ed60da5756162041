/*
 * Checks signed requests, whose Authorization header carries a gzipped SAML assertion, a nonce, a
 * body hash and an RSA signature. VerifySignedRequest drives it: it refreshes the trusted
 * certificates, compares the body hash, validates the assertion with its XML signature, takes the
 * holder-of-key public key out of that assertion and verifies the request signature with it. The
 * nonce is recorded last, once the signature holds. The trusted certificates, refresh hook, clock,
 * nonce cache and signature library state are process-wide, each behind its own mutex.
 */
#include "server/pkg/krrestlib/verify.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "server/logger/logger.h"
#include "server/util/crypto/crypto.h"

namespace zelc::krrestlib {

namespace {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

constexpr std::string_view kRSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// Guards gTrusted, which holds certificates as DER bytes. VerifyXMLSignature copies the list under
// a shared lock and works on the copy, so a concurrent replacement cannot change a check half way.
std::shared_mutex gCertMu;
std::vector<std::string> gTrusted;
std::mutex gHookMu;
std::function<Status(const Context&)> gRefresh;
std::mutex gClockMu;
std::function<Time()> gNow;
std::atomic<size_t> gMaxNonces{kMaxNonces};

// A clock set for tests runs while gClockMu is held, so it must not call Now or SetClockForTest
// itself: the mutex is not recursive.
Time Now() {
  std::lock_guard l(gClockMu);
  return gNow ? gNow() : Clock::now();
}

struct NonceCache {
  std::shared_mutex mu;
  std::map<std::string, Time> seen;
};
// Made on first use and never freed, so code still running while static objects are destroyed at
// exit finds it intact.
NonceCache& Nonces() {
  static NonceCache* c = new NonceCache;
  return *c;
}

const char* kReplay = "nonce has already been used (replay attack detected)";

// ---- small XML helpers (local names, namespaces not compared) --------------

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

void InitXML() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The XML signature library's own start, run once.
Status StartSignatureLibrary() {
  // The steps build on each other, so the first failure ends the start. The static keeps that
  // result for the life of the process: a second call returns it without another attempt.
  static const Status started = []() -> Status {
    if (xmlSecInit() < 0) return Fail("xmlSecInit failed");
    if (xmlSecCryptoAppInit(nullptr) < 0) return Fail("xmlSecCryptoAppInit failed");
    if (xmlSecCryptoInit() < 0) return Fail("xmlSecCryptoInit failed");
    xmlSecErrorsDefaultCallbackEnableOutput(0);  // failures come back as errors
    return Ok();
  }();
  return started;
}

// The XML signature library starts with the first signature to check (zelc
// opens it only then). A library that cannot start fails each check as an
// unprocessable signature; the reason is logged once.
struct SignatureLibrary {
  std::mutex mu;
  std::function<Status()> start;  // tests: stands for the library's start
  bool tried = false;
  bool ok = false;
};
SignatureLibrary& SigLib() {
  static SignatureLibrary* l = new SignatureLibrary;
  return *l;
}

// The mutex stays held during the start, so other threads wait for the outcome instead of seeing
// tried set and ok still false. A failure is remembered like a success; only
// SetSignatureLibraryStartForTest clears it.
bool SignatureLibraryReady() {
  auto& lib = SigLib();
  std::lock_guard l(lib.mu);
  if (!lib.tried) {
    lib.tried = true;
    Status st = lib.start ? lib.start() : StartSignatureLibrary();
    lib.ok = static_cast<bool>(st);
    if (!lib.ok) logger::Process().Errorf("Cannot verify XML signatures: {}",
                                          logger::TruncatedError(st.error().Text()));
  }
  return lib.ok;
}

// No DTD, no entities, no network: an assertion needs none of them.
Result<DocPtr> ParseXML(std::string_view text) {
  InitXML();
  if (text.size() > kMaxTokenBytes) return Fail("XML document too large");
  DocPtr d(xmlReadMemory(text.data(), static_cast<int>(text.size()), "assertion.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!d) {
    const xmlError* e = xmlGetLastError();
    return Fail(fmt::format("XML syntax error: {}", e && e->message ? std::string(e->message) : "malformed"));
  }
  if (d->intSubset || d->extSubset) return Fail("XML syntax error: a document type declaration is not accepted");
  return d;
}

std::string_view Local(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// Null in gives null out, so calls can be nested along a path, as for KeyInfo / X509Data /
// X509Certificate, with one check at the end. Only the first match at each level is followed.
const xmlNode* FirstChild(const xmlNode* n, std::string_view name) {
  if (!n) return nullptr;
  for (const xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && Local(c) == name) return c;
  return nullptr;
}

// An absent and an empty attribute both come back as an empty string; HasAttr tells them apart.
// Only attributes without a namespace are found. libxml returns a fresh copy, hence the xmlFree.
std::string Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetNoNsProp(const_cast<xmlNode*>(n), reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string s(reinterpret_cast<char*>(v));
  xmlFree(v);
  return s;
}
bool HasAttr(const xmlNode* n, const char* name) {
  return xmlHasNsProp(const_cast<xmlNode*>(n), reinterpret_cast<const xmlChar*>(name), nullptr) != nullptr;
}

std::string Trim(std::string_view s, std::string_view cut = " \t\n\r") {
  auto b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(cut);
  return std::string(s.substr(b, e - b + 1));
}

// Character data before the first child element, comments skipped.
std::string LeadingText(const xmlNode* n) {
  std::string s;
  for (const xmlNode* c = n->children; c; c = c->next) {
    // Comments fall through, so the text on both sides of one is joined: ab, a comment and cd give
    // abcd. Text after a child element is not read.
    if (c->type == XML_ELEMENT_NODE) break;
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      s += reinterpret_cast<const char*>(c->content);
  }
  return Trim(s);
}

std::string AllText(const xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  if (!v) return {};
  std::string s(reinterpret_cast<char*>(v));
  xmlFree(v);
  return s;
}

// ---- times -----------------------------------------------------------------

int Digits(std::string_view s, size_t at, size_t n, bool& ok) {
  // The value means something only while ok stays true. ok is cleared here but never set, so a
  // caller can read several fields with one flag and test it once at the end.
  int v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// RFC 3339: "2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)".
Result<Time> ParseRFC3339(std::string_view s) {
  // The length is tested first, which keeps the fixed positions in this condition in range; 20
  // characters is the shortest form, a date, a time and Z. Digits checks its own range, so the
  // calls below may run even when ok is already false.
  bool ok = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't') && s[13] == ':' &&
            s[16] == ':';
  int Y = Digits(s, 0, 4, ok), M = Digits(s, 5, 2, ok), D = Digits(s, 8, 2, ok);
  int h = Digits(s, 11, 2, ok), m = Digits(s, 14, 2, ok), sec = Digits(s, 17, 2, ok);
  size_t i = 19;
  long long nanos = 0;
  if (ok && i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    long long scale = 100000000;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Each digit counts for a tenth of the one before: .25 gives 2 * 100000000 + 5 * 10000000 =
      // 250000000 ns. From the tenth digit on scale is 0, and the length check below refuses such
      // input.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start || i - start > 9) ok = false;
  }
  int offset = 0;
  if (ok && i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (ok && i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = Digits(s, i + 1, 2, ok), om = Digits(s, i + 4, 2, ok);
    if (oh > 23 || om > 59) ok = false;
    // The offset is local time minus UTC, so it is subtracted further down. For +02:00 it is 7200,
    // and 15:04:05 becomes 13:04:05 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    ok = false;
  }
  if (!ok || i != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60)
    return Fail(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", s));
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // Years past the clock's range (about 2262) stand for the end of time
  // rather than overflowing.
  long long t = static_cast<long long>(timegm(&tm)) - offset;
  // One second below the clock's limit leaves room for the nanoseconds added at the end.
  constexpr long long kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (t >= kMaxSeconds) return Time::max();
  if (t <= -kMaxSeconds) return Time::min();
  return Clock::time_point(std::chrono::seconds(t)) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

// Ties a nonce to the assertion it came with: the entry is kept until NotOnOrAfter, past which
// ValidateSAMLAssertion refuses the assertion itself. Without a readable limit the entry lasts
// kNonceLifetime from now.
Time NonceExpiry(std::string_view assertion) {
  auto fallback = Now() + kNonceLifetime;
  auto d = ParseXML(assertion);
  if (!d) return fallback;
  const xmlNode* root = xmlDocGetRootElement(d->get());
  const xmlNode* cond = FirstChild(root, "Conditions");
  if (!cond) return fallback;
  std::string v = Attr(cond, "NotOnOrAfter");
  if (v.empty()) return fallback;
  auto t = ParseRFC3339(v);
  return t ? *t : fallback;
}

// ---- token -----------------------------------------------------------------

Result<std::string> Gunzip(std::string_view in) {
  // Adding 16 to MAX_WBITS makes zlib accept the gzip format only, not a bare zlib stream. From
  // here on each way out has to call inflateEnd.
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: init failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    // Empty or cut-off input can end here as Z_BUF_ERROR, which zlib returns when it can make no
    // progress.
    if (r != Z_OK && r != Z_STREAM_END) {
      inflateEnd(&z);
      return Fail(r == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid data");
    }
    size_t got = sizeof buf - z.avail_out;
    if (out.size() + got > kMaxTokenBytes) {
      inflateEnd(&z);
      return Fail(fmt::format("gzip: token larger than {} bytes", kMaxTokenBytes));
    }
    out.append(buf, got);
    if (r == Z_OK && got == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return Fail("unexpected EOF");
    }
  }
  bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  // Only one gzip member is accepted; a second one, even a valid one, counts as trailing data.
  if (trailing) return Fail("gzip: data after the end of the stream");
  return out;
}

// ---- assertion checks ------------------------------------------------------

bool IssuerWellFormed(const std::string& issuer) {
  xmlURI* u = xmlParseURI(issuer.c_str());
  if (!u) return false;
  bool ok = u->scheme && *u->scheme && u->server && *u->server;
  xmlFreeURI(u);
  return ok;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The caller owns the returned certificate. d2i_X509 moves p past what it read, so comparing p
// with the end refuses extra bytes after the certificate; X509_free accepts the null of a failed
// parse.
Result<X509*> ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return Fail("x509: malformed certificate");
  }
  return x;
}

// The reference must name the root and use only canonicalisation and the
// enveloped-signature transform, so that what was digested is the very
// element the other checks read (no signature wrapping).
Status CheckReference(const xmlNode* signedInfo, const std::string& rootID) {
  const xmlNode* ref = nullptr;
  int refs = 0;
  for (const xmlNode* c = signedInfo->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && Local(c) == "Reference") {
      ref = c;
      ++refs;
    }
  if (refs != 1) return Fail(fmt::format("expected one reference, found {}", refs));
  // For the ID _a1 the URI must be exactly #_a1. An empty URI, which stands for the whole
  // document, is refused too.
  if (rootID.empty() || Attr(ref, "URI") != "#" + rootID)
    return Fail(fmt::format("reference \"{}\" does not name the assertion", Attr(ref, "URI")));
  if (const xmlNode* ts = FirstChild(ref, "Transforms")) {
    for (const xmlNode* t = ts->children; t; t = t->next) {
      if (t->type != XML_ELEMENT_NODE) continue;
      std::string a = Attr(t, "Algorithm");
      if (a != "http://www.w3.org/2000/09/xmldsig#enveloped-signature" && a != "http://www.w3.org/2001/10/xml-exc-c14n#" &&
          a != "http://www.w3.org/2001/10/xml-exc-c14n#WithComments" &&
          a != "http://www.w3.org/TR/2001/REC-xml-c14n-20010315")
        return Fail(fmt::format("transform {} is not accepted", a));
    }
  }
  return Ok();
}

// Runs the checks on structure and certificate first, then hands sig to the library with a key
// chosen here. sig must have a SignedInfo child, because CheckReference reads it without a null
// test; ValidateSAMLAssertion has made sure of that. The root's ID is registered in doc, so a
// second call on the same document fails.
Status VerifyXMLSignature(xmlDoc* doc, xmlNode* root, xmlNode* sig) {
  // Exactly one element carries the ID that the reference names.
  std::string id = Attr(root, "ID");
  xmlAttr* idAttr = xmlHasNsProp(root, reinterpret_cast<const xmlChar*>("ID"), nullptr);
  if (!idAttr) return Fail("the assertion has no ID");
  if (xmlGetID(doc, reinterpret_cast<const xmlChar*>(id.c_str())) != nullptr)
    return Fail("the assertion's ID is not unique");
  // Without a DTD libxml does not treat a plain ID attribute as an identifier, so it is registered
  // by hand; otherwise the library could not resolve the reference.
  if (!xmlAddID(nullptr, doc, reinterpret_cast<const xmlChar*>(id.c_str()), idAttr))
    return Fail("the assertion's ID is not unique");
  if (auto st = CheckReference(FirstChild(sig, "SignedInfo"), id); !st) return st;

  // The signer's certificate: the one in KeyInfo, which must be trusted, or
  // the only trusted one when KeyInfo names none.
  std::vector<std::string> trusted;
  {
    std::shared_lock l(gCertMu);
    trusted = gTrusted;
  }
  std::string der;
  const xmlNode* certNode = FirstChild(FirstChild(FirstChild(sig, "KeyInfo"), "X509Data"), "X509Certificate");
  if (certNode) {
    // Whole DER values are compared, so the certificate itself must be in the list; one merely
    // issued by a listed certificate is not enough.
    auto d = util::crypto::Base64Decode(Trim(AllText(certNode)));
    if (!d) return Fail(fmt::format("certificate in KeyInfo: {}", d.error().Text()));
    bool found = false;
    for (const auto& t : trusted) found = found || t == *d;
    if (!found) return Fail("Could not verify certificate against trusted certs");
    der = *d;
  } else {
    if (trusted.size() != 1) return Fail("Could not verify certificate against trusted certs");
    der = trusted[0];
  }
  auto x = ParseDER(der);
  if (!x) return Fail(x.error());
  std::unique_ptr<X509, X509Free> cert(*x);
  time_t now = Clock::to_time_t(Now());
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &now) > 0 ||
      X509_cmp_time(X509_get0_notAfter(cert.get()), &now) < 0)
    return Fail("Cert is not valid at this time");
  if (!SignatureLibraryReady()) return Fail("the signature could not be processed");
  EVP_PKEY* pk = X509_get_pubkey(cert.get());
  if (!pk) return Fail("certificate without a public key");
  // A successful adopt hands pk to data, and a successful xmlSecKeySetValue hands data to key.
  // Each failure path therefore frees only what has not been passed on yet.
  xmlSecKeyDataPtr data = xmlSecOpenSSLEvpKeyAdopt(pk);
  if (!data) {
    EVP_PKEY_free(pk);
    return Fail("unusable signing key");
  }
  xmlSecKeyPtr key = xmlSecKeyCreate();
  if (!key || xmlSecKeySetValue(key, data) < 0) {
    xmlSecKeyDataDestroy(data);
    if (key) xmlSecKeyDestroy(key);
    return Fail("unusable signing key");
  }
  xmlSecDSigCtxPtr d = xmlSecDSigCtxCreate(nullptr);
  if (!d) {
    xmlSecKeyDestroy(key);
    return Fail("out of memory");
  }
  // With the key preset, the library does not look for one in KeyInfo, so the certificate matched
  // above is the one that decides.
  d->signKey = key;  // owned by the context from here on
  // Only what an assertion signature needs.
  bool enabled = xmlSecDSigCtxEnableSignatureTransform(d, xmlSecTransformExclC14NId) >= 0 &&
                 xmlSecDSigCtxEnableSignatureTransform(d, xmlSecTransformExclC14NWithCommentsId) >= 0 &&
                 xmlSecDSigCtxEnableSignatureTransform(d, xmlSecTransformInclC14NId) >= 0 &&
                 xmlSecDSigCtxEnableSignatureTransform(d, xmlSecTransformRsaSha256Id) >= 0 &&
                 xmlSecDSigCtxEnableReferenceTransform(d, xmlSecTransformEnvelopedId) >= 0 &&
                 xmlSecDSigCtxEnableReferenceTransform(d, xmlSecTransformExclC14NId) >= 0 &&
                 xmlSecDSigCtxEnableReferenceTransform(d, xmlSecTransformExclC14NWithCommentsId) >= 0 &&
                 xmlSecDSigCtxEnableReferenceTransform(d, xmlSecTransformInclC14NId) >= 0 &&
                 xmlSecDSigCtxEnableReferenceTransform(d, xmlSecTransformSha256Id) >= 0 &&
                 xmlSecDSigCtxEnableReferenceTransform(d, xmlSecTransformSha384Id) >= 0 &&
                 xmlSecDSigCtxEnableReferenceTransform(d, xmlSecTransformSha512Id) >= 0;
  // xmlSecDSigCtxVerify returns a negative value only when processing breaks. A signature that
  // does not match still returns normally and shows in status, so both have to be looked at.
  Status out = Ok();
  if (!enabled) {
    out = Fail("transform setup failed");
  } else if (xmlSecDSigCtxVerify(d, sig) < 0) {
    out = Fail("the signature could not be processed");
  } else if (d->status != xmlSecDSigStatusSucceeded) {
    out = Fail("signature mismatch");
  } else if (xmlSecPtrListGetSize(&d->signedInfoReferences) != 1) {
    out = Fail("expected one verified reference");
  }
  xmlSecDSigCtxDestroy(d);
  return out;
}

// Goes from cheap to costly: shape, algorithm, time limits and issuer come before the XML
// signature, and the first failure decides the message. Nothing read early may be relied on until
// the signature check at the end has passed.
Status ValidateSAMLAssertion(std::string_view text) {
  auto doc = ParseXML(text);
  if (!doc) return Fail(fmt::format("failed to parse SAML assertion: {}", doc.error().Text()));
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!root) return Fail("failed to parse SAML assertion: empty document");
  if (Attr(root, "Version") != "2.0") return Fail("unsupported SAML version, expected 2.0");
  const xmlNode* issuer = FirstChild(root, "Issuer");
  std::string issuerText = issuer ? LeadingText(issuer) : "";
  if (issuerText.empty()) return Fail("SAML assertion missing issuer");
  xmlNode* sig = const_cast<xmlNode*>(FirstChild(root, "Signature"));
  if (!sig) return Fail("SAML assertion missing required signature");
  const xmlNode* si = FirstChild(sig, "SignedInfo");
  if (!si) return Fail("SAML assertion missing SignedInfo");
  const xmlNode* sm = FirstChild(si, "SignatureMethod");
  if (!sm) return Fail("SAML assertion missing SignatureMethod");
  const xmlNode* sv = FirstChild(sig, "SignatureValue");
  if (!sv || LeadingText(sv).empty()) return Fail("SAML assertion missing required signature value");
  if (std::string a = Attr(sm, "Algorithm"); a != kRSASHA256)
    return Fail(fmt::format("unsupported signature algorithm: {}", a));
  if (const xmlNode* cond = FirstChild(root, "Conditions")) {
    Time now = Now();
    if (std::string nb = Attr(cond, "NotBefore"); !nb.empty()) {
      auto t = ParseRFC3339(nb);
      if (!t) return Fail(Error::WithCause(fmt::format("SAML assertion has unparseable NotBefore \"{}\": {}", nb, t.error().Text()), t.error()));
      if (now < *t) return Fail("SAML assertion not yet valid (before NotBefore)");
    }
    if (std::string na = Attr(cond, "NotOnOrAfter"); !na.empty()) {
      auto t = ParseRFC3339(na);
      if (!t)
        return Fail(Error::WithCause(fmt::format("SAML assertion has unparseable NotOnOrAfter \"{}\": {}", na, t.error().Text()), t.error()));
      if (now > *t) return Fail("SAML assertion expired (after NotOnOrAfter)");
    }
  }
  if (!IssuerWellFormed(issuerText)) return Fail(fmt::format("SAML issuer is not a well-formed URL: {}", issuerText));
  if (auto st = VerifyXMLSignature(doc->get(), root, sig); !st)
    return Fail(fmt::format("SAML signature verification failed: XML-DSIG validation: {}", st.error().Text()));
  return Ok();
}

// ---- header parameters -----------------------------------------------------

constexpr std::string_view kBlanks = " \t\n";

std::string TrimLeft(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b));
}

// Cuts the value at commas, then joins pieces again until one ends in a quote, which restores
// commas inside quoted values: a="x,y",b="z" is cut into a="x and y" and b="z", and the first two
// become a="x,y" again. A piece that never reaches a closing quote empties the whole result, not
// just its own entry.
std::map<std::string, std::string> ParseHeaderTokens(std::string_view value) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    auto comma = value.find(',', start);
    pieces.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string piece = TrimLeft(pieces[i]);
    // Checked in place: copying the growing piece on every join would make a
    // long header of unquoted commas cost quadratic time.
    auto endsInQuote = [](const std::string& p) {
      auto e = p.find_last_not_of(kBlanks);
      return e != std::string::npos && p[e] == '"';
    };
    while (!endsInQuote(piece)) {
      if (++i >= pieces.size()) return {};
      piece += ",";
      piece += pieces[i];
    }
    auto eq = piece.find('=');
    if (eq == std::string::npos) continue;  // a quoted piece without a name: skipped
    // Cut at the first equals sign only, so the = padding at the end of a base64 value stays in
    // val.
    std::string name = Trim(std::string_view(piece).substr(0, eq), kBlanks);
    std::string val = Trim(std::string_view(piece).substr(eq + 1), " \t\n\"");
    // A repeated name adds to its earlier value: token="ab",token="cd" gives abcd, so a long value
    // can be sent in parts.
    out[name] += val;
  }
  return out;
}

// Host line and the ports tried, from the Host value as received.
std::pair<std::string, std::vector<std::string>> HostCandidates(const std::string& hostValue) {
  std::string host = hostValue, port;
  bool split = false;
  // Bracketed IPv6: [::1]:8443 gives host ::1, without the brackets, and port 8443.
  if (hostValue.starts_with("[")) {
    auto close = hostValue.find(']');
    if (close != std::string::npos && (close + 1 == hostValue.size() || hostValue[close + 1] == ':')) {
      host = hostValue.substr(1, close - 1);
      port = close + 1 < hostValue.size() ? hostValue.substr(close + 2) : "";
      split = close + 1 < hostValue.size();
      if (!split) host = hostValue;  // "[::1]" alone has no port to split off
    }
  } else if (auto c = hostValue.find(':'); c != std::string::npos && hostValue.find(':', c + 1) == std::string::npos) {
    // A single colon splits name and port. A bare address such as ::1 has more than one and is
    // kept whole.
    host = hostValue.substr(0, c);
    port = hostValue.substr(c + 1);
    split = true;
  }
  if (!split) port.clear();
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::vector<std::string> ports;
  // The port is part of the signed text, and a client may have signed a default port either
  // written out or left out. No port is tried as empty, 443 and 80; 443 as 443 and empty; 8443
  // only as itself.
  if (port.empty())
    ports = {"", "443", "80"};
  else if (port == "443" || port == "80")
    ports = {port, ""};
  else
    ports = {port};
  return {host, ports};
}

// EVP_PKEY_verify takes the digest, not the text, so the SHA-256 is computed here and named
// through the signature digest setting. Only a result of 1 counts as verified, since failures come
// back as 0 or negative numbers.
Status VerifyRSA(EVP_PKEY* key, const std::string& text, const std::string& sig) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md) == nullptr) {
    return Fail("crypto/rsa: verification error");
  }
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = c && EVP_PKEY_verify_init(c) > 0 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) > 0 &&
            EVP_PKEY_verify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), md, sizeof md) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) return Fail("crypto/rsa: verification error");
  return Ok();
}

// The lookup and the insert happen under one exclusive lock, so of two requests with the same
// nonce that both got this far just one succeeds. Purging comes first, so expired entries do not
// count against the limit. A full cache refuses the new request instead of dropping a live entry,
// because a dropped nonce could be used again.
Status CheckAndAddNonce(const std::string& nonce, Time expiry) {
  auto& c = Nonces();
  std::unique_lock l(c.mu);
  Time now = Now();
  for (auto it = c.seen.begin(); it != c.seen.end();) it = it->second < now ? c.seen.erase(it) : std::next(it);
  if (c.seen.contains(nonce)) return Fail(kReplay);
  if (c.seen.size() >= gMaxNonces) return Fail("too many signed requests at once; try again later");
  c.seen.emplace(nonce, expiry);
  return Ok();
}

}  // namespace

// Replaces the whole list rather than adding to it. With an empty list each XML signature check
// fails.
void RegisterTrustedSTSSigningCerts(std::vector<std::string> certsDER) {
  std::unique_lock l(gCertMu);
  gTrusted = std::move(certsDER);
}

void SetSigningCertsRefresh(std::function<Status(const Context&)> refresh) {
  std::lock_guard l(gHookMu);
  gRefresh = std::move(refresh);
}

void SetClockForTest(std::function<Time()> now) {
  std::lock_guard l(gClockMu);
  gNow = std::move(now);
}

void SetMaxNoncesForTest(size_t n) { gMaxNonces = n; }

// Also forgets the earlier outcome, so the next check starts the library again. With an empty
// function that goes through StartSignatureLibrary, which returns its stored result if it has run
// before.
void SetSignatureLibraryStartForTest(std::function<Status()> start) {
  auto& lib = SigLib();
  std::lock_guard l(lib.mu);
  lib.start = std::move(start);
  lib.tried = false;
  lib.ok = false;
}

void ResetNoncesForTest() {
  std::unique_lock l(Nonces().mu);
  Nonces().seen.clear();
}

// Each header value is parsed by itself, so a quoted value cannot run from one header into the
// next, but parts of the same name are joined in order: token="ab" in one and token="cd" in the
// next give abcd. The prefix is cut from the first value only.
std::map<std::string, std::string> ParseMultiValueHeaderArguments(const std::vector<std::string>& values,
                                                                  std::string_view prefix) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < values.size(); ++i) {
    std::string_view v = values[i];
    if (i == 0 && v.starts_with(prefix)) v.remove_prefix(prefix.size());
    for (auto& [k, val] : ParseHeaderTokens(v)) out[k] += val;
  }
  return out;
}

Status VerifySignedRequest(const Context& ctx, const zelc::http::Request& req, std::string_view body) {
  auto log = logger::WithCtxOpID(ctx);
  std::function<Status(const Context&)> refresh;
  {
    // Copied out so that the hook runs without gHookMu held. Running it first lets newly
    // registered certificates count for this very request.
    std::lock_guard l(gHookMu);
    refresh = gRefresh;
  }
  if (refresh) {
    if (auto st = refresh(ctx); !st)
      log.Warnf("Failed to refresh STS signing certs; proceeding with cached certs: {}",
                logger::TruncatedError(st.error().Text()));
  }
  auto p = ParseMultiValueHeaderArguments(req.header.Values("Authorization"), "SIGN ");
  std::string token = p["token"], nonce = p["nonce"], bodyhash = p["bodyhash"], alg = p["signature_alg"],
              signature = p["signature"];
  if (nonce.empty()) {
    log.Errorf("Nonce is required but not provided");
    return Fail("nonce is required");
  }
  {
    // An early look under the shared lock spares a repeated request the costly checks. It does not
    // reserve the nonce; CheckAndAddNonce decides at the end.
    std::shared_lock l(Nonces().mu);
    if (Nonces().seen.contains(nonce)) {
      log.Errorf("Nonce validation failed: nonce has already been used (replay attack detected)");
      return Fail(kReplay);
    }
  }
  if (alg.empty()) {
    log.Errorf("Signature algorithm is required but not provided");
    return Fail("signature algorithm is required");
  }
  if (alg != "RSA-SHA256") {
    log.Errorf("Signature algorithm is not supported; {}", logger::Truncated(alg));
    return Fail("unsupported signature algorithm");
  }
  auto hash = util::crypto::Base64Decode(bodyhash);
  if (!hash) {
    log.Errorf("Failed to decode bodyhash; '{}', err: {}",
               logger::Truncated(bodyhash), logger::TruncatedError(hash.error().Text()));
    return Fail(hash.error());
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  // Without a digest (OpenSSL missing) there is nothing to compare.
  if (SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md) == nullptr) {
    return Fail("unexpected body hash");
  }
  std::string computed(reinterpret_cast<char*>(md), sizeof md);
  if (*hash != computed) {
    log.Warnf("Sent body hash differs from received body hash; sent: {}, rcvd: {}",
              util::crypto::Base64Encode(*hash), util::crypto::Base64Encode(computed));
    return Fail("unexpected body hash");
  }
  Result<std::string> assertion = util::crypto::Base64Decode(token);
  if (assertion) assertion = Gunzip(*assertion);
  if (!assertion) {
    log.Errorf("Failed to decode/unzip SAML token: {}", logger::TruncatedError(assertion.error().Text()));
    return Fail(assertion.error());
  }
  if (auto st = ValidateSAMLAssertion(*assertion); !st) {
    log.Errorf("SAML assertion validation failed: {}", logger::TruncatedError(st.error().Text()));
    return st;
  }
  // Relies on the validation above: the key comes from the same text whose signature was just
  // checked, so the token's issuer vouches for it.
  auto key = GetHOKTokenPublicKey(*assertion);
  if (!key) {
    log.Errorf("Failed to find HOK public key in token; err: {}", logger::TruncatedError(key.error().Text()));
    return Fail(key.error());
  }
  auto sig = util::crypto::Base64Decode(signature);
  if (!sig) {
    log.Errorf("Failed to decode signature; '{}', err: {}",
               logger::Truncated(signature), logger::TruncatedError(sig.error().Text()));
    return Fail(sig.error());
  }
  auto [hostLine, ports] = HostCandidates(req.host.empty() ? req.header.Get("Host") : req.host);
  Status last = Fail("no port to try");
  for (const auto& port : ports) {
    // Must match the client's text byte for byte: six fields in this order, each closed by a
    // newline, with the body hash as its 32 raw bytes rather than base64. For port 443 the first
    // attempt has 443 in the port field and the second leaves it empty.
    std::string text = nonce + "\n" + req.method + "\n" + req.path + "\n" + hostLine + "\n" + port + "\n" + *hash + "\n";
    last = VerifyRSA(key->get(), text, *sig);
    if (!last) continue;
    // Reached only when the signature holds, so a request that fails to verify neither uses up a
    // nonce nor fills the cache.
    if (auto st = CheckAndAddNonce(nonce, NonceExpiry(*assertion)); !st) {
      log.Errorf("Nonce replay detected on success path: {}", logger::TruncatedError(st.error().Text()));
      return st;
    }
    return Ok();
  }
  log.Errorf("Error while verifying request signature, err: {}", logger::TruncatedError(last.error().Text()));
  return last;
}

// A missing confirmation or method gives false; an error means that the text could not be parsed.
// Only the first SubjectConfirmation is read, and only the end of its method counts:
// urn:oasis:names:tc:SAML:2.0:cm:holder-of-key gives true, the same URN ending in bearer gives
// false.
Result<bool> IsHOKToken(std::string_view assertionXML) {
  auto doc = ParseXML(assertionXML);
  if (!doc) return Fail(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!root) return Fail("failed to parse SAML assertion: empty document");
  const xmlNode* sc = FirstChild(FirstChild(root, "Subject"), "SubjectConfirmation");
  if (!sc || !HasAttr(sc, "Method")) return false;
  return Attr(sc, "Method").ends_with("holder-of-key");
}

Result<std::shared_ptr<EVP_PKEY>> GetHOKTokenPublicKey(std::string_view assertionXML) {
  auto doc = ParseXML(assertionXML);
  if (!doc) return Fail(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  // The first certificate on the path Subject / SubjectConfirmation /
  // SubjectConfirmationData / KeyInfo / X509Data / X509Certificate.
  static constexpr std::string_view kPath[] = {"Subject", "SubjectConfirmation", "SubjectConfirmationData",
                                               "KeyInfo", "X509Data",            "X509Certificate"};
  // Depth-first with a way back: if the first SubjectConfirmation has no certificate below it, the
  // search goes on with the next one, which nested FirstChild calls would not do. std::function
  // lets the lambda call itself.
  std::function<const xmlNode*(const xmlNode*, size_t)> find = [&](const xmlNode* n, size_t depth) -> const xmlNode* {
    if (depth == std::size(kPath)) return n;
    for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || Local(c) != kPath[depth]) continue;
      if (const xmlNode* f = find(c, depth + 1)) return f;
    }
    return nullptr;
  };
  const xmlNode* certNode = root ? find(root, 0) : nullptr;
  if (!certNode) return Fail("token doesn't have HOK certificate");
  auto der = util::crypto::Base64Decode(Trim(AllText(certNode)));
  if (!der) return Fail("failed to PEM-decode");
  auto x = ParseDER(*der);
  if (!x) return Fail(x.error());
  std::unique_ptr<X509, X509Free> cert(*x);
  EVP_PKEY* pk = X509_get_pubkey(cert.get());
  // VerifyRSA sets RSA padding on this key, so other key types are refused here. EVP_PKEY_free
  // accepts null, which covers the first half of the test.
  if (!pk || EVP_PKEY_base_id(pk) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pk);
    return Fail("token HOK certificate doesn't have RSA public key");
  }
  return std::shared_ptr<EVP_PKEY>(pk, EVP_PKEY_free);
}

}  // namespace zelc::krrestlib

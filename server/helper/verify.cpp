/*
 * A TLS peer is judged here from a plain copy of its handshake data, taken once the handshake is
 * done. ConnectionStateFromSSL makes that copy, and the verify functions then work on DER strings
 * without touching the connection. The managed-object entry point tries the thumbprint first and
 * otherwise hands over to VerifyConnection, which picks exactly one of two ways: byte comparison
 * with the supplied certificate, or chain building against the system roots. No state is kept
 * between calls.
 */
#include "server/helper/verify.h"

#include "base/tlsroots/tlsroots.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "server/logger/logger.h"
#include "util/hashmode/hashmode.h"

namespace zelc::helper {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances the pointer it is given, so it gets a local copy. The result is null when the
// bytes do not parse, and callers must test for that.
X509Ptr FromDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

// The first i2d_X509 call only measures; the second writes into the buffer and moves p past the
// end, which is why out keeps its own start. An encoding failure gives an empty string.
std::string ToDER(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(size_t(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

std::string_view TrimView(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// One PEM certificate: the text must be exactly one CERTIFICATE block.
Result<X509Ptr> ParsePEM(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string_view t = TrimView(text);
  if (!t.starts_with(kBegin) || !t.ends_with(kEnd)) return Fail("failed to parse certificate PEM");
  // The BIO reads straight from the caller's text without copying it, and the view need not end in
  // a null byte, so the length is passed explicitly.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(t.data(), int(t.size())), BIO_free);
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) return Fail("x509: malformed certificate");
  return x;
}

// The supplied text is parsed before the peer is looked at, so a bad certificate is reported even
// when there is no leaf.
Status MatchCertificate(const Context& ctx, std::string_view userCert, const ConnectionState& state) {
  auto log = logger::WithCtxOpID(ctx);
  auto cert = ParsePEM(userCert);
  if (!cert) {
    log.Errorf("Cert provided by user is not valid: {}", cert.error().Text());
    return Fail(cert.error());
  }
  if (state.PeerCertificates.empty()) {
    log.Error("Cannot validate cert as leaf cert is not present.");
    return Fail("no leaf certificate");
  }
  // Both sides are compared as DER, so line breaks or outer blanks in the supplied PEM make no
  // difference. Equal bytes are the whole test; the issuer, dates and server name play no part.
  if (state.PeerCertificates.front() == ToDER(cert->get())) {
    log.Info("Successfully matched connection certificate with the provided certificate");
    return Ok();
  }
  return Fail("unknown certificate");
}

// purpose 0: any use of the leaf.
Status VerifySystemCA(const ConnectionState& state, int purpose) {
  if (state.PeerCertificates.empty()) return Fail("no leaf certificate");
  X509Ptr leaf = FromDER(state.PeerCertificates.front());
  if (!leaf) return Fail("x509: malformed certificate");
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  // Index 0 is the leaf under test. The rest only help to build the path and gain no trust by
  // being sent.
  for (size_t i = 1; i < state.PeerCertificates.size(); ++i) {
    X509Ptr c = FromDER(state.PeerCertificates[i]);
    if (!c) return Fail("x509: malformed certificate");
    // The stack takes over the certificate, and its deleter frees the elements together with the
    // stack.
    sk_X509_push(chain.get(), c.release());
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(tlsroots::SystemRoots(), X509_STORE_free);
  if (!store) return Fail("x509: cannot load system roots");
  // The context borrows the store, leaf and chain. Being declared last it is destroyed first,
  // while they still exist.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!vctx || X509_STORE_CTX_init(vctx.get(), store.get(), leaf.get(), chain.get()) != 1) {
    return Fail("x509: cannot start verification");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  if (purpose != 0) X509_VERIFY_PARAM_set_purpose(param, purpose);
  if (!state.ServerName.empty()) {
    in6_addr a6;
    in_addr a4;
    bool ip = ::inet_pton(AF_INET, state.ServerName.c_str(), &a4) == 1 ||
              ::inet_pton(AF_INET6, state.ServerName.c_str(), &a6) == 1;
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, state.ServerName.c_str())
                : X509_VERIFY_PARAM_set1_host(param, state.ServerName.c_str(), state.ServerName.size());
    if (ok != 1) return Fail("x509: cannot set the expected host name");
  }
  if (X509_verify_cert(vctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(vctx.get());
    return Fail(std::string("x509: ") + X509_verify_cert_error_string(code));
  }
  return Ok();
}

}  // namespace

// Each byte gives its high digit first, so 0x3F becomes "3F". Twenty bytes make 40 digits and 19
// colons, 59 characters in all. Letter case and separators matter to whoever compares the text.
std::string ThumbprintSHA1(std::string_view der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    if (i) out += ':';
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

// Only a completely empty text selects the system authorities. A text of blanks alone still counts
// as supplied and fails in ParsePEM.
Status VerifyConnection(const Context& ctx, std::string_view userCert, const ConnectionState& state) {
  auto log = logger::WithCtxOpID(ctx);
  if (!userCert.empty()) {
    log.Info("Performing certificate-based verification");
    Status m = MatchCertificate(ctx, userCert, state);
    if (m) return m;
    // A pinned certificate stands even behind a proxy: the system's
    // authorities are not a substitute for what the user chose to trust.
    log.Errorf("Failed to validate certificate of the remote: {}", m.error().Text());
    return m;
  }
  log.Info("Performing system CA-based verification");
  return VerifySystemCA(state, X509_PURPOSE_SSL_SERVER);
}

// The empty server name skips the name check and purpose 0 leaves the use of the leaf open. An
// empty list fails for want of a leaf.
Status VerifyChainToSystemRoots(const std::vector<std::string>& der) {
  return VerifySystemCA(ConnectionState{der, ""}, 0);
}

// A known thumbprint ends the check before userCert is considered. A null client, a disallowed
// SHA-1, an absent leaf or an unknown thumbprint all lead on to VerifyConnection, so none of them
// is a refusal by itself.
Status VerifyKaltolibConnection(const Context& ctx, const ThumbprintTrust* client, std::string_view userCert,
                                const ConnectionState& state) {
  auto log = logger::WithCtxOpID(ctx);
  if (client != nullptr) {
    auto sha1 = util::hashmode::IsHashAlgorithmSupported("SHA-1");
    bool allowed = sha1.supported;
    if (!sha1.status) {
      // A list that cannot be read blocks no connection: the thumbprint
      // still has to be one the client already trusts.
      log.Warnf("Failed to check if SHA1 is enabled, defaulting to allowed: {}", sha1.status.error().Text());
      allowed = true;
    }
    if (allowed && !state.PeerCertificates.empty()) {
      log.Info("SHA1 allowed or configuration not found");
      if (client->KnownThumbprint(ThumbprintSHA1(state.PeerCertificates.front()))) {
        log.Info("kaltolib has already trusted the peer");
        return Ok();
      }
    }
  }
  return VerifyConnection(ctx, userCert, state);
}

ConnectionState ConnectionStateFromSSL(const ssl_st* ssl) {
  ConnectionState st;
  SSL* s = const_cast<SSL*>(ssl);
  // This chain still belongs to the connection, so it is copied and not freed.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) st.PeerCertificates.push_back(ToDER(sk_X509_value(chain, i)));
  }
  if (st.PeerCertificates.empty()) {
    // Unlike the chain, this call returns a reference of its own, which has to be freed here.
    if (X509* leaf = SSL_get1_peer_certificate(s)) {
      st.PeerCertificates.push_back(ToDER(leaf));
      X509_free(leaf);
    }
  }
  if (const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) st.ServerName = name;
  return st;
}

}  // namespace zelc::helper

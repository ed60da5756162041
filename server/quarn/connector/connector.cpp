#include "server/quarn/connector/connector.h"

#include <atomic>

#include <cctype>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "kaltolib/sts/sts.h"
#include "server/component/network/network.h"
#include "server/helper/verify.h"
#include "server/logger/logger.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "server/util/tls/tls.h"

namespace zelc::connector {

namespace {

namespace tls = util::tls;

namespace http = util::http;
namespace qurl = util::quarnurl;
namespace client = quarn::protocol::client;

constexpr size_t kMaxSessionAnswer = 1 << 20;

std::mutex gLocalMu;
std::function<Result<bool>(const Context&, std::string_view)> gIsLocal;
std::optional<std::string> gLocalRoots;

bool IsLocalConnection(const Context& ctx, const Connection& conn) {
  if (conn.Auth == "token") return true;
  std::function<Result<bool>(const Context&, std::string_view)> f;
  {
    std::lock_guard l(gLocalMu);
    f = gIsLocal;
  }
  auto r = f ? f(ctx, conn.Host) : component::network::IsLocalAddress(ctx, conn.Host);
  return r && *r;  // a failed check counts as remote
}

// The first PEM block, of any type; empty text: none.
Result<std::optional<std::string>> DecodeAndParse(std::string_view pem) {
  if (pem.empty()) return std::optional<std::string>();
  auto der = qurl::CertificateDER(pem);
  if (!der) return Fail("failed to decode the pem block");
  return std::optional<std::string>(std::move(*der));
}

std::string Sha256Hex(std::string_view der) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : md) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Without a certificate the peer must verify against the system's roots;
// with one its leaf must be that certificate, proxy or not.
tls::Settings VerifyingSettings(const Context& ctx, std::string certPEM) {
  tls::Settings s;
  s.InsecureSkipVerify = true;
  s.VerifyConnection = [ctx, certPEM](const helper::ConnectionState& st) {
    return helper::VerifyConnection(ctx, certPEM, st);
  };
  return s;
}

std::atomic<int64_t> gCallTimeoutMs{kCallTimeout.count()};

http::Duration CallTimeout() { return http::Duration(gCallTimeoutMs.load()); }

http::ClientPtr GetHTTPClient(const Context& ctx, std::string_view certPEM) {
  http::ClientOptions o;
  o.TLS = VerifyingSettings(ctx, std::string(certPEM));
  // A caller without a deadline still gets one: a peer that stops
  // answering must not hold the call for good.
  o.Timeout = CallTimeout();
  o.NoProxy = true;
  return http::NewClient(ctx, o);
}

// The certificate header for the sidecar, as a request processor of the
// framework's transport; nothing without the sidecar or a certificate.
quarn::core::RequestProcessor CertProcessor(const Context& ctx, std::optional<std::string> der) {
  auto p = std::make_shared<qurl::ExternalCertProcessor>(ctx, std::move(der));
  return [p](quarn::core::OutgoingRequest& r) -> Status {
    http::Header h;
    p->Process(h);
    for (const auto& [k, v] : h.All()) r.headers.emplace(k, v);
    return Ok();
  };
}

// Overwrites a copy of key material before its memory goes back.
void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// A PKCS #1 PEM of the signer's RSA key under the block type "PRIVATE KEY".
// The PEM is the one copy left: the DER and the Base64 text are wiped, and
// every buffer is sized up front, so no growth leaves a copy behind.
Result<std::string> RSAKeyPEM(const kalto::sts::Signer& s) {
  EVP_PKEY* k = s.Cert && s.Cert->Key ? s.Cert->Key.get() : nullptr;
  if (!k || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return Fail("unable to cast the private key to type RSA");
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(k, &der);  // PKCS #1 for an RSA key
  if (n <= 0) return Fail("unable to cast the private key to type RSA");
  std::string b64 = util::crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----\n", kEnd = "-----END PRIVATE KEY-----\n";
  std::string pem;
  pem.reserve(kBegin.size() + b64.size() + b64.size() / 64 + 1 + kEnd.size());
  pem += kBegin;
  for (size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem += '\n';
  }
  pem += kEnd;
  Wipe(b64);
  return pem;
}

Result<Uri> SessionURL(const Context& ctx, const Connection& conn, bool local, std::string_view path) {
  if (local) return qurl::Local(ctx, path);
  auto u = qurl::URL(conn.Host, conn.Port, path);
  if (!u) return Fail(u.error());
  auto sel = qurl::ExternalProxyAutoSelect(ctx, *u, conn.InsecureSkipVerify, conn.Certificate, "");
  if (!sel) return Fail(sel.error());
  if (!*sel) return Fail("no URL for the session endpoint");
  return **sel;
}

Result<http::Request> PrepareRequest(const Context& ctx, const Uri& url, const Connection& conn, bool local) {
  auto log = logger::WithCtxOpID(ctx);
  http::Request req;
  req.Method = "POST";
  req.URL = url.String();
  if (local) {
    auto signer = ssolib::GetHOKSigner(ctx);
    if (!signer) {
      log.Errorf("Failed to get signer: {}", logger::TruncatedError(signer.error().Text()));
      return Fail(signer.error());
    }
    kalto::soap::HttpRequest sreq;
    sreq.Method = req.Method;
    sreq.URL = req.URL;
    if (auto st = (*signer)->SignRequest(sreq); !st) {
      log.Errorf("Failed to get signer: {}", logger::TruncatedError(st.error().Text()));
      return Fail(st.error());
    }
    req.Headers.Set("Authorization", sreq.Headers.Get("Authorization"));
    return req;
  }
  req.Headers.Set("Authorization",
                  "Basic " + util::crypto::Base64Encode(conn.Username + ":" + conn.Password.Value()));
  if (qurl::EnvoyServicesAvailable(ctx)) {
    auto cert = DecodeAndParse(conn.Certificate);
    if (!cert) {
      log.Errorf("Failed to parse provided certificate: {}", logger::TruncatedError(cert.error().Text()));
      return Fail(cert.error());
    }
    if (*cert) req.Headers.Add(http::CanonicalHeaderKey(qurl::kCertHeader), util::crypto::Base64Encode(**cert));
  }
  return req;
}

Result<http::ClientPtr> PrepareHttpClient(const Context& ctx, const Connection& conn, const Uri& url, bool local) {
  if (local) {
    std::lock_guard l(gLocalMu);
    if (!gLocalRoots) return http::NewClient(ctx);
    http::ClientOptions o;
    o.TLS = tls::Settings{};
    o.TLS->RootCAs = *gLocalRoots;
    return http::NewClient(ctx, o);
  }
  const bool sidecar = qurl::EnvoyServicesAvailable(ctx);
  tls::Settings s;
  s.InsecureSkipVerify = conn.InsecureSkipVerify;
  if (!conn.InsecureSkipVerify && !conn.Certificate.empty() && !sidecar) {
    auto c = util::certificates::Parse(conn.Certificate);
    if (!c) return Fail(c.error());
    s = VerifyingSettings(ctx, conn.Certificate);
  } else if (conn.InsecureSkipVerify && !sidecar) {
    // No verification was asked for: the peer is still held to the
    // certificate it showed the first time, before credentials go to it.
    s.VerifyConnection = [ctx, url](const helper::ConnectionState& st) -> Status {
      if (st.PeerCertificates.empty()) return Fail("the peer sent no certificate");
      return qurl::TrustOnFirstUse(ctx, url, Sha256Hex(st.PeerCertificates.front()));
    };
  }
  http::ClientOptions o;
  o.TLS = s;
  // A caller without a deadline still gets one: a peer that stops
  // answering must not hold the call for good.
  o.Timeout = CallTimeout();
  auto c = http::NewClient(ctx, o);
  if (sidecar) c->transport.UnixSocket = util::file::Name(std::string(qurl::kSidecarSocket));
  return c;
}

}  // namespace

void SetCallTimeoutForTest(std::optional<util::http::Duration> d) {
  gCallTimeoutMs.store(d ? d->count() : kCallTimeout.count());
}

void SetLocalAddressCheck(std::function<Result<bool>(const Context&, std::string_view)> f) {
  std::lock_guard l(gLocalMu);
  gIsLocal = std::move(f);
}

void SetLocalRootsForTest(std::optional<std::string> pem) {
  std::lock_guard l(gLocalMu);
  gLocalRoots = std::move(pem);
}

Result<ConnectorPtr> LocalSAMLConnector(const Context& ctx, const Uri& url) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Requesting a SAML token to communicate locally");
  auto signer = ssolib::GetHOKSigner(ctx);
  if (!signer) {
    log.Errorf("Unable to fetch HOK Signer: {}", logger::TruncatedError(signer.error().Text()));
    return Fail(signer.error());
  }
  log.Infof("Extracting the private key from the certificate");
  auto key = RSAKeyPEM(**signer);
  if (!key) {
    log.Errorf("Unable to cast the private key to type RSA");
    return Fail(key.error());
  }
  // Moved, not copied: the security context holds the one PEM.
  auto sc = quarn::core::NewSAMLSecurityContext((*signer)->Token, std::any(std::move(*key)));
  sc->SetProperty("signatureAlgorithm", std::string("RS256"));
  auto c = client::NewConnector(url.String(), {client::WithHttpClient(GetHTTPClient(ctx, "")),
                                               client::WithSecurityContext(sc)});
  log.Infof("Returning local KR Quarn connector: {}", logger::Truncated(c->Address()));
  return c;
}

namespace {
// The parser has refused malformed escapes already.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

Result<ConnectorPtr> UserPasswordConnector(const Context& ctx, Uri& url, std::string_view certificatePEM) {
  auto httpClient = GetHTTPClient(ctx, certificatePEM);
  std::string user, password;
  if (url.HasUserInfo()) {
    const std::string& ui = url.UserInfo();
    auto colon = ui.find(':');
    // User information is percent-encoded in a URL.
    user = PercentDecode(ui.substr(0, colon));
    if (colon != std::string::npos) password = PercentDecode(ui.substr(colon + 1));
  }
  std::string text = url.Scheme() + "://" + url.Host() + (url.Port().empty() ? "" : ":" + url.Port()) + url.Path();
  if (!url.Query().empty()) text += "?" + url.Query();
  auto plain = Uri::Parse(text);
  if (!plain) return Fail(plain.error());
  url = *plain;
  auto der = DecodeAndParse(certificatePEM);
  std::optional<std::string> cert = der ? *der : std::nullopt;
  return client::NewConnector(url.String(),
                              {client::WithHttpClient(httpClient),
                               client::WithSecurityContext(quarn::core::NewUserPasswordSecurityContext(user, password)),
                               client::WithRequestProcessors({CertProcessor(ctx, cert)})});
}

Result<std::pair<http::ClientPtr, std::string>> GetSessionID(const Context& ctx, const Connection& conn) {
  auto log = logger::WithCtxOpID(ctx);
  const bool local = IsLocalConnection(ctx, conn);
  auto url = SessionURL(ctx, conn, local, kSessionPath);
  if (!url) return Fail(url.error());
  auto req = PrepareRequest(ctx, *url, conn, local);
  if (!req) {
    log.Errorf("Failed to create the request: {}", logger::TruncatedError(req.error().Text()));
    return Fail(req.error());
  }
  auto hc = PrepareHttpClient(ctx, conn, *url, local);
  if (!hc) {
    log.Errorf("Failed to create the http client: {}", logger::TruncatedError(hc.error().Text()));
    return Fail(hc.error());
  }
  auto resp = (*hc)->Do(ctx, std::move(*req));
  if (!resp) {
    log.Errorf("Failed to get the session ID: {}", logger::TruncatedError(resp.error().Text()));
    return Fail(resp.error());
  }
  if (resp->StatusCode != 200) {
    log.Errorf("Unexpected status code returned from session endpoint: {}", logger::Truncated(resp->Status));
    resp->Close();
    return Fail(fmt::format("unexpected status code from session endpoint: {}", resp->Status));
  }
  auto body = resp->ReadAll(kMaxSessionAnswer);
  resp->Close();
  if (!body) {
    log.Errorf("Failed to read the response body: {}", logger::TruncatedError(body.error().Text()));
    return Fail(body.error());
  }
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      std::string lower;
      for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "value" && v.is_string()) return std::pair{*hc, v.get<std::string>()};
    }
  }
  Error e(j.is_discarded() ? "invalid character in the session answer" : "the session answer has no text \"value\"");
  log.Errorf("Failed to unmarshal '{}' to session ID: {}", logger::Truncated(*body), logger::TruncatedError(e.Text()));
  return Fail(e);
}

Result<ConnectorPtr> SessionConnector(const Context& ctx, const Connection& conn) {
  auto log = logger::WithCtxOpID(ctx);
  auto s = GetSessionID(ctx, conn);
  if (!s) {
    log.Errorf("Failed to create a session: {}", logger::TruncatedError(s.error().Text()));
    return Fail(s.error());
  }
  auto sc = quarn::core::NewSessionSecurityContext(s->second);
  if (IsLocalConnection(ctx, conn)) {
    auto u = qurl::Local(ctx, "/api");
    if (!u) return Fail(u.error());
    return client::NewConnector(u->String(), {client::WithHttpClient(s->first), client::WithSecurityContext(sc)});
  }
  auto cert = DecodeAndParse(conn.Certificate);
  if (!cert) {
    log.Errorf("Failed to parse provided certificate: {}", logger::TruncatedError(cert.error().Text()));
    return Fail(cert.error());
  }
  auto address = SessionURL(ctx, conn, false, "/api");
  if (!address) return Fail(address.error());
  return client::NewConnector(address->String(), {client::WithHttpClient(s->first), client::WithSecurityContext(sc),
                                                  client::WithRequestProcessors({CertProcessor(ctx, *cert)})});
}

Result<ConnectorPtr> ApplianceManagementConnector(const Context& ctx) {
  auto u = qurl::LocalPlomvar(ctx, "/api");
  if (!u) return Fail(u.error());
  auto c = LocalSAMLConnector(ctx, *u);
  if (!c) logger::WithCtxOpID(ctx).Errorf("Unable to instantiate the Quarn controller: {}",
                                          logger::TruncatedError(c.error().Text()));
  return c;
}

Result<update::PolicyClientPtr> GetPolicyClient(const Context& ctx) {
  auto c = ApplianceManagementConnector(ctx);
  if (!c) {
    logger::WithCtxOpID(ctx).Error("Error while getting policy client ");
    return Fail(c.error());
  }
  return update::NewPolicyClient(*c);
}

http::ClientPtr OperatorHTTPClient() {
  auto c = std::make_shared<http::Client>();
  c->transport.UnixSocket = util::file::Name(std::string(kOperatorSocket));
  c->transport.ConnectTimeout = std::chrono::seconds(5);
  c->transport.DisableKeepAlives = true;
  c->Timeout = std::chrono::seconds(10);
  return c;
}

ConnectorPtr GetOperatorConnectorWithContext(std::shared_ptr<quarn::core::SecurityContext> sc,
                                             std::shared_ptr<quarn::core::ApplicationContext> ac) {
  return client::NewConnector(std::string(kOperatorAddress),
                              {client::UsingRest(), client::WithHttpClient(OperatorHTTPClient()),
                               client::WithApplicationContext(std::move(ac)), client::WithSecurityContext(std::move(sc))});
}

}  // namespace zelc::connector

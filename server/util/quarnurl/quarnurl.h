// URLs of outbound calls. On appliances that have the sidecar proxy
// (version 9.0.0 and later) outbound HTTPS goes as plain HTTP to the sidecar
// on localhost, the remote host, port and trust rule encoded in the path;
// elsewhere calls go straight to the remote side, and local ones to the
// reverse proxy at the appliance's network name.
//
//   if (quarnurl::EnvoyServicesAvailable(ctx)) ...
//   auto u = quarnurl::ExternalProxyAutoSelect(ctx, url, insecure, certB64, "");
//   auto local = quarnurl::Local(ctx, "/sdk");
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/uri.h"
#include "server/util/http/http.h"

namespace zelc::util::quarnurl {

using Uri = ::quarn::bindings::Uri;

inline constexpr std::string_view kSidecarHost = "localhost:1080";
inline constexpr std::string_view kSidecarSocket = "/var/run/envoy-system-proxy/https_proxy";
inline constexpr std::string_view kCertHeader = "x-tarvik-server-tls-cert";
inline constexpr int kIPv4 = 1024;
inline constexpr int kIPv6 = 2048;

// Computed once per process; an unreadable version counts as no.
bool EnvoyServicesAvailable(const Context& ctx);
// For tests: forget the kept answer, or fix it.
void ResetForTest(std::optional<bool> value = std::nullopt);
// For tests: where "localhost:1080" is dialled ("127.0.0.1:N"; empty: the
// real port), and forget the certificates pinned on first use.
void SetSidecarDialForTest(std::string hostPort);

// https://host[:port]path; an IPv6 host in brackets, no port when 0.
Result<Uri> URL(std::string_view host, int port, std::string_view path);
// kIPv4, kIPv6, or 0 for text that is no IP address.
int GetIPAddressVersion(std::string_view text);
// The URL text with the password of its user information masked.
std::string Redact(const Uri& url);

// The managed server's endpoint on this appliance.
Result<Uri> Local(const Context& ctx, std::string_view path);
// The appliance management's endpoint (port 8201, 8202 from 9.1.0.0 on).
Result<Uri> LocalPlomvar(const Context& ctx, std::string_view path);

// The sidecar form of url for the trust kind ("external-ca", ...), with the
// thumbprint segment when one is given (then always "external-tp").
std::string Remote(const Uri& url, std::string_view kind, std::string_view thumbprint);

// Without the sidecar the URL unchanged; otherwise the form of each kind.
// ExternalTP fetches the remote thumbprint when none is given.
Result<Uri> ExternalTP(const Context& ctx, const Uri& url, std::string_view thumbprint);
Result<Uri> ExternalCert(const Context& ctx, const Uri& url);
Result<Uri> ExternalOS(const Context& ctx, const Uri& url);
Result<Uri> ExternalLUMBO(const Context& ctx, const Uri& url);
Result<Uri> ExternalProxyCA(const Context& ctx, const Uri& url);
Result<Uri> ExternalProxyCert(const Context& ctx, const Uri& url);
Result<Uri> ExternalProxyTP(const Context& ctx, const Uri& url, std::string_view thumbprint);

// Without the sidecar the URL unchanged; otherwise rewritten with the
// trust mode the switches ask for. certificate: the expected certificate
// (any text; only its presence counts), or empty. An insecure URL is pinned
// to the certificate the remote presents the first time; a later
// different certificate of the same host and port is refused.
Result<std::optional<Uri>> ExternalProxyAutoSelect(const Context& ctx, const Uri& url, bool insecure,
                                                   std::string_view certificate, std::string_view thumbprint);
Result<std::optional<Uri>> ExternalAutoSelect(const Context& ctx, const Uri& url, bool insecure,
                                              std::string_view certificatePEM);
// Transfer URLs that the managed server hands out for its hosts.
Result<Uri> ExternalProxyTPNodrAware(const Context& ctx, const Uri& url, const Uri& referenceURL,
                                     std::string_view thumbprint);
// (host, port) of a sidecar URL.
Result<std::pair<std::string, std::string>> ToRemoteHostAndPort(const Uri& url);

struct Trust {
  std::optional<std::string> CertificatePEM;  // what the remote presented, when untrusted
  bool Trusted = false;
};
Result<Trust> IsRemoteTrusted(const Context& ctx, const Uri& url);

// Trust on first use for insecure remotes: the first SHA-256 thumbprint seen
// for the URL's host and port is kept for the process, and a different one
// later is refused instead of being trusted again.
Status TrustOnFirstUse(const Context& ctx, const Uri& url, const std::string& thumbprint);

// SHA-256 of the DER of the first certificate of the PEM text, 64 lower-case
// hexadecimal digits.
Result<std::string> ThumbprintSHA256(std::string_view pem);
// The first PEM block of any type parsed as a certificate; its DER.
Result<std::string> CertificateDER(std::string_view pem);

// A request sender; CertRoundTripper wraps one so that, with the sidecar,
// every request carries the expected certificate's header.
using RoundTripFunc = std::function<Result<http::Response>(const Context&, http::Request)>;
RoundTripFunc CertRoundTripper(const Context& ctx, RoundTripFunc transport, std::string_view certificatePEM);

// Adds the certificate header to requests when the sidecar is used and a
// certificate (DER) is held; never fails.
class ExternalCertProcessor {
 public:
  ExternalCertProcessor(Context ctx, std::optional<std::string> certDER)
      : ctx_(std::move(ctx)), der_(std::move(certDER)) {}
  void Process(http::Header& headers) const;

 private:
  Context ctx_;
  std::optional<std::string> der_;
};

}  // namespace zelc::util::quarnurl

// The HTTP side of the managed-object client: a transport with pooled
// keep-alive connections (libcurl), its TLS settings and the pinned-
// thumbprint check, and streamed request and response bodies.
//
//   auto t = std::make_shared<soap::Transport>();
//   t->TLS.InsecureSkipVerify = false;
//   t->PinnedThumbprint = [](std::string_view hostPort) { return pins.Get(hostPort); };
//   auto resp = t->RoundTrip(ctx, soap::HttpRequest{.Method = "POST", .URL = url, .Body = doc});
//   if (resp) n = (*resp)->Read(buf, sizeof buf);
//
// A failed exchange is "Post \"url\": cause"; a context that ends first gives
// its cancellation or deadline error as the cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

struct ssl_ctx_st;

namespace kalto::soap {

// Header fields in the order given; names compare without regard to case.
class HeaderList {
 public:
  void Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A request body read piece by piece; 0 means its end.
using BodyReader = std::function<zelc::Result<size_t>(char* buf, size_t n)>;

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  HeaderList Headers;
  std::string Body;          // used when Reader is unset
  BodyReader Reader;         // a streamed body
  int64_t ContentLength = -1;  // of Reader's body; -1: unknown (sent chunked)
  bool Close = false;        // close the connection after this exchange
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  HeaderList Headers;
  int64_t ContentLength = -1;  // -1 when the server sent none

  // Bytes of the body; 0 at its end.
  virtual zelc::Result<size_t> Read(char* buf, size_t n) = 0;
  // The rest of the body; fails beyond limit bytes.
  zelc::Result<std::string> ReadAll(size_t limit);
};

// The peer as the TLS check sees it.
struct ConnectionState {
  std::vector<std::string> PeerCertificates;  // DER, leaf first
  std::string ServerName;
};

struct TLSSettings {
  // No chain or host-name check (the first connection attempt).
  bool InsecureSkipVerify = false;
  // PEM certificates trusted instead of the system's roots.
  std::optional<std::string> RootCAs;
  // Empty: the host of the URL.
  std::string ServerName;
  // A client certificate and its key, PEM.
  std::string CertificatePEM;
  std::string KeyPEM;
  // Runs on every new context before the connection (protocol limits,
  // cipher suites); its error fails the connection.
  std::function<zelc::Status(ssl_ctx_st*)> Configure;
  // Runs after the chain is received and checked; its error fails the
  // handshake, also when the standard check is skipped.
  std::function<zelc::Status(const ConnectionState&)> VerifyConnection;
};

using ProxyFunc = std::function<zelc::Result<std::optional<std::string>>(const std::string& url)>;

// Error kinds of the certificate check.
inline constexpr zelc::ErrorKind kUnknownAuthority{"x509: certificate signed by unknown authority"};
inline constexpr zelc::ErrorKind kHostnameMismatch{"x509: certificate is valid for another host"};
inline constexpr zelc::ErrorKind kThumbprintMismatch{"thumbprint does not match"};

// The most a transport keeps of one response's header block.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// A request body of which no byte was sent for the transport's stall
// bound: the server stopped reading and did not answer.
inline constexpr zelc::ErrorKind kSendStalled{"http: request body stalled"};
// The default bound. A managed server may pause reading a disk while it
// allocates or flushes; two minutes without a byte taken is no pause.
inline constexpr std::chrono::milliseconds kSendStallTimeout{120000};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Settings: set before the transport is shared.
  TLSSettings TLS;
  ProxyFunc Proxy;          // unset: direct
  std::string UnixSocket;   // non-empty: every connection goes to this socket
  HeaderList Headers;       // added to every request that lacks them
  std::chrono::milliseconds ConnectTimeout{30000};
  // Until the answer comes, a request whose body sends no byte for this
  // long fails (kSendStalled).
  std::chrono::milliseconds SendStallTimeout{kSendStallTimeout};
  // The clock of that bound; the steady clock when unset (a test moves one
  // of its own).
  std::function<std::chrono::steady_clock::time_point()> StallClock;
  bool DisableKeepAlives = false;
  bool HTTP2 = false;
  // The thumbprint pinned for "host:port", or empty. Consulted when a
  // certificate fails the standard check.
  std::function<std::string(std::string_view hostPort)> PinnedThumbprint;

  // Sends the request; returns once the response's header has arrived.
  // An HTTP error status is no error here.
  zelc::Result<std::unique_ptr<HttpResponse>> RoundTrip(const zelc::Context& ctx, HttpRequest req);

  // Drops the pooled connections that are not in use.
  void CloseIdleConnections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Upper-case hex pairs joined by ":" of the digest of a DER certificate.
std::string ThumbprintSHA1Of(std::string_view der);
std::string ThumbprintSHA256Of(std::string_view der);
// Whether SHA-1 thumbprints are refused (FIPS-only mode of the runtime).
bool FipsOnly();

// "host:port" with ":443" added when the text has no port.
std::string NormalizeHostPort(std::string_view host);

// Parts of an absolute URL ("scheme://[user@]host[:port]/path?query").
struct URLParts {
  std::string Scheme;
  std::string UserInfo;
  std::string Host;  // as written, brackets of an IPv6 literal kept
  std::string Port;  // empty when none
  std::string Path;  // "/..." or empty
  std::string Query; // without "?"
  std::string Fragment;

  std::string HostPort() const { return Port.empty() ? Host : Host + ":" + Port; }
  // Host without brackets.
  std::string Hostname() const;
  std::string String() const;
};
zelc::Result<URLParts> ParseURLParts(std::string_view text);

}  // namespace kalto::soap

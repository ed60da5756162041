// The outbound HTTP client: every client applies the appliance's TLS
// profile and the process's proxy settings, and every request takes the
// caller's context (its cancellation and deadline end the exchange).
//
//   auto c = http::NewClient(ctx, http::ClientOptions{.Timeout = 30s});
//   http::Request req{.Method = "POST", .URL = url, .Body = body};
//   req.Headers.Set("Content-Type", "application/json");
//   auto resp = c->Do(ctx, std::move(req));
//   if (resp) text = resp->ReadAll(http::kMaxResponseBody);
//
// Failed exchanges come back as request failures: "Post \"url\": cause",
// the cause kept, and IsTimeout telling whether a time limit ended it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "http/http.h"
#include "server/util/tls/tls.h"

namespace zelc::util::http {

using Header = zelc::http::Header;
using Duration = std::chrono::milliseconds;

// The most a client reads of a response body it reads whole (64 MiB).
inline constexpr std::size_t kMaxResponseBody = std::size_t{64} << 20;
// The time limit of a client whose caller sets none, and of the one-call
// helpers when the caller's context has no deadline of its own.
inline constexpr Duration kDefaultRequestTimeout = std::chrono::minutes(5);
inline constexpr int kDefaultMaxRedirects = 10;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Header Headers;  // names go on the wire in canonical form
  std::string Body;
};

// What a failed exchange carries.
struct RequestFailure {
  bool Timeout = false;
};
// Whether err is a request failure that a time limit ended.
bool IsTimeout(const Error& err);

// A response body being read; reading drives the transfer.
class Body {
 public:
  virtual ~Body() = default;
  // Bytes placed in buf; 0 at the end of the body.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;
  std::unique_ptr<Body> BodyReader;

  // The rest of the body; fails beyond limit bytes.
  Result<std::string> ReadAll(std::size_t limit = kMaxResponseBody);
  // Ends the transfer (also done by destruction).
  void Close() { BodyReader.reset(); }
};

using ProxyFunc = std::function<Result<std::optional<std::string>>(const std::string& url)>;

// How connections are made. Adjust before the client is shared.
struct Transport {
  ProxyFunc Proxy;              // unset: always direct
  std::shared_ptr<const tls::Config> TLSClientConfig;  // unset: the TLS stack's defaults
  std::string UnixSocket;       // non-empty: every connection goes to this socket
  Duration ConnectTimeout = std::chrono::seconds(30);  // connection and TLS handshake
  bool DisableKeepAlives = false;
  bool Cookies = false;         // keep cookies between requests of the client
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; the response's headers have arrived when it returns.
  // An HTTP error status is no error here.
  Result<Response> Do(const Context& ctx, Request req);

  // Redirects are followed up to MaxRedirects times, never from https to http; a
  // 307 or 308 that would resend a body to another origin is refused, other
  // redirects go on as GET without the body; "Authorization" and "Cookie"
  // are not sent to another origin.
  Transport transport;
  int MaxRedirects = kDefaultMaxRedirects;
  Duration Timeout{kDefaultRequestTimeout};  // the whole exchange, body included; 0: none
  // Called with each redirected request before it is sent (its URL the new
  // target, the checks above done); it may change the request, and an error
  // stops the exchange with it.
  std::function<Status(const Context&, Request&)> CheckRedirect;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

using ClientPtr = std::shared_ptr<Client>;

struct ClientOptions {
  std::optional<tls::Settings> TLS;
  Duration Timeout{kDefaultRequestTimeout};  // 0: none
  bool NoProxy = false;
};

// A new client with the profile's TLS and the process's proxy selector.
ClientPtr NewClient(const Context& ctx, const std::optional<ClientOptions>& opts = std::nullopt);
// Sets the transport's proxy function to Proxy and its TLS configuration
// to the profile's with the settings.
void ApplyTransportDefaults(const Context& ctx, Transport& t, const std::optional<tls::Settings>& settings);
// Re-reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY (each also in lower case)
// for every transport that uses Proxy.
void RefreshProxy();
// The process's own NO_PROXY list: the one set below, else the environment's
// "NO_PROXY". Setting it keeps the list beside the other proxy settings,
// under their lock, instead of in the environment (setenv races every
// other thread's getenv), and re-reads the rest as RefreshProxy does.
std::string ProcessNoProxy();
void SetProcessNoProxy(std::string value);
// The process-wide selector: the proxy URL for a request URL, or none.
Result<std::optional<std::string>> Proxy(const std::string& url);

// The environment's proxy rules, for a given set of values.
struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
};
Result<std::optional<std::string>> ProxyForURL(const ProxyConfig& cfg, const std::string& url);

// The process's default client (made on first use, no time limit of its
// own) and one-call helpers on it. Each bounds the exchange by
// kDefaultRequestTimeout when ctx has no deadline.
ClientPtr DefaultClient();
Result<Response> Get(const Context& ctx, const std::string& url);
Result<Response> Post(const Context& ctx, const std::string& url, const std::string& contentType, std::string body);
Result<Response> GetWithParams(const Context& ctx, const std::string& url,
                               const std::map<std::string, std::string>& headers,
                               const std::map<std::string, std::string>& params);
Result<Response> PutWithParams(const Context& ctx, const std::string& url,
                               const std::map<std::string, std::string>& headers,
                               const std::map<std::string, std::string>& params, std::string body);

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);
// The URL with each parameter set to its one value (replacing those of the
// same name), the query written with names in byte order, form-encoded.
Result<std::string> SetQueryParams(const std::string& url, const std::map<std::string, std::string>& params);
// Form-component escaping: letters, digits and "-_.~" kept, space as "+".
std::string QueryEscape(std::string_view s);

}  // namespace zelc::util::http

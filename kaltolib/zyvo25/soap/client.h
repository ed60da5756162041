// The SOAP client of the managed-object API: one per server endpoint,
// shared by every task that uses it. It holds the endpoint URL, the HTTP
// transport (pooled connections, TLS, pinned thumbprints) and the cookie
// store that keeps the server's session cookie.
//
//   auto c = soap::NewClient(*soap::ParseURLParts("https://kr.example/sdk"), false);
//   c->SetThumbprint("kr.example", "AA:BB:...");
//   methods::RetrieveServiceContent::Request req{...};
//   auto res = soap::Call<methods::RetrieveServiceContent>(ctx, *c, req);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/progress/progress.h"
#include "kaltolib/zyvo25/soap/cookies.h"
#include "kaltolib/zyvo25/soap/errors.h"
#include "kaltolib/zyvo25/soap/http.h"
#include "kaltolib/zyvo25/soap/soap_gen.h"
#include "kaltolib/zyvo25/xml/decoder.h"

namespace kalto::soap {

inline constexpr std::string_view kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSessionCookieName = "tarvik_soap_session";
// The most a SOAP response may hold.
inline constexpr size_t kMaxResponseBytes = size_t{1} << 30;

// A method body: the request, the response or the fault.
class HasFault {
 public:
  virtual ~HasFault() = default;
  virtual const soap::Fault* GetFault() const = 0;
  // The body record's own type description, and the record itself.
  virtual const xml::Type* BodyType() const = 0;
  virtual void* BodyRecord() = 0;
  const void* BodyRecord() const { return const_cast<HasFault*>(this)->BodyRecord(); }
  // Clears the answer (response and fault) before a call is repeated.
  virtual void ResetAnswer() {}
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual zelc::Status RoundTrip(const zelc::Context& ctx, const HasFault& req, HasFault& res) = 0;
};

// Writes and signs a whole request document (the token signer).
class Signer {
 public:
  virtual ~Signer() = default;
  // header: without Security; body: the method body.
  virtual zelc::Result<std::string> Sign(const soap::Header& header, const HasFault& body) = 0;
};

// The header a context carries for the round trips made under it.
struct ContextHeader {
  soap::Header header;
  std::shared_ptr<Signer> signer;  // takes the place of Security when set
};
zelc::Context WithHeader(const zelc::Context& ctx, ContextHeader h);

struct UploadParams {
  std::string Type = "application/octet-stream";
  std::string Method = "PUT";
  int64_t ContentLength = 0;
  std::map<std::string, std::string> Headers;
  std::optional<soap::Cookie> Ticket;
  progress::Sinker* Progress = nullptr;
  bool Close = false;
};

struct DownloadParams {
  std::string Method = "GET";
  std::map<std::string, std::string> Headers;
  std::optional<soap::Cookie> Ticket;
  progress::Sinker* Progress = nullptr;
  std::function<zelc::Status(std::string_view)> Writer;  // sees every byte before the file
  bool Close = false;
};

// The pinned thumbprints, shared with the transport's TLS check.
class HostPins {
 public:
  void Set(std::string_view host, std::string_view thumbprint);
  std::string Get(std::string_view host) const;
  bool Known(std::string_view thumbprint) const;
  bool KnownFor(std::string_view host, std::string_view thumbprint) const;
  std::map<std::string, std::string> All() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> hosts_;
};

class Client : public RoundTripper, public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private, const URLParts& u, bool insecure, std::shared_ptr<Transport> t);

  // Set before the client is shared.
  std::string Namespace;
  std::string Version;
  xml::TypeLookup Types;
  std::string UserAgent;
  std::function<std::optional<soap::HeaderElement>()> Cookie;

  const URLParts& URL() const { return u_; }
  bool Insecure() const { return k_; }
  Transport& HttpTransport() { return *t_; }
  std::shared_ptr<Transport> SharedTransport() const { return t_; }
  CookieJar& Jar() { return *jar_; }

  // A client for another endpoint of the same server; shares the transport.
  std::shared_ptr<Client> NewServiceClient(std::string_view path, std::string_view ns) const;

  std::optional<soap::HeaderElement> SessionCookie() const;

  // The session source in force: the one the JSON binding took from the
  // latest response that carried a session, else Cookie.
  std::function<std::optional<soap::HeaderElement>()> CookieSource() const;
  // Whether calls travel as JSON; only a restored saved form turns it on.
  bool UseJSON() const { return useJSON_; }

  void SetThumbprint(std::string_view host, std::string_view thumbprint);
  std::string Thumbprint(std::string_view host) const;
  // Whether the thumbprint is pinned for the host. A pin vouches only for
  // the host it was set for.
  bool KnownThumbprint(std::string_view host, std::string_view thumbprint) const;

  // Sends a plain HTTP request with the client's user agent and cookies.
  zelc::Status Do(const zelc::Context& ctx, HttpRequest req,
                  const std::function<zelc::Status(HttpResponse&)>& handler);

  zelc::Status RoundTrip(const zelc::Context& ctx, const HasFault& req, HasFault& res) override;

  void CloseIdleConnections() { t_->CloseIdleConnections(); }

  // A URL that the server handed out; a host "*" takes this client's host and port.
  zelc::Result<URLParts> ParseURL(std::string_view text) const;

  // Transfers.
  zelc::Status Upload(const zelc::Context& ctx, progress::ReadFunc input, const URLParts& u, const UploadParams& p);
  zelc::Status UploadFile(const zelc::Context& ctx, const std::string& path, const URLParts& u, UploadParams* p);
  zelc::Result<std::unique_ptr<HttpResponse>> DownloadRequest(const zelc::Context& ctx, const URLParts& u,
                                                              const DownloadParams& p);
  // The body stream and its length (-1 when the server sent none).
  zelc::Result<std::pair<std::unique_ptr<HttpResponse>, int64_t>> Download(const zelc::Context& ctx, const URLParts& u,
                                                                           const DownloadParams& p);
  zelc::Status WriteFile(const zelc::Context& ctx, const std::string& path, progress::ReadFunc input, int64_t size,
                         progress::Sinker* sink, const std::function<zelc::Status(std::string_view)>& writer);
  zelc::Status DownloadFile(const zelc::Context& ctx, const std::string& path, const URLParts& u,
                            const DownloadParams* p);

  // The saved form: cookies, url, insecure, version.
  std::string MarshalJSON() const;
  static zelc::Result<std::shared_ptr<Client>> UnmarshalJSON(std::string_view data);

 private:
  friend std::shared_ptr<Client> NewClient(const URLParts& u, bool insecure);
  zelc::Result<std::string> Envelope(const zelc::Context& ctx, const HasFault& req, std::string* action);
  zelc::Status ReadEnvelope(HttpResponse& r, HasFault& res);
  // The JSON binding of a call.
  zelc::Status jsonRoundTrip(const zelc::Context& ctx, const HasFault& req, HasFault& res);
  void checkForSessionHeader(const HttpResponse& r);

  URLParts u_;
  bool k_ = false;
  std::shared_ptr<Transport> t_;
  std::shared_ptr<HostPins> hosts_;
  std::shared_ptr<CookieJar> jar_;
  bool insecureCookies_ = false;
  bool useJSON_ = false;
  mutable std::mutex cookieMu_;
  std::function<std::optional<soap::HeaderElement>()> jsonCookie_;
  std::once_flag uaOnce_;
  std::string ua_;
};

using ClientPtr = std::shared_ptr<Client>;

// A client for the URL (user information dropped); insecure: no
// certificate check on the first attempt of each connection.
ClientPtr NewClient(const URLParts& u, bool insecure);
zelc::Result<ClientPtr> NewClient(std::string_view url, bool insecure);

// The default user agent: "zelc kaltolib/0.54.2 (...)".
const std::string& DefaultUserAgent();

// Whether the error is a certificate the system does not trust.
bool IsCertificateUntrusted(const zelc::Error& e);

// --- method bodies --------------------------------------------------------

// M: struct { using Request; using Response; static constexpr std::string_view Name, Namespace; }
template <class M>
struct MethodBody : HasFault {
  xml::Box<typename M::Request> Req;
  xml::Box<typename M::Response> Res;
  xml::Box<soap::Fault> Fault_;
  const soap::Fault* GetFault() const override { return Fault_.get(); }
  const xml::Type* BodyType() const override { return xml::TypeOf<MethodBody>(); }
  void* BodyRecord() override { return this; }
  void ResetAnswer() override {
    Res.reset();
    Fault_.reset();
  }
};

namespace detail {
std::string_view InternTag(std::string s);
}

// One call: the response record, or the error (a SOAP fault error among them).
template <class M>
zelc::Result<typename M::Response> Call(const zelc::Context& ctx, RoundTripper& rt, typename M::Request req) {
  MethodBody<M> in;
  in.Req = std::move(req);
  MethodBody<M> out;
  if (auto st = rt.RoundTrip(ctx, in, out); !st) return zelc::Fail(st.error());
  if (!out.Res) return typename M::Response{};
  return std::move(*out.Res);
}

}  // namespace kalto::soap

namespace kalto::xml {
template <class M>
struct TypeTraits<soap::MethodBody<M>> {
  static const Type* Get() {
    using B = soap::MethodBody<M>;
    static const Member members[] = {
        {"Req", &TypeOf<Box<typename M::Request>>,
         soap::detail::InternTag(std::string(M::Namespace) + " " + std::string(M::Name) + ",omitempty"),
         [](void* p) -> void* { return &static_cast<B*>(p)->Req; }},
        {"Res", &TypeOf<Box<typename M::Response>>,
         soap::detail::InternTag(std::string(M::Name) + "Response,omitempty"),
         [](void* p) -> void* { return &static_cast<B*>(p)->Res; }},
        {"Fault_", &TypeOf<Box<soap::Fault>>,
         soap::detail::InternTag(std::string(soap::kEnvelopeNamespace) + " Fault,omitempty"),
         [](void* p) -> void* { return &static_cast<B*>(p)->Fault_; }},
    };
    static const Type t = RecordType<B>(soap::detail::InternTag(std::string(M::Name) + "Body"),
                                        soap::detail::InternTag("methods." + std::string(M::Name) + "Body"), members);
    return &t;
  }
};
}  // namespace kalto::xml

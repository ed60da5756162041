// A small JSON-over-HTTP client for the managed server's REST services,
// on the connection settings of a SOAP client (URL, transport with proxy
// and TLS, User-Agent, cookies). Statuses of 300 or more are ErrHTTPFailure.
// The session-oriented form creates an API session with a holder-of-key
// token on first use, renews it once when the server answers 401, and
// deletes it on Close.
//
//   krrestlib::SessionOrientedClient c(krrestlib::CreateSoapClient(ctx, true, host, port), getSigner);
//   nlohmann::json out;
//   auto st = c.Do(ctx, "POST", "/rest/korvane/tokenservice/token-exchange", "", &body, &out);
//   c.Close(ctx);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/sts/sts.h"
#include "kaltolib/zyvo25/soap/client.h"

namespace zelc::krrestlib {

inline constexpr std::string_view kSessionPath = "/rest/com/tarvik/pqy/session";
inline constexpr std::string_view kSessionHeader = "Tarvik-Api-Session-Id";
// The most of a response body that is read.
inline constexpr size_t kMaxResponseBytes = size_t{16} << 20;

// The payload of an error for a status of 300 or more.
struct ErrHTTPFailure {
  std::string Method;
  std::string URL;
  int Code = 0;
  std::string Body;
  std::string Text() const;
};
// The failure, or nullptr when err is none.
const ErrHTTPFailure* AsHTTPFailure(const Error& err);

class RequestAuthorizationSetter {
 public:
  virtual ~RequestAuthorizationSetter() = default;
  virtual Status SetRequestAuthorization(const Context& ctx, kalto::soap::HttpRequest& req) const = 0;
};
using SetterPtr = std::shared_ptr<const RequestAuthorizationSetter>;
// The "Tarvik-Api-Session-Id" header, and the "SIGN" authorization of a signer.
SetterPtr SessionSetter(std::string sessionID);
SetterPtr SAMLSetter(std::shared_ptr<const kalto::sts::Signer> signer);
// A context whose calls carry the setter's authorization.
Context WithAuthorizationSetter(const Context& ctx, SetterPtr setter);

// The base: checking off when not secure or for "localhost" and "127.0.0.1".
Result<kalto::soap::ClientPtr> CreateSoapClient(const Context& ctx, bool secure, std::string_view host,
                                                std::string_view port);

class Client {
 public:
  explicit Client(kalto::soap::ClientPtr soap) : soap_(std::move(soap)) {}
  // body, result: optional JSON values (result is filled from the answer).
  Status Do(const Context& ctx, std::string_view method, std::string_view path, std::string_view query,
            const nlohmann::json* body, nlohmann::json* result) const;
  const kalto::soap::ClientPtr& Soap() const { return soap_; }

 private:
  kalto::soap::ClientPtr soap_;
};

using GetSignerFunc = std::function<Result<std::shared_ptr<kalto::sts::Signer>>(const Context&)>;

class SessionOrientedClient {
 public:
  SessionOrientedClient(Client client, GetSignerFunc getSigner)
      : client_(std::move(client)), fnGetSigner_(std::move(getSigner)) {}
  Status Do(const Context& ctx, std::string_view method, std::string_view path, std::string_view query,
            const nlohmann::json* body, nlohmann::json* result);
  // Deletes the current API session, if any; the next call makes a new one.
  Status Close(const Context& ctx);
  std::string SessionID() const;
  const Client& Base() const { return client_; }

 private:
  Result<std::string> RenewSession(const Context& ctx, const std::string& failed);
  Result<std::string> CreateQuarnSession(const Context& ctx, std::shared_ptr<const kalto::sts::Signer> signer) const;
  Status DeleteQuarnSession(const Context& ctx, const std::string& id) const;

  Client client_;
  GetSignerFunc fnGetSigner_;
  mutable std::mutex mux_;
  std::string sessionID_;
};

}  // namespace zelc::krrestlib

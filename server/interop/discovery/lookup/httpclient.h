// The JSON-over-HTTPS client through which the discovery lookups ask other
// products' REST interfaces: this appliance's server (the local endpoint)
// or a remote product (through the sidecar proxy where the appliance has
// one). A regular client authenticates every request itself; a session
// client opens an API session on the target first, sends its ID with every
// request, and logs it out when the client ends.
//
//   auto c = lookup::NewHTTPClient(ctx, lookup::AuthzSchema::Bearer, conn);
//   auto st = (*c)->Get("/api/cluster/version", [&](const nlohmann::json& j) -> Status { ... });
//
// Only status 200 is accepted: any other fails with its decimal code as
// the whole error text. Requests are bound by kRequestTimeout and by the
// cancellation of the context the client was made with; answers are read
// up to kMaxAnswerBytes. Credentials never go to a peer whose certificate
// is not checked: a remote target is held to the connection's certificate,
// or else to the system's trusted roots.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::interop::discovery::lookup {

using Connection = util::kaltoclient::Connection;

enum class AuthzSchema : int { Session = 0, Token = 1, Bearer = 2 };
// "Session", "Token", "Bearer", or "Unknown" for any other value.
std::string AuthzSchemaText(int schema);

inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
inline constexpr std::string_view kSessionHeader = "tarvik-api-session-id";

// Fills the caller's record from the decoded answer; its error fails the
// request as an undecodable answer.
using Decoder = std::function<Status(const nlohmann::json&)>;

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // path is relative to the target and may carry a query; body is sent as
  // it is.
  virtual Status Get(const std::string& path, const Decoder& out) = 0;
  virtual Status Post(const std::string& path, const std::string& body, const Decoder& out) = 0;
  virtual Status Put(const std::string& path, const std::string& body, const Decoder& out) = 0;
};
using HTTPClientPtr = std::shared_ptr<HTTPClient>;

Result<HTTPClientPtr> NewHTTPClient(const Context& ctx, AuthzSchema schema, const util::kaltoclient::Connection& conn);
Result<HTTPClientPtr> NewHttpSessionClient(const Context& ctx, const util::kaltoclient::Connection& conn);

}  // namespace zelc::interop::discovery::lookup

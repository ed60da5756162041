// The JSON-RPC 2.0 endpoint: one POST carries one "invoke" request; the
// answer is one response object, or a sequence of stream frames for a
// streaming operation. Protocol failures travel as JSON-RPC error objects,
// operation failures inside the result with the "quarn-error" header; both
// with status 200.
//
//   auto h = quarn::protocol::server::NewJsonRpcHandler(authnFilter);
//   h->requestProcessors.push_back(std::make_shared<quarn::security::JSONSsoVerifier>());
//   mux.Handle("/lcm/api", h->AsHandler());
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "quarnrt/core/method.h"
#include "quarnrt/protocol/server/tracing/tracing.h"
#include "http/http.h"

namespace quarn::security {
class JSONRPCRequestPreProcessor;
}

namespace quarn::protocol::server {

using zelc::http::Request;
using zelc::http::ResponseWriter;

inline constexpr const char* kJsonContentType = "application/json";
inline constexpr const char* kStreamContentType = "application/vnd.tarvik.quarn.stream.json";
inline constexpr const char* kCleanStreamContentType = "application/vnd.tarvik.quarn.clean.stream.json";
inline constexpr const char* kWireLoggingEnv = "ENABLE_QUARN_PROVIDER_WIRE_LOGGING";
// Request bodies above this are refused with 413 before anything is parsed.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;

class JsonRpcHandler {
 public:
  explicit JsonRpcHandler(core::APIProviderPtr provider);

  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  zelc::http::Handler AsHandler() const;

  core::APIProviderPtr apiProvider;
  std::vector<std::shared_ptr<security::JSONRPCRequestPreProcessor>> requestProcessors;
  tracing::StartSpan tracer;
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;

 private:
  // The request read whole as a tree, for pre-processors from the one at
  // from on, which need all of it.
  void ServeWhole(ResponseWriter& w, const Request& r, std::size_t from) const;
};

using JsonRpcHandlerOption = std::function<void(JsonRpcHandler&)>;
std::shared_ptr<JsonRpcHandler> NewJsonRpcHandler(core::APIProviderPtr provider,
                                                  const std::vector<JsonRpcHandlerOption>& options = {});

// "quarn-ctx-*", "accept-language", "tarvik-api-session-id" and
// "User-Agent" of the request into the execution context.
void CopyHeadersToContexts(core::ExecutionContext& ec, const Request& r);

}  // namespace quarn::protocol::server

// Mounts the API on the service's multiplexer: the JSON-RPC handler at
// "/lcm/api" and the REST router at "/lcm/rest/", both through the given
// wrapper (the service's panic handler). Every served interface registers
// its REST routes with the provider as next provider and the standard
// context builders.
//
//   auto eps = MountEndpoints(*mux, authnFilter, interfaces, {verifier}, ZelcPanicHandler);
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "quarnrt/core/method.h"
#include "quarnrt/protocol/server/jsonrpc_handler.h"
#include "quarnrt/protocol/server/rest/router.h"
#include "http/http.h"

namespace quarn::protocol::server {

inline constexpr const char* kJsonRpcPath = "/lcm/api";
inline constexpr const char* kRestPrefix = "/lcm/rest/";

struct Endpoints {
  std::shared_ptr<JsonRpcHandler> jsonRpc;
  std::shared_ptr<rest::DefaultRouter> router;
};

using HandlerWrapper = std::function<zelc::http::Handler(zelc::http::Handler)>;

// The endpoints stay alive as long as the handlers on mux (they hold them).
Endpoints MountEndpoints(zelc::http::ServeMux& mux, const core::APIProviderPtr& provider,
                         const std::vector<core::DualInterfacePtr>& interfaces,
                         std::vector<std::shared_ptr<security::JSONRPCRequestPreProcessor>> preProcessors,
                         const HandlerWrapper& wrap = nullptr);

}  // namespace quarn::protocol::server

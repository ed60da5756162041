/*
 * Builds a JSON-RPC handler and a REST router over the same provider and puts both on the caller's
 * multiplexer. Pre-processors go to JSON-RPC alone; REST requests get their contexts from the
 * default builders, which all interfaces share. The returned struct and the mounted handlers share
 * ownership of both objects, so later changes through the struct reach the mounted handler.
 */
#include "quarnrt/protocol/server/endpoints.h"

#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/rest/contextbuilder/context_builders.h"
#include "quarnrt/protocol/server/rest/request_handler.h"

namespace quarn::protocol::server {

Endpoints MountEndpoints(zelc::http::ServeMux& mux, const core::APIProviderPtr& provider,
                         const std::vector<core::DualInterfacePtr>& interfaces,
                         std::vector<std::shared_ptr<security::JSONRPCRequestPreProcessor>> preProcessors,
                         const HandlerWrapper& wrap) {
  Endpoints eps;
  eps.jsonRpc = NewJsonRpcHandler(provider);
  // Keeps the caller's order.
  for (auto& p : preProcessors) eps.jsonRpc->requestProcessors.push_back(std::move(p));
  eps.router = rest::NewDefaultRouter(kRestPrefix);
  const auto app = rest::contextbuilder::DefaultAppCtxBuilders();
  const auto sec = rest::contextbuilder::DefaultSecCtxBuilders();
  for (const auto& i : interfaces) i->RegisterRoutesHandlers(*eps.router, provider, app, sec, {});
  auto rpc = eps.jsonRpc;
  auto router = eps.router;
  zelc::http::Handler rpcHandler = [rpc](ResponseWriter& w, const Request& r) { rpc->ServeHTTP(w, r); };
  zelc::http::Handler restHandler = [router](ResponseWriter& w, const Request& r) { router->ServeHTTP(w, r); };
  log::Info("Configuring the API Servers...");
  // An empty std::function throws when called, so without a wrapper the handler is mounted as it
  // is.
  mux.Handle(kJsonRpcPath, wrap ? wrap(rpcHandler) : rpcHandler);
  mux.Handle(kRestPrefix, wrap ? wrap(restHandler) : restHandler);
  return eps;
}

}  // namespace quarn::protocol::server

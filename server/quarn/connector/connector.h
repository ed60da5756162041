// Connectors for calls to other Quarn services: the managed server on this
// appliance with a holder-of-key token, a server or peer with a user name
// and password, a configured server connection through an API session, the
// appliance management, and the service's own API on its local socket.
// Where the sidecar proxy is in use, requests tell it which server
// certificate to expect.
//
//   auto c = connector::SessionConnector(ctx, conn);
//   auto ec = (*c)->NewExecutionContext();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/quarn/sdk/appliance/update/policy.h"
#include "server/util/http/http.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::connector {

using quarn::protocol::client::ConnectorPtr;
using util::kaltoclient::Connection;
using util::quarnurl::Uri;

inline constexpr std::string_view kSessionPath = "/rest/com/tarvik/pqy/session";
inline constexpr std::string_view kOperatorSocket = "/var/lib/tarvik-zelc/operator/current/zelc.socket";
inline constexpr std::string_view kOperatorAddress = "http://localhost/lcm/rest";
// The longest one outbound call of these connectors may take when the
// caller's context sets no earlier deadline (a caller's cancellation ends it
// at any time).
inline constexpr util::http::Duration kCallTimeout = util::http::kDefaultRequestTimeout;
// For tests: another bound in its place (nullopt: kCallTimeout again).
void SetCallTimeoutForTest(std::optional<util::http::Duration> d);

Result<ConnectorPtr> LocalSAMLConnector(const Context& ctx, const Uri& url);
// The user information of url becomes the security context and is removed
// from url. certificatePEM: the peer's, or empty.
Result<ConnectorPtr> UserPasswordConnector(const Context& ctx, Uri& url, std::string_view certificatePEM);
Result<ConnectorPtr> SessionConnector(const Context& ctx, const Connection& conn);
// A new API session: the client it was made with and its identifier.
Result<std::pair<util::http::ClientPtr, std::string>> GetSessionID(const Context& ctx, const Connection& conn);
// The appliance management's API with the holder-of-key token.
Result<ConnectorPtr> ApplianceManagementConnector(const Context& ctx);
// The appliance management's update-policy client over that connector.
Result<update::PolicyClientPtr> GetPolicyClient(const Context& ctx);
ConnectorPtr GetOperatorConnectorWithContext(std::shared_ptr<quarn::core::SecurityContext> sc,
                                             std::shared_ptr<quarn::core::ApplicationContext> ac);
// The operator connector's HTTP client (one request per connection, 10 s).
util::http::ClientPtr OperatorHTTPClient();

// Whether a host is this appliance (default: the network component's check).
void SetLocalAddressCheck(std::function<Result<bool>(const Context&, std::string_view)> f);
// For tests: the roots that session clients of the local server trust
// (nullopt: the system's).
void SetLocalRootsForTest(std::optional<std::string> pem);

}  // namespace zelc::connector

// Clients of the endpoints an upgrade names: a pooled managed-object client
// for an upgrade Connection (the managed server, the host of the target,
// this appliance's own server), with one pair of localized errors when the
// endpoint cannot be reached; and the client of a peer appliance's
// upgrade-controller API.
//
//   auto [c, conn, err] = client::CreateClient(ctx, params.SourceContainer);
//   if (err) return Fail(*err);                // remote or local message, or the cancellation
//   ... use c ...; kaltoclient::Release(ctx, c);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/quarn/sdk/korvane/lcm/deployment/zor_upgrade_controller.h"
#include "server/component/network/network.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::upgrade::zor::client {

using util::kaltoclient::ClientPtr;
using MOConnection = util::kaltoclient::Connection;

inline constexpr const char* kLocalConnect = "korvane.deployment.migration_upgrade.container.local_sdk_unable_to_connect";
inline constexpr const char* kRemoteConnect =
    "korvane.deployment.migration_upgrade.container.remote_sdk_unable_to_connect";

// The peer's controller client and the answer of its "get": the generated
// client of the controller interface.
using quarnsdk::lcm::deployment::ZORUpgradeControllerClient;
using quarnsdk::lcm::deployment::ZORUpgradeControllerInfo;
using ZORClientPtr = quarnsdk::lcm::deployment::ZORUpgradeControllerClientPtr;

// (host, user, password, certificate PEM or empty) -> client.
using ZorUpgradeProtocolClientFactory =
    std::function<Result<ZORClientPtr>(const std::string&, const std::string&, const std::string&, const std::string&)>;

// The peer's "/lcm/api" at this appliance's own reverse-proxy HTTPS port,
// through the sidecar when there is one. An unreadable proxy configuration
// or no client is a general error without messages; the connector's error
// passes unchanged. The credentials never reach a log line.
Result<ZORClientPtr> NewZorUpgradeProtocolClient(const std::string& host, const std::string& user,
                                                 const std::string& password, const std::string& certificate);

// Replaceable process-wide function values, each swapped whole.
// The upgrade-controller client over a connector; unset (as the service
// runs): the generated client, NewZORUpgradeControllerClient.
using ZORClientConstructor = std::function<ZORClientPtr(quarn::protocol::client::ConnectorPtr)>;
void SetNewZORUpgradeControllerClient(ZORClientConstructor f);
// The appliance's interfaces (default: the network component's).
using InterfacesReader = std::function<Result<std::vector<component::network::Interface>>(const Context&)>;
void SetInterfacesReader(InterfacesReader f);
// An upgrade connection and the interfaces -> the managed-object
// connection (default: the VM component's CreateConnection, token to this
// appliance's server for none or one of its own addresses, else password
// with the spec's endpoint).
using ConnectionBuilder = std::function<MOConnection(const Context&, const std::optional<datamodels::Connection>&,
                                                     const std::vector<component::network::Interface>&)>;
void SetConnectionBuilder(ConnectionBuilder f);
MOConnection DefaultConnectionBuilder(const Context& ctx, const std::optional<datamodels::Connection>& conn,
                                      const std::vector<component::network::Interface>& ifaces);

// The connection creator: the record, built even when the interfaces could
// not be read, and that read's error.
struct Created {
  MOConnection Conn;
  std::optional<Error> Err;
};
using ConnectionCreator = std::function<Created(const Context&, const std::optional<datamodels::Connection>&)>;
void SetConnectionCreator(ConnectionCreator f);
Created DefaultConnectionCreator(const Context& ctx, const std::optional<datamodels::Connection>& conn);

struct ClientResult {
  ClientPtr Client;  // pooled: pair with kaltoclient::Release
  MOConnection Conn;  // on every path
  std::optional<Error> Err;
};
ClientResult CreateClient(const Context& ctx, const std::optional<datamodels::Connection>& conn);

// The localized error of an unreachable endpoint: the local message for a
// "token" record, else the remote one with "[host:port]".
Error QuarnError(const MOConnection& conn);

}  // namespace zelc::upgrade::zor::client

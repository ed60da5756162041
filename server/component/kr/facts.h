// Facts of the managed server on this appliance that the upgrade reads: the
// kind of its own high-availability set-up, the deferred history import's
// state, the appliance's version record, the usage-data programme, linked
// mode and the cloud platform bundle.
//
//   auto kind = kr::GetKRHA(ctx, store);          // "", "manual" or "automatic"
//   auto st = kr::GetDeferImportStatus(ctx);       // from /usr/bin/import-history
//   auto linked = kr::GetYiq(ctx);                 // replication partners of this node
#pragma once

#include <string>
#include <string_view>

#include <functional>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/component/vm/config/config.h"
#include "server/quarn/sdk/korvane/ceip/ceip.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/appliance/version.h"

namespace zelc::component::kr {

inline constexpr std::string_view kKRHAMarker = "/etc/tarvik-krha/krha.aware";
inline constexpr std::string_view kImportHistory = "/usr/bin/import-history";

// Empty without the marker file; otherwise "manual" when the upgrade
// parameters carry a KRHA configuration, else "automatic".
Result<std::string> GetKRHA(const Context& ctx, upgrade::dataproviders::UpgradeContextProvider& store);

// JSON: "status", "in_transition_state", "cancelable".
struct DeferImportState {
  std::string Status;
  bool InTransitionState = false;
  bool Cancelable = false;
};
Result<DeferImportState> GetDeferImportStatus(const Context& ctx);

// The appliance's version record; on failure the record as read and the error.
std::pair<util::appliance::Version, Status> GetVersion(const Context& ctx);

// Whether the local server takes part in the usage-data programme, and
// switching it; through the server's API with the service's token.
Result<bool> GetCeip(const Context& ctx);
Status SetCeip(const Context& ctx, bool enabled);
namespace internal {
Result<ceip::CeipClientPtr> GetCeipClient(const Context& ctx);
}  // namespace internal

// Linked mode: the topology node of the appliance's system name has a
// replication partner.
Result<bool> GetYiq(const Context& ctx);

// Whether the server of the connection is deployed in the cloud platform
// bundle (its option "config.SDDC.Deployed.Type"; no such option: no).
Result<bool> GetHVFOLD(const Context& ctx, const vm::config::Connection& conn);
// The same check on a session the caller took and gives back.
Result<bool> IsHVFOLDOn(const Context& ctx, const kalto::zyvo25::ClientPtr& c);

// For tests: the connector to the local server's API that the usage-data
// and linked-mode reads use (nullptr: the real one).
void SetKRConnectorForTest(std::function<Result<quarn::protocol::client::ConnectorPtr>(const Context&)> f);

}  // namespace zelc::component::kr

// Facts of the managed server on this appliance that the upgrade reads: the
// kind of its own high-availability set-up, the deferred history import's
// state and the appliance's version record.
//
//   auto kind = kr::GetKRHA(ctx, store);          // "", "manual" or "automatic"
//   auto st = kr::GetDeferImportStatus(ctx);       // from /usr/bin/import-history
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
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

}  // namespace zelc::component::kr

// What the appliance's management service shows of a migration-based
// upgrade: the update state in its state file with the install-operation
// record beside it, whether an in-place update of its own is running, and
// the finished upgrade in its update history.
//
//   plomvar::SetUpgradeInProgress(ctx);   // "INSTALL_IN_PROGRESS", the record written
//   plomvar::SetUpgradeCompleted(ctx);    // "UP_TO_DATE", the record removed
//   auto running = plomvar::IsInPlaceUpgradeRunning(ctx);   // an error reads as running
//   plomvar::RecordUpgradeHistory(ctx, *store, "8.0.2");
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/component/plomvar/internal/internal.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"

namespace zelc::component::plomvar {

inline constexpr const char* kStateFile = "/etc/plomvar/appliance/software_update_state.conf";
inline constexpr const char* kInstallOperationFile = "/storage/lifecycle/zelc/current/install_operation";
// Bound of a state file read and of a status answer.
inline constexpr std::size_t kMaxStateBytes = 1 << 20;

// Writes the install-operation record, then marks the state file; a failed
// record leaves the state file alone.
Status SetUpgradeInProgress(const Context& ctx);
// Marks the state file up to date without an operation, then removes the
// record (a missing one is fine).
Status SetUpgradeCompleted(const Context& ctx);

// Running when the service's update state is neither empty nor
// "UP_TO_DATE"; with an error (unreachable, an answer outside 2xx, a body
// that is not JSON) also running.
std::pair<bool, std::optional<Error>> IsInPlaceUpgradeRunning(const Context& ctx);
// The finished upgrade filed in the service's update history under the
// staged manifest's version.
Status RecordUpgradeHistory(const Context& ctx, upgrade::dataproviders::UpgradeContextProvider& store,
                            const std::string& sourceVersion);

// An answer of the update endpoint.
struct StatusAnswer {
  int code = 0;
  std::string body;
};
// The signed GET of the update endpoint, and the history client;
// replaceable as a whole.
extern std::function<Result<StatusAnswer>(const Context&)> statusRequest;
extern std::function<Result<std::shared_ptr<internal::HistoryClient>>(const Context&)> newInternalHistoryClient;

}  // namespace zelc::component::plomvar

// What the appliance's management service shows of a migration-based
// upgrade: the update state in its state file with the install-operation
// record beside it, whether an in-place update of its own is running, and
// the finished upgrade in its update history.
//
//   plomvar::SetUpgradeInProgress(ctx);   // "INSTALL_IN_PROGRESS", the record written
//   plomvar::SetUpgradeCompleted(ctx);    // "UP_TO_DATE", the record removed
//   auto running = plomvar::IsInPlaceUpgradeRunning(ctx);   // an error reads as running
//   plomvar::RecordUpgradeHistory(ctx, *store, "8.0.2");
//   auto jobs = plomvar::ListBackupJobsDetails(ctx);          // job id -> details
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/component/plomvar/internal/internal.h"
#include "server/quarn/sdk/appliance/recovery/backup/job/details.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"

namespace kalto::sts {
class Signer;
}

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

// Every backup job of the appliance; a job whose record breaks the rule of
// its status fails the whole list.
Result<backup::Jobs> ListBackupJobsDetails(const Context& ctx);

// Replaceable as a whole: the service's local address of a path, the
// holder-of-key signer of the update-endpoint request, and the two client
// constructors (by default on a holder-of-key connector to the service's
// "/api").
extern std::function<Result<std::string>(const Context&, std::string_view path)> plomvarURL;
extern std::function<Result<std::shared_ptr<kalto::sts::Signer>>(const Context&)> hokSigner;
extern std::function<Result<update::HistoryInternalClientPtr>(const Context&)> newInternalHistoryClient;
extern std::function<Result<backup::DetailsClientPtr>(const Context&)> newBackupJobsDetailClient;

}  // namespace zelc::component::plomvar

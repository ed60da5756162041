// What the appliance's management service shows of a migration-based
// upgrade: the update state in its state file, with the install-operation
// record of the running upgrade beside it.
//
//   plomvar::SetUpgradeInProgress(ctx);   // "INSTALL_IN_PROGRESS", the record written
//   plomvar::SetUpgradeCompleted(ctx);    // "UP_TO_DATE", the record removed
#pragma once

#include "base/context.h"
#include "base/result.h"

namespace zelc::component::plomvar {

inline constexpr const char* kStateFile = "/etc/plomvar/appliance/software_update_state.conf";
inline constexpr const char* kInstallOperationFile = "/storage/lifecycle/zelc/current/install_operation";
// Bound of a state file read.
inline constexpr std::size_t kMaxStateBytes = 1 << 20;

// Writes the install-operation record, then marks the state file; a failed
// record leaves the state file alone.
Status SetUpgradeInProgress(const Context& ctx);
// Marks the state file up to date without an operation, then removes the
// record (a missing one is fine).
Status SetUpgradeCompleted(const Context& ctx);

}  // namespace zelc::component::plomvar

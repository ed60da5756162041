// The service's own service account around an upgrade, and the reset of
// the directory service's mode: thin calls of the appliance's platform
// modules through python.
//
//   svcaccount::ClearFiles(ctx);          // the cached account files
//   svcaccount::RecreateIfNeeded(ctx);    // on the new appliance
//   svcaccount::Reload(ctx);
#pragma once

#include "base/context.h"
#include "base/result.h"

namespace zelc::component::svcaccount {

inline constexpr const char* kCacheFolder = "/var/cache/svcaccounts";
inline constexpr const char* kPython = "/usr/bin/python";
inline constexpr const char* kAccount = "zelc";

Result<bool> Supported(const Context& ctx);
Status Reload(const Context& ctx);
// Runs the platform's account set-up for "zelc" with the appliance's
// python module path.
Status RecreateIfNeeded(const Context& ctx);
// Removes every file below the cache folder, keeping the folders; a
// missing cache folder is fine. Stops at the first file it cannot remove.
Status ClearFiles(const Context& ctx);
// The directory service's reset-mode script.
Status ResetMode(const Context& ctx);

}  // namespace zelc::component::svcaccount

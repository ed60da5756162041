// The in-place upgrade of the database engine on the target: the running
// version, the upgrade package's name, start and stop through the engine's
// own scripts, the saved configuration files around the copy, and the
// configuration tool's in-place upgrade.
//
//   auto v = dbupgrade::GetVersion(ctx);                  // {1500, 4}
//   dbupgrade::StopDatabase(ctx, srcVersion);
//   dbupgrade::Upgrade(ctx);
//   dbupgrade::RestoreConfigFiles(ctx);
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/component/dbupgrade/config/version.h"

namespace zelc::component::dbupgrade {

using config::Version;

inline constexpr std::string_view kDataDir = "/storage/db/zpostgres";
inline constexpr std::string_view kConfBackupDir = "/storage/lifecycle/zelc/current/pg_conf_backup";

Result<Version> GetVersion(const Context& ctx);
// Empty when both Majors are equal.
std::string GetPackageName(const Version& source, const Version& target);
Status StartDatabase(const Context& ctx, const Version& v);
Status StopDatabase(const Context& ctx, const Version& v);
Status Upgrade(const Context& ctx);
Status BackupConfigFiles(const Context& ctx);
Status RestoreConfigFiles(const Context& ctx);

}  // namespace zelc::component::dbupgrade

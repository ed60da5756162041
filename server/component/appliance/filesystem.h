// Mounts and folders of the appliance: mounted file systems of some types
// (through findmnt), a list of file systems mounted or unmounted with one
// error per failed entry, an image loop-mounted, the precheck that warns
// about mounted network file systems, and three folder operations.
//
//   auto nfs = appliance::GetFileSystems(ctx, "nfs", {"nfs4"});
//   for (const auto& e : appliance::MountFileSystems(ctx, *nfs))
//     failed.push_back(*errorx::Param<config::FileSystem>(e, &appliance::ErrMount, "fs"));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/appliance/config/filesystem.h"
#include "server/errorx/errorx.h"
#include "server/util/file/file.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::appliance {

// The kind of every mount error; its parameter "fs" holds the failed
// config::FileSystem.
extern const errorx::ErrorKind& ErrMount;

// The mounted file systems of these types, in findmnt's order; none when
// findmnt finds none or cannot run.
Result<std::vector<config::FileSystem>> GetFileSystems(const Context& ctx, const std::string& type,
                                                       const std::vector<std::string>& moreTypes = {});
// Every entry is attempted; a mount point that carries anything already is
// left alone. One error per failed entry, none when all are mounted.
std::vector<Error> MountFileSystems(const Context& ctx, const std::vector<config::FileSystem>& list);
// Forced unmounts, in list order; one error per failed entry.
std::vector<Error> UnmountFileSystems(const Context& ctx, const std::vector<config::FileSystem>& list);

Status MountISO(const Context& ctx, const std::string& image, const std::string& mountPoint);
Status UnmountISO(const Context& ctx, const std::string& mountPoint);

// One warning per file system passed (type and mount point); nothing for
// an empty list.
std::optional<util::notifications::Wrapper> ValidateFileSystems(const Context& ctx,
                                                                const std::vector<config::FileSystem>& list);

// Leaves an empty folder at path: cleared when it exists (keeping its
// mode), else made with its parents and the mode (less the umask).
Status CreateDir(const Context& ctx, const std::string& path, util::file::Mode mode);
// Removes what the folder holds; a missing folder is no error.
Status ClearDir(const Context& ctx, const std::string& path);
// Removes the path and what it holds; a missing path is no error.
Status RemovePath(const Context& ctx, const std::string& path);

namespace internal {
// findmnt's mounts below the mount point (any when empty) of the types (any
// when none).
Result<std::vector<config::FileSystem>> findmnt(const Context& ctx, const std::string& mountPoint,
                                                const std::vector<std::string>& types);
}  // namespace internal

}  // namespace zelc::component::appliance

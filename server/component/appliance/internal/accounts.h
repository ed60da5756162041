// The colon-separated account files ("/etc/passwd", "/etc/shadow",
// "/etc/group", "/etc/gshadow") read and rewritten one record at a time,
// and the account tools that create groups and users. Paths are formed
// with the file helper's Name, so tests keep them under their own root.
//
//   auto line = internal::GetPwdFileRecord(ctx, internal::Path(internal::kShadowFile), 0, "root");
//   internal::SetPwdFileRecord(ctx, internal::Path(internal::kPasswdFile), 0644, newLine);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/appliance/config/accounts.h"
#include "server/util/file/file.h"

namespace zelc::component::appliance::internal {

inline constexpr const char* kPasswdFile = "/etc/passwd";
inline constexpr const char* kShadowFile = "/etc/shadow";
inline constexpr const char* kGroupFile = "/etc/group";
inline constexpr const char* kGshadowFile = "/etc/gshadow";
inline constexpr util::file::Mode kShadowMode = 0400;
inline constexpr util::file::Mode kPasswdMode = 0644;

// The fixed path under the file helper's root prefix.
std::string Path(const char* fixed);

// The record's fields split at every ":".
std::vector<std::string> Fields(std::string_view record);

// The first line whose field at index equals value byte for byte; empty
// when none does.
Result<std::string> GetPwdFileRecord(const Context& ctx, const std::string& path, size_t field,
                                     const std::string& value);
// Replaces the first line with the record's key prefix (its name and the
// colon) or appends the record; the file is replaced whole, keeping its
// owner, with the mode given.
Status SetPwdFileRecord(const Context& ctx, const std::string& path, util::file::Mode mode, const std::string& record);
// False also when the file cannot be read.
bool recordExists(const Context& ctx, const std::string& path, size_t field, const std::string& value);

// The user with the passwd fields filled in (left empty when the user has
// no complete passwd line).
Result<config::User> GetUser(const Context& ctx, const std::string& name, const std::string& password);
// The user's group IDs, the primary one first, as "id -rG" prints them.
Result<std::vector<std::string>> GetUserGroups(const Context& ctx, const std::string& name);
// The group of that ID; all fields empty when "/etc/group" has none.
Result<config::Group> GetGroup(const Context& ctx, const std::string& gid);

// Why a record from the peer cannot be created safely, or nothing.
Status CheckGroup(const config::Group& g);
Status CheckUser(const config::User& u);

// Create the missing groups (by name) and users; stop at the first tool
// that fails, keeping what was created before.
Status AddGroups(const Context& ctx, const std::vector<config::Group>& groups);
Status AddUsers(const Context& ctx, const std::vector<config::User>& users);

}  // namespace zelc::component::appliance::internal

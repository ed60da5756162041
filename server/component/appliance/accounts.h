// Local operating-system accounts carried from the source appliance to the
// target: every user with a password hash in the shadow file (except root)
// and the groups they belong to, created on the target where missing; and
// single records of the account files (root's shadow line and shell).
// Hashes are never logged and never put on a command line.
//
//   auto [users, groups] = *appliance::GetUsersAndGroups(ctx);       // source
//   appliance::SetUsersAndGroups(ctx, users, groups);                  // target
//   appliance::SetShadowFileRecord(ctx, "root", *appliance::GetShadowFileRecord(ctx, "root"));
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/appliance/config/accounts.h"

namespace zelc::component::appliance {

struct UsersAndGroups {
  std::vector<config::User> Users;    // in shadow-file order
  std::vector<config::Group> Groups;  // by group ID
};

Result<UsersAndGroups> GetUsersAndGroups(const Context& ctx);
// Groups, then users, that the target lacks (by name); a user whose UID the
// target already uses gets one the target picks. Every record is checked
// before anything is created; creation stops at the first failed tool.
Status SetUsersAndGroups(const Context& ctx, const std::vector<config::User>& users,
                         const std::vector<config::Group>& groups);

// The user's whole shadow line; empty when the user has none.
Result<std::string> GetShadowFileRecord(const Context& ctx, const std::string& user);
// Writes the line, which must be the user's own, in place of the user's
// line (or appended).
Status SetShadowFileRecord(const Context& ctx, const std::string& user, const std::string& record);

// The user's login shell; empty when unknown.
Result<std::string> GetShell(const Context& ctx, const std::string& user);
// An empty shell changes nothing; a user without a passwd line is left
// alone.
Status SetShell(const Context& ctx, const std::string& user, const std::string& shell);

}  // namespace zelc::component::appliance

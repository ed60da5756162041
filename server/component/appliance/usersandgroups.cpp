#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/component/appliance/accounts.h"
#include "server/component/appliance/internal/accounts.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::appliance {

namespace {

// A hashed password: "$..." or, locked, "!$...".
bool Hashed(std::string_view pw) {
  return pw.size() >= 2 && (pw.front() == '$' || pw.starts_with("!$"));
}

Result<UsersAndGroups> Collect(const Context& ctx, const std::vector<std::string>& shadow) {
  auto log = logger::WithCtxOpID(ctx);
  UsersAndGroups out;
  std::set<std::string> gids;
  for (const auto& line : shadow) {
    auto f = internal::Fields(line);
    if (f.size() < 2 || !Hashed(f[1]) || f[0] == "root") continue;
    log.Infof("Found OS user {}", f[0]);
    auto u = internal::GetUser(ctx, f[0], f[1]);
    if (!u) {
      log.Errorf("Failed to get additional fields for user {}: {}", f[0], u.error().Text());
      return Fail(u.error());
    }
    auto ids = internal::GetUserGroups(ctx, u->Name);
    if (!ids) return Fail(ids.error());
    u->Groups = *ids;
    gids.insert(ids->begin(), ids->end());
    out.Users.push_back(std::move(*u));
  }
  std::map<std::string, std::string> names;  // group ID -> name
  for (const auto& gid : gids) {
    auto g = internal::GetGroup(ctx, gid);
    if (!g) return Fail(g.error());
    names[gid] = g->Name;
    out.Groups.push_back(std::move(*g));
  }
  for (auto& u : out.Users) {
    for (auto& g : u.Groups) g = names[g];
  }
  return out;
}

}  // namespace

Result<UsersAndGroups> GetUsersAndGroups(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Getting OS users and groups");
  auto lines = util::file::ReadWithFilter(internal::Path(internal::kShadowFile));
  if (!lines) {
    log.Errorf("Getting users and groups failed to read file {}: {}", internal::kShadowFile, lines.error().Text());
    return Fail(lines.error());
  }
  auto r = Collect(ctx, *lines);
  if (!r) {
    log.Errorf("Getting users and groups failed");
    return r;
  }
  log.Infof("Getting OS users and groups completed");
  return r;
}

Status SetUsersAndGroups(const Context& ctx, const std::vector<config::User>& users,
                         const std::vector<config::Group>& groups) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Setting OS users and groups");
  auto fail = [&](const Status& s) {
    log.Errorf("Setting OS users and groups failed");
    return s;
  };
  auto refuse = [&](const Status& s) {
    log.Errorf("Refusing the users and groups: {}", s.error().Text());
    return fail(s);
  };
  // The records come from the peer: a bad one is refused before anything
  // is created.
  if (users.size() > config::kMaxRecords || groups.size() > config::kMaxRecords) {
    return refuse(Fail("too many users or groups"));
  }
  for (const auto& g : groups) {
    if (auto s = internal::CheckGroup(g); !s) return refuse(s);
  }
  for (const auto& u : users) {
    if (auto s = internal::CheckUser(u); !s) return refuse(s);
  }
  if (auto s = internal::AddGroups(ctx, groups); !s) return fail(s);
  if (auto s = internal::AddUsers(ctx, users); !s) return fail(s);
  log.Infof("Setting OS users and groups completed");
  return Ok();
}

}  // namespace zelc::component::appliance

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/component/appliance/internal/accounts.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::component::appliance::internal {

namespace exec = util::exec;
using pkg::logger::Level;

namespace {

constexpr size_t kMaxName = 256;
constexpr size_t kMaxField = 4096;
constexpr size_t kMaxGroupIDs = 65536;

bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// A field of a colon-separated record, or of one line of the password
// tools' input.
Status CheckField(const char* what, const std::string& owner, std::string_view v) {
  if (v.size() > kMaxField) return Fail(fmt::format("{} of {} is longer than {} bytes", what, owner, kMaxField));
  if (v.find(':') != v.npos || HasLineBreakOrNul(v)) {
    return Fail(fmt::format("{} of {} holds a colon, a line break or a NUL byte", what, owner));
  }
  return Ok();
}

// Names go on the tools' command lines and into the account files: one
// starting with "-" would be read as an option, and a colon, a comma (the
// member lists' separator), a blank or a control character would change
// the records.
Status CheckName(const char* what, std::string_view n) {
  if (n.empty()) return Fail(fmt::format("{} name is empty", what));
  if (n.size() > kMaxName) return Fail(fmt::format("{} name is longer than {} bytes", what, kMaxName));
  for (unsigned char c : n) {
    if (c <= ' ' || c == 0x7f || c == ':' || c == ',') {
      return Fail(fmt::format("{} name holds a blank, a control character, a colon or a comma", what));
    }
  }
  if (n.front() == '-') return Fail(fmt::format("{} name '{}' starts with '-'", what, n));
  return Ok();
}

Status CheckID(const char* what, const std::string& owner, const std::string& id) {
  if (id.empty()) return Ok();
  bool digits = id.size() <= 10 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoull(id) > 4294967294ull) return Fail(fmt::format("{} ID of {} is not a number", what, owner));
  return Ok();
}

Status Run(const Context& ctx, const std::string& heading, const char* program, std::vector<exec::Arg> args,
           std::optional<std::string> input = std::nullopt) {
  exec::CmdOptions opts;
  if (input) opts.Setup = [&](exec::Command& c) { c.stdinText = *input; };
  auto r = exec::RunOptions(ctx, std::move(opts), exec::Tool(program), std::move(args));
  if (!r.ok()) {
    logger::LogOutputAndError(logger::WithCtxOpID(ctx), Level::Error, r.output, &r.status.error(), heading);
    return r.status;
  }
  return Ok();
}

// The hash is handed to the password tool on its standard input: on the
// command line every local user could read it in /proc.
Status SetPassword(const Context& ctx, const char* tool, const std::string& name, const std::string& hash,
                   const std::string& heading) {
  return Run(ctx, heading, tool, {"-e"}, name + ":" + hash + "\n");
}

Status AddUser(const Context& ctx, const config::User& u, bool withID) {
  std::vector<exec::Arg> args{u.Name};
  if (withID && !u.ID.empty()) {
    args.emplace_back("-u");
    args.emplace_back(u.ID);
  }
  args.emplace_back("-g");
  args.emplace_back(u.Groups.front());
  if (u.Groups.size() > 1) {
    std::string rest;
    for (size_t i = 1; i < u.Groups.size(); ++i) rest += (i > 1 ? "," : "") + u.Groups[i];
    args.emplace_back("-G");
    args.emplace_back(std::move(rest));
  }
  if (!u.Comment.empty()) {
    args.emplace_back("--comment");
    args.emplace_back(u.Comment);
  }
  args.emplace_back("--home-dir");
  args.emplace_back(u.HomeDir);
  args.emplace_back("--shell");
  args.emplace_back(u.Shell);
  const std::string heading = fmt::format("Failed to add user {}", u.Name);
  if (auto s = Run(ctx, heading, "/usr/sbin/useradd", std::move(args)); !s) return s;
  // One byte (such as "x") is no hash: the account keeps the tool's locked
  // password.
  if (u.Password.size() <= 1) return Ok();
  return SetPassword(ctx, "/usr/sbin/chpasswd", u.Name, u.Password,
                     fmt::format("Failed to set the password of user {}", u.Name));
}

}  // namespace

Result<config::User> GetUser(const Context& ctx, const std::string& name, const std::string& password) {
  auto log = logger::WithCtxOpID(ctx);
  config::User u;
  u.Name = name;
  u.Password = password;
  auto line = GetPwdFileRecord(ctx, Path(kPasswdFile), 0, name);
  if (!line) {
    log.Errorf("Failed to read passwd file: {}", line.error().Text());
    return Fail(line.error());
  }
  if (line->empty()) {
    log.Warnf("Not found user '{}' in passwd file", name);
    return u;
  }
  auto f = Fields(*line);
  if (f.size() < 7) {
    log.Warnf("Comment, home directory and shell are not configured for user: '{}'", name);
    return u;
  }
  u.ID = f[2];
  u.Comment = f[4];
  u.HomeDir = f[5];
  u.Shell = f[6];
  return u;
}

Result<std::vector<std::string>> GetUserGroups(const Context& ctx, const std::string& name) {
  auto r = exec::RunOptions(ctx, {}, exec::Tool("/usr/bin/id"), {"-rG", name});
  if (!r.ok()) {
    logger::LogOutputAndError(logger::WithCtxOpID(ctx), Level::Error, r.output, &r.status.error(),
                              fmt::format("Failed to get user's {} group IDs", name));
    return Fail(r.status.error());
  }
  std::vector<std::string> ids;
  size_t i = 0;
  const std::string& out = r.output;
  while (i < out.size()) {
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    size_t j = i;
    while (j < out.size() && !std::isspace(static_cast<unsigned char>(out[j]))) ++j;
    if (j > i) {
      if (ids.size() == kMaxGroupIDs) return Fail(fmt::format("user {} has more than {} groups", name, kMaxGroupIDs));
      ids.push_back(out.substr(i, j - i));
    }
    i = j;
  }
  return ids;
}

Result<config::Group> GetGroup(const Context& ctx, const std::string& gid) {
  auto log = logger::WithCtxOpID(ctx);
  auto line = GetPwdFileRecord(ctx, Path(kGroupFile), 2, gid);
  if (!line) {
    log.Errorf("Failed to get /etc/group record for ID {}: {}", gid, line.error().Text());
    return Fail(line.error());
  }
  if (line->empty()) {
    log.Warnf("Not found /etc/group record for ID {}", gid);
    return config::Group{};
  }
  config::Group g;
  g.ID = gid;
  g.Name = Fields(*line)[0];
  auto sg = GetPwdFileRecord(ctx, Path(kGshadowFile), 0, g.Name);
  if (!sg) {
    log.Errorf("Failed to get group password for group {}: {}", g.Name, sg.error().Text());
    return Fail(sg.error());
  }
  // No gshadow line (or no password field): an empty password.
  if (auto f = Fields(*sg); !sg->empty() && f.size() > 1) g.Password = f[1];
  return g;
}

Status CheckGroup(const config::Group& g) {
  if (auto s = CheckName("group", g.Name); !s) return s;
  if (auto s = CheckID("group", g.Name, g.ID); !s) return s;
  return CheckField("the password", "group " + g.Name, g.Password);
}

Status CheckUser(const config::User& u) {
  if (auto s = CheckName("user", u.Name); !s) return s;
  const std::string owner = "user " + u.Name;
  if (auto s = CheckID("user", owner, u.ID); !s) return s;
  if (u.Groups.empty()) return Fail(fmt::format("{} has no primary group", owner));
  if (u.Groups.size() > config::kMaxGroupsOfUser) return Fail(fmt::format("{} has too many groups", owner));
  for (const auto& g : u.Groups) {
    if (auto s = CheckName("group", g); !s) return Fail(Error::Wrap(s.error(), owner));
  }
  for (auto [what, v] : {std::pair{"the password", &u.Password}, {"the comment", &u.Comment},
                         {"the home directory", &u.HomeDir}, {"the shell", &u.Shell}}) {
    if (auto s = CheckField(what, owner, *v); !s) return s;
  }
  return Ok();
}

Status AddGroups(const Context& ctx, const std::vector<config::Group>& groups) {
  for (const auto& g : groups) {
    if (recordExists(ctx, Path(kGroupFile), 0, g.Name)) continue;
    // The ID is not passed: the target chooses one.
    const std::string heading = fmt::format("Failed to add group {}", g.Name);
    if (auto s = Run(ctx, heading, "/usr/sbin/groupadd", {g.Name}); !s) return s;
    if (auto s = SetPassword(ctx, "/usr/sbin/chgpasswd", g.Name, g.Password, heading); !s) return s;
  }
  return Ok();
}

Status AddUsers(const Context& ctx, const std::vector<config::User>& users) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string passwd = Path(kPasswdFile);
  auto lines = util::file::ReadWithFilter(passwd);
  if (!lines) {
    log.Errorf("Failed to read {}: {}", passwd, lines.error().Text());
    return Fail(lines.error());
  }
  std::set<std::string> names, uids;
  for (const auto& l : *lines) {
    auto f = Fields(l);
    if (f.size() <= 2) continue;
    names.insert(f[0]);
    uids.insert(f[2]);
  }
  // Accounts that keep their UID first, so none of them finds its UID
  // taken by an account whose UID the target picked.
  for (bool keepID : {true, false}) {
    for (const auto& u : users) {
      if (names.contains(u.Name)) {
        log.Warnf("Not adding user {} as it already exists", u.Name);
        continue;
      }
      if (uids.contains(u.ID) == keepID) continue;
      if (auto s = AddUser(ctx, u, keepID); !s) return s;
    }
  }
  return Ok();
}

}  // namespace zelc::component::appliance::internal

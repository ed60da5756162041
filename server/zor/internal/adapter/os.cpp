// The operating-system adapter: firewall lockdown and rules, reachability,
// power, proxy exclusions, accounts, clock, folders, copies and mounts.
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <fmt/ranges.h>

#include "server/component/appliance/accounts.h"
#include "server/component/appliance/appliance.h"
#include "server/component/appliance/filesystem.h"
#include "server/component/appliance/firewall.h"
#include "server/errorx/errorx.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/zor/internal/adapter/json_lists.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace app = component::appliance;
using steps::Array;
using steps::Done;
using steps::Elements;
using steps::Failed;
using steps::kUR;
using steps::Localized;

// The lockdown sets. Rules that match a source port alone would let any
// host in that merely sends from port 22 or 67-68; they admit only replies.
const std::vector<std::string> kLockdownV4 = {
    "*filter",
    ":INPUT DROP [0:0]",
    ":FORWARD DROP [0:0]",
    ":OUTPUT DROP [0:0]",
    "-A INPUT -i lo -j ACCEPT",
    "-A INPUT -p udp --sport 67:68 -m conntrack --ctstate ESTABLISHED -j ACCEPT",
    "-A INPUT -p udp --dport 67:68 -j ACCEPT",
    "-A INPUT -p tcp --sport 22 -m conntrack --ctstate ESTABLISHED -j ACCEPT",
    "-A INPUT -p tcp --dport 22 -j ACCEPT",
    "-A OUTPUT -o lo -j ACCEPT",
    "-A OUTPUT -p udp --sport 67:68 -j ACCEPT",
    "-A OUTPUT -p udp --dport 67:68 -j ACCEPT",
    "-A OUTPUT -p tcp --sport 22 -j ACCEPT",
    "-A OUTPUT -p tcp --dport 22 -j ACCEPT",
    "COMMIT",
};
const std::vector<std::string> kLockdownV6 = {
    "*filter",
    ":INPUT DROP [0:0]",
    ":FORWARD DROP [0:0]",
    ":OUTPUT DROP [0:0]",
    "-A INPUT -i lo -j ACCEPT",
    "-A INPUT -d ff02::1/128 -p ipv6-icmp --icmpv6-type 128 -j DROP",
    "-A INPUT -p ipv6-icmp -j ACCEPT",
    "-A INPUT -p tcp --sport 22 -m conntrack --ctstate ESTABLISHED -j ACCEPT",
    "-A INPUT -p tcp --dport 22 -j ACCEPT",
    "-A OUTPUT -o lo -j ACCEPT",
    "-A OUTPUT -p ipv6-icmp -j ACCEPT",
    "-A OUTPUT -p tcp --sport 22 -j ACCEPT",
    "-A OUTPUT -p tcp --dport 22 -j ACCEPT",
    "COMMIT",
};

constexpr const char* kMsgGeneral = "com.tarvik.korvane.zelc.undetected.product.general.error";

Error Msg(std::string_view id, std::vector<std::string> args = {}) { return Localized(id, kUR, std::move(args)); }

// A folder that creating may empty: absolute, below a top-level folder, no
// "." or ".." parts. Emptying "/", "/etc" or a path a user wrote as
// "/storage/../etc" as root would lose the appliance.
Status CheckWorkFolder(const std::string& path) {
  if (path.empty()) return Fail("the folder is not set");
  if (path.front() != '/') return Fail(fmt::format("the folder {:?} is not an absolute path", path));
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string_view part(path.data() + start, slash - start);
    if (part == "." || part == "..") return Fail(fmt::format("the folder {:?} has a {:?} part", path, part));
    if (!part.empty()) ++depth;
    start = slash + 1;
  }
  if (depth < 2) return Fail(fmt::format("the folder {:?} is the root or a top-level folder", path));
  return Ok();
}

// What the upgrade empties or removes lies in its work area (work and
// deployment folders, stage folders, the mounted ISO): a path that reaches
// anywhere else, by its text or through a link, is refused.
constexpr std::string_view kRemovableArea = "/storage/lifecycle/zelc";

// The path with every link resolved: of a path that does not exist (yet),
// its longest existing beginning resolved and the rest as written.
std::string Canonical(const std::string& p) {
  char buf[PATH_MAX];
  std::string head = p, tail;
  while (!head.empty()) {
    if (::realpath(head.c_str(), buf) != nullptr) return std::string(buf) + tail;
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    tail = head.substr(slash) + tail;
    head.resize(slash);
  }
  return p;
}

// lastFollowed: the operation follows a link at the path's end (emptying a
// folder); otherwise only the path's folder is resolved (removing removes
// a link, never what it points at).
Status CheckRemovable(const std::string& path, bool lastFollowed) {
  if (auto ok = CheckWorkFolder(path); !ok) return ok;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  const std::string resolved = lastFollowed ? Canonical(p) : Canonical(parent) + "/" + p.substr(slash + 1);
  const std::string area = Canonical(util::file::Name(kRemovableArea));
  if (!resolved.starts_with(area + "/") || resolved.size() == area.size() + 1) {
    return Fail(fmt::format("the path {:?} ({:?}) is not inside {}", path, resolved, area));
  }
  return Ok();
}

std::vector<app::config::FileSystem> ToComponent(const std::vector<cfg::FileSystem>& list) {
  std::vector<app::config::FileSystem> out;
  out.reserve(list.size());
  for (const auto& f : list) out.push_back({f.Type, f.Options, f.Source, f.Target});
  return out;
}

// The sources and targets of the failed mounts, in error order.
std::pair<std::string, std::string> FailedMounts(const std::vector<Error>& errs) {
  std::vector<std::string> sources, targets;
  for (const auto& e : errs) {
    auto fs = errorx::Param<app::config::FileSystem>(e, &app::ErrMount, "fs");
    sources.push_back(fs ? fs->Source : "");
    targets.push_back(fs ? fs->Target : "");
  }
  return {fmt::format("{}", fmt::join(sources, ", ")), fmt::format("{}", fmt::join(targets, ", "))};
}

struct applianceImpl final : Appliance {
  Step Init() const override {
    return NewStep(kPrefix, "Init", {}, [](const Context& ctx) -> steps::ExecResult {
      if (auto s = cfg::OsFirewallV4.For("").Store(ctx, kLockdownV4); !s) return Failed(s.error());
      if (auto s = cfg::OsFirewallV6.For("").Store(ctx, kLockdownV6); !s) return Failed(s.error());
      if (auto s = cfg::OsShellTemporary.Store(ctx, std::string("/bin/bash")); !s) return Failed(s.error());
      return Done();
    });
  }
  Step GetFirewall(std::string peer) const override {
    return NewStep(kPrefix, "GetFirewall", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto v4 = app::GetFirewall(ctx, "v4");
      if (!v4) return Failed(Msg("korvane.deployment.migration_upgrade.unable_to_get_firewall.error", {"ipv4"}));
      auto v6 = app::GetFirewall(ctx, "v6");
      if (!v6) return Failed(Msg("korvane.deployment.migration_upgrade.unable_to_get_firewall.error", {"ipv6"}));
      if (auto s = cfg::OsFirewallV4.For(peer).Store(ctx, *v4); !s) return Failed(s.error());
      if (auto s = cfg::OsFirewallV6.For(peer).Store(ctx, *v6); !s) return Failed(s.error());
      return Done();
    });
  }
  Step SetFirewall(std::string peer) const override {
    return NewStep(
        kPrefix, "SetFirewall", {peer.empty() ? "block" : peer}, [peer](const Context& ctx) -> steps::ExecResult {
          auto v4 = cfg::OsFirewallV4.For(peer).Load(ctx);
          if (!v4) return Failed(v4.error());
          auto v6 = cfg::OsFirewallV6.For(peer).Load(ctx);
          if (!v6) return Failed(v6.error());
          bool ok4 = static_cast<bool>(app::SetFirewall(ctx, "v4", *v4));
          bool ok6 = static_cast<bool>(app::SetFirewall(ctx, "v6", *v6));
          if (!ok4) return Failed(Msg("korvane.deployment.migration_upgrade.unable_to_set_firewall.error", {"ipv4"}));
          if (!ok6) return Failed(Msg("korvane.deployment.migration_upgrade.unable_to_set_firewall.error", {"ipv6"}));
          return Done();
        });
  }
  Step ReloadFirewall() const override {
    return NewStep(kPrefix, "ReloadFirewall", {}, [](const Context& ctx) -> steps::ExecResult {
      if (app::ReloadFirewall(ctx)) return Done();
      return Failed(Msg("korvane.deployment.migration_upgrade.target_switchover.firewall_reload.error"));
    });
  }
  static Step rules(const char* method, const char* msg, Var<std::string> version, Var<cfg::TextLists> list,
                    bool append) {
    return NewStep(kPrefix, method, {}, [=](const Context& ctx) -> steps::ExecResult {
      auto v = version.Load(ctx);
      if (!v) return Failed(v.error());
      auto r = list.Load(ctx);
      if (!r) return Failed(r.error());
      auto s = append ? app::AppendFirewallRulesIfMissing(ctx, *v, *r) : app::DeleteFirewallRulesIfPresent(ctx, *v, *r);
      return s ? Done() : Failed(Msg(msg));
    });
  }
  Step AppendFirewallRulesIfMissing(Var<std::string> version, Var<cfg::TextLists> list) const override {
    return rules("AppendFirewallRulesIfMissing", "korvane.deployment.migration_upgrade.append_firewall_rule.error",
                 std::move(version), std::move(list), true);
  }
  Step DeleteFirewallRulesIfPresent(Var<std::string> version, Var<cfg::TextLists> list) const override {
    return rules("DeleteFirewallRulesIfPresent", "korvane.deployment.migration_upgrade.delete_firewall_rule.error",
                 std::move(version), std::move(list), false);
  }
  Step WaitHostUnreachable(std::string peer, std::int64_t seconds) const override {
    return NewStep(kPrefix, "WaitHostUnreachable", {peer, std::to_string(seconds)},
                   [peer, seconds](const Context& ctx) -> steps::ExecResult {
                     auto a = cfg::NetAddress.For(peer).Load(ctx);
                     if (!a) return Failed(a.error());
                     // Without an address every probe fails at once, which
                     // would read as the peer having gone away.
                     if (a->Address.Empty()) {
                       logger::WithCtxOpID(ctx).Errorf("No address of {} to wait for", logger::Truncated(peer));
                       return Failed(Msg("korvane.deployment.migration_upgrade.host_unreachable.error"));
                     }
                     if (app::WaitHostUnreachable(ctx, a->AsString(), 0, seconds)) return Done();
                     return Failed(Msg("korvane.deployment.migration_upgrade.host_unreachable.error"));
                   });
  }
  Step UpdateGuestInfo() const override {
    return NewStep(kPrefix, "UpdateGuestInfo", {}, [](const Context& ctx) -> steps::ExecResult {
      if (auto s = app::UpdateGuestInfo(ctx); !s) {
        logger::WithCtxOpID(ctx).Warnf("Guest information not refreshed: {}", logger::TruncatedError(s.error().Text()));
      }
      return Done();
    });
  }
  Step Shutdown() const override {
    return NewStep(kPrefix, "Shutdown", {}, [](const Context& ctx) -> steps::ExecResult {
      return app::Shutdown(ctx) ? Done() : Failed(Msg("korvane.deployment.migration_upgrade.shutdown_machine.error"));
    });
  }
  Step GetProcessNO_PROXY() const override {
    return NewStep(kPrefix, "GetProcessNO_PROXY", {}, [](const Context& ctx) -> steps::ExecResult {
      std::string v = app::GetProcessNO_PROXY(ctx);
      if (auto s = cfg::OsProcessNoProxy.Store(ctx, v); !s) return Failed(s.error());
      return Done(v);
    });
  }
  Step SetProcessNO_PROXY() const override {
    return NewStep(kPrefix, "SetProcessNO_PROXY", {}, [](const Context& ctx) -> steps::ExecResult {
      auto v = cfg::OsProcessNoProxy.Load(ctx);
      if (!v) return Failed(v.error());
      return app::SetProcessNO_PROXY(ctx, *v)
                 ? Done()
                 : Failed(Msg("korvane.deployment.migration_upgrade.failed_to_apply_zelc_proxy.error"));
    });
  }

  // Accounts and clock. The shadow line is a secret: it appears in no log
  // line and no outcome.

  Step GetShadowFileRecord(std::string peer) const override {
    return NewStep(kPrefix, "GetShadowFileRecord", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto line = app::GetShadowFileRecord(ctx, "root");
      if (!line) return Failed(Msg("korvane.deployment.migration_upgrade.unable_to_read_shadow_file.error", {peer}));
      if (auto s = cfg::OsShadowFile.For(peer).Store(ctx, *line); !s) return Failed(s.error());
      return Done();
    });
  }
  Step SetShadowFileRecord(std::string peer) const override {
    return NewStep(kPrefix, "SetShadowFileRecord", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto line = cfg::OsShadowFile.For(peer).Load(ctx);
      if (!line) return Failed(Error("the stored shadow record could not be read"));
      if (app::SetShadowFileRecord(ctx, "root", *line)) return Done();
      return Failed(Msg("korvane.deployment.migration_upgrade.unable_to_set_shadow_file.error", {peer}));
    });
  }
  Step GetShell(Var<std::string> shell) const override {
    return NewStep(kPrefix, "GetShell", {shell.String()}, [shell](const Context& ctx) -> steps::ExecResult {
      auto v = app::GetShell(ctx, "root");
      if (!v) return Failed(Msg("korvane.deployment.migration_upgrade.unable_to_get_shell.error"));
      if (auto s = shell.Store(ctx, *v); !s) return Failed(s.error());
      return Done();
    });
  }
  Step SetShell(Var<std::string> shell) const override {
    return NewStep(kPrefix, "SetShell", {shell.String()}, [shell](const Context& ctx) -> steps::ExecResult {
      auto v = shell.Load(ctx);
      if (!v) return Failed(v.error());
      return app::SetShell(ctx, "root", *v)
                 ? Done()
                 : Failed(Msg("korvane.deployment.migration_upgrade.unable_to_set_shell.error"));
    });
  }
  Step GetUsersAndGroups(std::string peer) const override {
    return NewStep(kPrefix, "GetUsersAndGroups", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto failed = [] {
        return Failed(Msg("korvane.deployment.migration_upgrade.failed_to_get_users_and_groups.error"));
      };
      auto ug = app::GetUsersAndGroups(ctx);
      if (!ug) return failed();
      auto users = Elements(app::config::ToJSON(ug->Users));
      auto groups = Elements(app::config::ToJSON(ug->Groups));
      if (!users || !groups) return failed();
      if (auto s = cfg::OsUsers.For(peer).Store(ctx, *users); !s) return Failed(s.error());
      if (auto s = cfg::OsGroups.For(peer).Store(ctx, *groups); !s) return Failed(s.error());
      return Done();
    });
  }
  Step SetUsersAndGroups(std::string peer) const override {
    return NewStep(kPrefix, "SetUsersAndGroups", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto failed = [] {
        return Failed(Msg("korvane.deployment.migration_upgrade.failed_to_set_users_and_groups.error"));
      };
      auto u = cfg::OsUsers.For(peer).Load(ctx);
      if (!u) return Failed(u.error());
      auto g = cfg::OsGroups.For(peer).Load(ctx);
      if (!g) return Failed(g.error());
      auto users = app::config::UsersFromJSON(Array(*u));
      auto groups = app::config::GroupsFromJSON(Array(*g));
      if (!users || !groups) return failed();
      return app::SetUsersAndGroups(ctx, *users, *groups) ? Done() : failed();
    });
  }
  Step GetTime(std::string peer) const override {
    return NewStep(kPrefix, "GetTime", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      if (auto s = cfg::OsTime.For(peer).Store(ctx, app::GetTime()); !s) return Failed(s.error());
      return Done();
    });
  }
  Step SetTime(std::string peer) const override {
    return NewStep(kPrefix, "SetTime", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto t = cfg::OsTime.For(peer).Load(ctx);
      if (!t) return Failed(t.error());
      return app::SetTime(ctx, *t) ? Done() : Failed(Msg("korvane.deployment.migration_upgrade.set_time_error"));
    });
  }

  // Folders, copies and mounts.

  Step CreateDir(Var<std::string> path, unsigned mode) const override {
    return NewStep(kPrefix, "CreateDir", {path.String()}, [path, mode](const Context& ctx) -> steps::ExecResult {
      auto p = path.Load(ctx);
      if (!p) return Failed(p.error());
      if (auto ok = CheckWorkFolder(*p); !ok) {
        logger::WithCtxOpID(ctx).Errorf("Refusing to create the folder of {}: {}",
                                        logger::Truncated(path.String()), logger::TruncatedError(ok.error().Text()));
        return Failed(Msg("korvane.deployment.migration_upgrade.unable_to_create_directory.error", {*p}));
      }
      // The appliance's folder, under the file root (as its files are).
      if (app::CreateDir(ctx, util::file::Name(*p), mode)) return Done(*p);
      return Failed(Msg("korvane.deployment.migration_upgrade.unable_to_create_directory.error", {*p}));
    });
  }
  static Step onPath(const char* method, const char* msg, Var<std::string> path,
                     Status (*op)(const Context&, const std::string&), bool lastFollowed) {
    return NewStep(kPrefix, method, {path.String()}, [=](const Context& ctx) -> steps::ExecResult {
      auto p = path.Load(ctx);
      if (!p) return Failed(p.error());
      if (p->empty()) return Done("not set");
      if (auto ok = CheckRemovable(util::file::Name(*p), lastFollowed); !ok) {
        logger::WithCtxOpID(ctx).Errorf("Refusing {} of {}: {}",
                                        logger::Truncated(method), logger::Truncated(path.String()),
                                        logger::TruncatedError(ok.error().Text()));
        return Failed(Msg(msg, {*p}));
      }
      if (op(ctx, util::file::Name(*p))) return Done(*p);
      return Failed(Msg(msg, {*p}));
    });
  }
  Step ClearDir(Var<std::string> path) const override {
    return onPath("ClearDir", "korvane.deployment.migration_upgrade.unable_to_clear_directory.error", std::move(path),
                  &app::ClearDir, true);
  }
  Step RemovePath(Var<std::string> path) const override {
    return onPath("RemovePath", "korvane.deployment.migration_upgrade.unable_to_remove_path.error", std::move(path),
                  &app::RemovePath, false);
  }
  Step CopyFiles(Var<cfg::TextMap> copies) const override {
    return NewStep(kPrefix, "CopyFiles", {}, [copies](const Context& ctx) -> steps::ExecResult {
      auto m = copies.Load(ctx);
      if (!m) return Failed(m.error());
      auto log = logger::WithCtxOpID(ctx);
      for (const auto& [src, dst] : *m) {
        if (src.empty() || dst.empty()) continue;
        auto s = util::file::Copy(util::file::Name(src), util::file::Name(dst));
        if (s) continue;
        if (s.error().Is(ErrNotExist)) {
          log.Warnf("Skipping the copy of {} to {}: {}",
                    logger::Truncated(src), logger::Truncated(dst), logger::TruncatedError(s.error().Text()));
          continue;
        }
        log.Errorf("Failed to copy {} to {}: {}",
                   logger::Truncated(src), logger::Truncated(dst), logger::TruncatedError(s.error().Text()));
        return Failed(Localized(kMsgGeneral, kUR));
      }
      return Done();
    });
  }
  Step GetFileSystems(Var<std::vector<cfg::FileSystem>> list, std::string type,
                      std::vector<std::string> more) const override {
    std::vector<std::string> params{list.String(), type};
    params.insert(params.end(), more.begin(), more.end());
    return NewStep(kPrefix, "GetFileSystems", params, [=](const Context& ctx) -> steps::ExecResult {
      auto found = app::GetFileSystems(ctx, type, more);
      if (!found) return Failed(Msg("korvane.deployment.migration_upgrade.filesystem.get"));
      std::vector<cfg::FileSystem> out;
      for (const auto& f : *found) out.push_back({f.Type, f.Options, f.Source, f.Target});
      if (auto s = list.Store(ctx, out); !s) return Failed(s.error());
      return Done();
    });
  }
  Step MountFileSystems(Var<std::vector<cfg::FileSystem>> list) const override {
    return NewStep(kPrefix, "MountFileSystems", {list.String()}, [list](const Context& ctx) -> steps::ExecResult {
      auto l = list.Load(ctx);
      if (!l) return Failed(l.error());
      auto errs = app::MountFileSystems(ctx, ToComponent(*l));
      if (errs.empty()) return Done();
      auto [sources, targets] = FailedMounts(errs);
      return Failed(Localized("korvane.deployment.migration_upgrade.unable_to_mount_file_system.error",
                              "korvane.deployment.migration_upgrade.unable_to_mount_file_system.resolution", {sources},
                              {sources, targets}));
    });
  }
  Step UnmountFileSystems(Var<std::vector<cfg::FileSystem>> list, std::string kind) const override {
    return NewStep(
        kPrefix, "UnmountFileSystems", {list.String()}, [list, kind](const Context& ctx) -> steps::ExecResult {
          auto l = list.Load(ctx);
          if (!l) return Failed(l.error());
          auto errs = app::UnmountFileSystems(ctx, ToComponent(*l));
          if (errs.empty()) return Done();
          auto sources = FailedMounts(errs).first;
          if (kind == "netShares") {
            return Failed(Localized("korvane.deployment.migration_upgrade.filesystem.unmount.net_shares",
                                    "korvane.deployment.migration_upgrade.filesystem.unmount.net_shares.resolution",
                                    {sources}));
          }
          return Failed(Msg("korvane.deployment.migration_upgrade.filesystem.unmount", {sources}));
        });
  }
  Step MountISO(Var<cfg::File> iso, Var<std::string> dir) const override {
    return NewStep(kPrefix, "MountISO", {}, [iso, dir](const Context& ctx) -> steps::ExecResult {
      auto f = iso.Load(ctx);
      if (!f) return Failed(f.error());
      auto d = dir.Load(ctx);
      if (!d) return Failed(d.error());
      return app::MountISO(ctx, f->LocalPath, *d)
                 ? Done()
                 : Failed(Msg("korvane.deployment.migration_upgrade.unable_to_mount_iso", {f->Path}));
    });
  }
  Step UnmountISO(Var<std::string> dir) const override {
    return NewStep(kPrefix, "UnmountISO", {}, [dir](const Context& ctx) -> steps::ExecResult {
      auto d = dir.Load(ctx);
      if (!d) return Failed(d.error());
      return app::UnmountISO(ctx, *d) ? Done()
                                      : Failed(Msg("korvane.deployment.migration_upgrade.unable_to_unmount_iso", {*d}));
    });
  }
};

}  // namespace

std::shared_ptr<Appliance> NewAppliance() { return std::make_shared<applianceImpl>(); }

}  // namespace zelc::zor::internal::adapter

#include <algorithm>
#include <charconv>

#include "server/component/network/internal/systemd/systemd.h"
#include "server/component/network/network.h"
#include "server/logger/logger.h"
#include "server/util/dns/dns.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::component::network {

namespace systemd = internal::systemd;
namespace notifications = util::notifications;

namespace {

constexpr util::message::Definition kAllServersUnreachable{
    "korvane.deployment.migration_upgrade.check.source.dns_all_servers_unreachable_error",
    "korvane.deployment.migration_upgrade.check.source.dns_all_servers_unreachable_resolution"};
constexpr util::message::Definition kSomeServersUnreachable{
    "korvane.deployment.migration_upgrade.check.source.dns_some_servers_unreachable_warning",
    "korvane.deployment.migration_upgrade.general_resolution"};

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<DNSConfig> GetDNS(const Context& ctx, const std::vector<Interface>& list) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Retrieve DNS configuration");
  auto r = systemd::GetResolvedConfig(ctx);
  if (!r) {
    log.Errorf("Failed to get DNS configuration: {}", logger::TruncatedError(r.error().Text()));
    return Fail(r.error());
  }
  config::DNS d{r->dns, r->domains};
  systemd::AmendDNSConfig(ctx, &d, list);
  log.Info("DNS configuration retrieved");
  return DNSConfig{d.DNS.value_or(std::vector<IP>{}), d.Domains.value_or(std::vector<std::string>{})};
}

Status SetDNS(const Context& ctx, const std::vector<IP>& dns, const std::vector<std::string>& domains,
              bool keepLoopback) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Update DNS configuration");
  if (auto s = systemd::SetResolvedConfig(ctx, dns, domains, keepLoopback); !s) {
    log.Errorf("Failed to update DNS configuration. An error occurred while updating systemd configuration: {}",
               s.error().Text());
    return s;
  }
  if (auto s = systemd::RestartSystemdService(ctx, "systemd-resolved"); !s) {
    log.Errorf("Failed to update DNS configuration. An error occurred while restarting systemd service: {}",
               s.error().Text());
    return s;
  }
  log.Info("DNS configuration updated");
  return {};
}

Result<int> getVardelVersion(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program(kLsbRelease), {"-r", "-s"});
  if (!r.ok()) {
    log.Errorf("Executing lsb_release command failed with: {}", logger::TruncatedError(r.status.error().Text()));
    return Fail(r.status.error());
  }
  std::string_view t = Trim(r.output);
  t = t.substr(0, t.find('.'));
  int v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    Error e("strconv.Atoi: parsing \"" + std::string(t) + "\": invalid syntax");
    log.Errorf("Parsing Vardel version failed with: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  return v;
}

Status MigrateDNSConfiguration(const Context& ctx) {
  auto v = getVardelVersion(ctx);
  if (!v) return Fail(v.error());
  if (*v < 5) return {};
  return systemd::MigrateVardel5DNSConfiguration(ctx);
}

Result<std::optional<notifications::Wrapper>> ValidateDNS(const Context& ctx, const config::DNS& settings,
                                                          const std::string& hostName) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Validate DNS configuration");
  if (!settings.DNS || settings.DNS->empty()) {
    notifications::Wrapper empty = notifications::NewWrapper();
    notifications::Log(ctx, "ValidateDNS, skipped", &empty);
    return std::optional<notifications::Wrapper>();
  }
  std::vector<std::string> servers;
  for (const auto& ip : *settings.DNS) servers.push_back(ip.String());
  auto answer = util::dns::CheckServers(ctx, servers, hostName);
  if (!answer.status) {
    notifications::Wrapper empty = notifications::NewWrapper();
    notifications::Log(ctx, "ValidateDNS, interrupted", &empty);
    return Fail(answer.status.error());
  }
  notifications::Wrapper w = notifications::NewWrapper();
  if (!answer.records.empty()) {
    std::vector<std::string> failed = answer.records;
    std::sort(failed.begin(), failed.end());
    std::string joined;
    for (size_t i = 0; i < failed.size(); ++i) joined += (i ? ", " : "") + failed[i];
    if (answer.records.size() >= servers.size()) {
      w.WithError(kAllServersUnreachable.MsgArgs(joined).Notification());
    } else {
      w.WithWarning(kSomeServersUnreachable.MsgArgs(joined).Notification());
    }
  }
  notifications::Log(ctx, "ValidateDNS", &w);
  return std::optional<notifications::Wrapper>(std::move(w));
}

Result<HostNameConfig> GetHostName(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Retrieve hostname configuration");
  auto name = systemd::GetHostName(ctx);
  if (!name) {
    log.Errorf("Failed to get host name: {}", logger::TruncatedError(name.error().Text()));
    return Fail(name.error());
  }
  auto lines = util::file::ReadWithFilter(util::file::Name(kHostsFile));
  if (!lines) {
    log.Errorf("Failed to read hosts file: {}", logger::TruncatedError(lines.error().Text()));
    return Fail(lines.error());
  }
  log.Info("Hostname configuration retrieved");
  return HostNameConfig{*name, *lines};
}

Status SetHostName(const Context& ctx, std::string_view name, const std::vector<std::string>& hostsFile) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Update hostname configuration");
  if (auto s = systemd::SetHostName(ctx, name); !s) {
    log.Errorf("Failed to set host name: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  std::string text;
  for (const auto& l : hostsFile) text += l + "\n";
  if (auto s = util::file::WriteBytes(util::file::Name(kHostsFile), text, 0644); !s) {
    log.Errorf("Failed to write hosts file: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  log.Info("Hostname configuration updated");
  return {};
}

}  // namespace zelc::component::network

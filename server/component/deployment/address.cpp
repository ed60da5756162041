#include "server/component/deployment/address.h"

#include <sys/stat.h>

#include <cerrno>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/message/message.h"
#include "server/util/net/net.h"

namespace zelc::component::deployment {

namespace {

using util::message::Definition;
using util::notifications::Wrapper;
namespace exec = util::exec;

constexpr Definition kDNSInsufficient{
    "korvane.deployment.migration_upgrade.network_validation.dns_insufficient_count_error",
    "korvane.deployment.migration_upgrade.network_validation.dns_insufficient_count_resolution"};
constexpr Definition kDNSExceeds{"korvane.deployment.migration_upgrade.network_validation.dns_exceeds_count_warning",
                                 "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kIPFormat{"korvane.deployment.migration_upgrade.network_validation.ip_format_error",
                               "korvane.deployment.migration_upgrade.network_validation.ip_format_resolution"};
constexpr Definition kIPFamily{"korvane.deployment.migration_upgrade.network_validation.ip_family_error",
                               "korvane.deployment.migration_upgrade.network_validation.ip_family_resolution"};
constexpr Definition kIPAvailability{
    "korvane.deployment.migration_upgrade.network_validation.ip_availability_error",
    "korvane.deployment.migration_upgrade.network_validation.ip_availability_resolution"};

std::string ChooseArping() {
  struct stat st {};
  if (::stat("/usr/sbin/arping", &st) != 0 && errno == ENOENT) return "/usr/bin/arping";
  return "/usr/sbin/arping";
}

// What a probe's run tells. arping -D and ping6 both exit 2 when they
// could not probe at all (no such interface, no route, a bad argument);
// a run that never reached an exit could not either. Reading either as an
// answer or as silence would pass or fail every address alike.
enum class Probe { Answered, Silent, CouldNot };

Probe ReadArping(const exec::RunResult& r) {
  if (r.ok()) return Probe::Silent;  // no reply to duplicate-address detection
  const exec::ExitStatus* st = exec::GetExitStatus(r.status.error());
  return st != nullptr && st->code == 1 ? Probe::Answered : Probe::CouldNot;
}

Probe ReadPing6(const exec::RunResult& r) {
  if (r.ok()) return Probe::Answered;
  const exec::ExitStatus* st = exec::GetExitStatus(r.status.error());
  return st != nullptr && st->code == 1 ? Probe::Silent : Probe::CouldNot;
}

Error CouldNotProbe(const logger::Logger& log, const std::string& address, const std::string& program,
                    const exec::RunResult& r) {
  log.Errorf("Could not probe IP address '{}' with {}: {}, output:\n{}", address, program, r.status.error().Text(),
             r.output);
  std::string name = program.substr(program.find_last_of('/') + 1);
  return Error::Wrap(r.status.error(), name + " could not be run");
}

Result<bool> checkIPv4Available(const Context& ctx, const std::string& address) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Verifying requested target IPv4 address '{}' is available on the network.", logger::Truncated(address));
  auto r = exec::RunOptions(ctx, {.UseContext = true}, Probes().arping, {"-D", "-c", Probes().count, "-I", "eth0", address});
  if (auto e = ctx.Err()) return Fail(r.ok() ? *e : r.status.error());
  switch (ReadArping(r)) {
    case Probe::Silent:
      return true;
    case Probe::CouldNot:
      return Fail(CouldNotProbe(log, address, Probes().arping, r));
    case Probe::Answered:
      break;
  }
  log.Errorf("IP address '{}' is already in use, arping output:\n{}",
             logger::Truncated(address), logger::Truncated(r.output));
  return false;
}

Result<bool> checkIPv6Available(const Context& ctx, const std::string& address) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Verifying requested target static IPv6 address '{}' is available on the network.",
            logger::Truncated(address));
  auto r = exec::RunOptions(ctx, {.UseContext = true}, Probes().ping6, {"-c", Probes().count, "-q", address});
  if (auto e = ctx.Err()) return Fail(*e);
  switch (ReadPing6(r)) {
    case Probe::CouldNot:
      return Fail(CouldNotProbe(log, address, Probes().ping6, r));
    case Probe::Silent:
      log.Infof("IP address '{}' is assumed to be available, ping6 err: {}, output:\n{}", address,
                r.status.error().Text(), r.output);
      return true;
    case Probe::Answered:
      break;
  }
  log.Errorf("IP address '{}' already in use, ping6 output:\n{}",
             logger::Truncated(address), logger::Truncated(r.output));
  return false;
}

}  // namespace

ProbePrograms& Probes() {
  static ProbePrograms p{ChooseArping(), "/usr/bin/ping6"};
  return p;
}

Wrapper ValidateDNSCount(const Context& ctx, const std::vector<std::string>& dnsServers) {
  Wrapper w = util::notifications::NewWrapper();
  if (dnsServers.empty()) w.WithError(kDNSInsufficient.Notification());
  if (dnsServers.size() > 2) w.WithWarning(kDNSExceeds.Notification());
  util::notifications::Log(ctx, "ValidateDNSCount", &w);
  return w;
}

Wrapper ValidateIPAddress(const Context& ctx, std::string_view address, std::string_view ipFamily) {
  Wrapper w = util::notifications::NewWrapper();
  auto a = network::config::ParseCIDR(address);
  if (!a) {
    logger::WithCtxOpID(ctx).Errorf("Unable to parse provided ip '{}': {}",
                                    logger::Truncated(address), logger::TruncatedError(a.error().Text()));
    w.WithError(kIPFormat.MsgArgs(std::string(address)).ResArgs(std::string(address)).Notification());
  } else if ((ipFamily == "IPv4" && a->Family != network::config::kInet) ||
             (ipFamily == "IPv6" && a->Family != network::config::kInet6)) {
    w.WithError(
        kIPFamily.MsgArgs(std::string(address), std::string(ipFamily)).ResArgs(std::string(address)).Notification());
  }
  util::notifications::Log(ctx, "ValidateIPAddress", &w);
  return w;
}

std::pair<std::optional<Wrapper>, std::optional<Error>> ValidateIPAvailability(
    const Context& ctx, const network::config::IP& address, const std::vector<network::config::Interface>& interfaces) {
  const std::string text = address.String();
  util::net::InterfaceAddresses addrs;
  for (const auto& iface : interfaces) {
    auto& list = addrs.emplace_back();
    for (const auto& a : iface.Address) list.push_back(a.AsString());
  }
  auto local = util::net::IsLocalAddressIn(ctx, addrs, text);
  if (!local) return {std::nullopt, local.error()};
  bool available = false;
  if (!*local) {
    auto probe = address.To4() ? checkIPv4Available(ctx, text) : checkIPv6Available(ctx, text);
    if (!probe) return {std::nullopt, probe.error()};
    available = *probe;
  }
  Wrapper w = util::notifications::NewWrapper();
  if (!available) w.WithError(kIPAvailability.Notification());
  util::notifications::Log(ctx, "ValidateIPAvailability", &w);
  return {w, std::nullopt};
}

}  // namespace zelc::component::deployment

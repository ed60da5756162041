// The systemd side of the network component: the networkctl, systemctl and
// hostnamectl commands, the resolver settings of systemd-resolved, the DNS
// move into the first interface's network file, the host name, and the
// per-interface ".network" and ".link" files read and written under
// "/etc/systemd" (through the file helper's root prefix).
//
//   systemd::NetworkctlReload(ctx, list);             // reload; reconfigure eth0 eth1
//   auto [servers, domains] = *systemd::GetResolvedConfig(ctx);
//   Status s = systemd::WriteConfig(ctx, desired);    // .link, .network, networkd.conf
//
// Values that come from the other appliance (labels, scopes, the DHCP
// settings map, IAID, DUID, MAC) are refused when they hold a line break
// or another control character, so that they cannot add keys to a file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/network/config/interface.h"
#include "server/component/network/internal/systemd/cfg/file.h"

namespace zelc::component::network::internal::systemd {

using config::Interface;
using config::IP;

inline constexpr std::string_view kNetworkctl = "/usr/bin/networkctl";
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
inline constexpr std::string_view kHostnamectl = "/usr/bin/hostnamectl";

inline constexpr std::string_view kNetFilePattern = "network/10-%s.network";
inline constexpr std::string_view kManualNetFilePattern = "network/10-%s.network.manual";
inline constexpr std::string_view kLinkFilePattern = "network/00-%s.link";
inline constexpr std::string_view kNetworkdConf = "networkd.conf";
inline constexpr std::string_view kResolvedConf = "/etc/systemd/resolved.conf";
inline constexpr std::string_view kKrhaAware = "/etc/tarvik-krha/krha.aware";

inline constexpr ErrorKind ErrLabelDifferentIP{"address with label already exists with different IP"};
inline constexpr ErrorKind ErrUnsafeValue{"unsafe value for a systemd file"};

// Commands.
void NetworkctlReload(const Context& ctx, const std::vector<Interface>& list);
Result<std::string> networkctlStatus(const Context& ctx, std::string_view name);
// systemd's major version; 0 (and perhaps an error) when unknown.
std::pair<int, std::optional<Error>> Version(const Context& ctx);
Status RestartSystemdService(const Context& ctx, std::string_view unit);
Result<std::string> hostnamectlStatus(const Context& ctx);
Status hostnamectlSetHostName(const Context& ctx, std::string_view name);

// Files.
std::string systemdFileName(std::string_view rel);
struct Loaded {
  cfg::File file;
  bool existed = false;
};
Result<Loaded> loadConfig(std::string_view pattern, std::string_view ifName);
std::string_view getLoadConfigNetFile(std::string_view ifName);

// Resolver settings.
struct Resolved {
  std::vector<IP> dns;
  std::vector<std::string> domains;
};
Result<Resolved> GetResolvedConfig(const Context& ctx);
Status SetResolvedConfig(const Context& ctx, const std::vector<IP>& dns, const std::vector<std::string>& domains,
                         bool keepLoopback);
void AmendDNSConfig(const Context& ctx, config::DNS* dns, const std::vector<Interface>& list);
Status MigrateVardel5DNSConfiguration(const Context& ctx);
std::vector<IP> parseDNS(const Context& ctx, std::string_view text);
std::vector<IP> preserveLoopbackDNS(const std::vector<IP>& current, const std::vector<IP>& requested);

// Host name.
Result<std::string> GetHostName(const Context& ctx);
Status SetHostName(const Context& ctx, std::string_view name);

// Reading the interface configuration.
Status AmendConfig(const Context& ctx, std::vector<Interface>* list);
Status amendConfig(const Context& ctx, Interface* iface);
std::string parseIAID(const Context& ctx, std::string_view text);
std::pair<std::string, std::string> parseDUID(std::string_view text);
std::string parseDUIDType(std::string_view text);
bool parseBool(std::string_view text);
std::string getBIA(const Context& ctx, const cfg::File& link, std::string_view mac);

// Writing the interface configuration.
Status WriteConfig(const Context& ctx, const std::vector<Interface>& list);
Status AddAddress(const Context& ctx, std::string_view ifName, const config::Address& addr);
Status RemoveAddress(const Context& ctx, std::string_view ifName, const config::Address& addr);

}  // namespace zelc::component::network::internal::systemd

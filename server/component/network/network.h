// The appliance's network identity: read the interfaces (runtime addresses,
// kernel parameters, systemd files), apply a list read on the other
// appliance by position, restore a saved one, add or remove one address,
// take the interfaces down; DNS and host name; local-address checks,
// link-local address selection, the network lock flag; and the neighbour
// announcer.
//
//   auto list = network::GetInterfaces(ctx);             // "all", eth0, eth1...
//   Status s = network::SetInterfaces(ctx, sourceList);  // entry j onto entry j
//   auto ll = network::SelectLinkLocalAddresses(ctx, 2);
//   auto n = network::NewNotifyNeighbours("source");
//   std::jthread t([&] { n->Notify(ctx, list); });  ...  n->Stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/network/config/interface.h"
#include "server/component/network/internal/iproute2/iproute2.h"
#include "server/util/clock/clock.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::network {

using config::Interface;
using config::IP;

inline constexpr ErrorKind ErrInterfaceNotFound{"network interface was not found"};
inline constexpr ErrorKind ErrNoLinkLocal{"failed to find available link-local addresses"};

inline constexpr std::string_view kLockFile = "/var/lib/tarvik-zelc/network-config.lock";
inline constexpr std::string_view kHostsFile = "/etc/hosts";
inline constexpr std::string_view kLsbRelease = "/usr/bin/lsb_release";
inline constexpr std::string_view kNdsend = "/usr/lib/plomvar/networking/bin/ndsend";

// Interface operations.
Result<std::vector<Interface>> GetInterfaces(const Context& ctx);
Status SetInterfaces(const Context& ctx, const std::vector<Interface>& desired);
Status RestoreInterfaces(const Context& ctx, const std::vector<Interface>& saved);
Status AddAddress(const Context& ctx, std::string_view ifName, std::string_view labelSuffix, config::Address addr);
Status RemoveAddress(const Context& ctx, std::string_view ifName, const config::Address& addr);
Status ShutdownInterfaces(const Context& ctx);

// The kernel-parameter filters of an application.
std::string overrideSysCtl(const std::string& key, const Interface& iface);
std::string ignoreSysCtl(const std::string& key, const Interface& iface);

// DNS and host name.
struct DNSConfig {
  std::vector<IP> dns;
  std::vector<std::string> domains;
};
Result<DNSConfig> GetDNS(const Context& ctx, const std::vector<Interface>& list);
Status SetDNS(const Context& ctx, const std::vector<IP>& dns, const std::vector<std::string>& domains,
              bool keepLoopback);
Status MigrateDNSConfiguration(const Context& ctx);
Result<int> getVardelVersion(const Context& ctx);
// No record (and no error) when there are no servers to check.
Result<std::optional<util::notifications::Wrapper>> ValidateDNS(const Context& ctx, const config::DNS& settings,
                                                                const std::string& hostName);
struct HostNameConfig {
  std::string name;
  std::vector<std::string> hostsFile;
};
Result<HostNameConfig> GetHostName(const Context& ctx);
Status SetHostName(const Context& ctx, std::string_view name, const std::vector<std::string>& hostsFile);

// Address utilities and the lock flag.
Result<bool> IsLocalAddress(const Context& ctx, std::string_view address);
Result<std::vector<config::Address>> SelectLinkLocalAddresses(const Context& ctx, int count);
Status LockConfiguration(const Context& ctx);
Status UnlockConfiguration(const Context& ctx);
// The arping program: "/usr/sbin/arping", else "/usr/bin/arping".
const std::string& ArpingPath();

// Replaceable parts (tests): each setter returns the previous value.
using Resolver = std::function<Result<std::vector<std::string>>(const Context&, const std::string&)>;
using InterfaceReader = std::function<Result<std::vector<Interface>>(const Context&)>;
using RandomSource = std::function<Result<int64_t>(int64_t low, int64_t high)>;
Resolver SetResolver(Resolver r);
InterfaceReader SetInterfaceReader(InterfaceReader r);
RandomSource SetRandomSource(RandomSource r);
// Duplicate-address probes per link-local candidate (3; arping sends one a
// second, so a free candidate takes that many seconds).
int SetLinkLocalProbes(int count);
std::vector<internal::iproute2::VerifyIteration> SetVerifySchedule(
    std::vector<internal::iproute2::VerifyIteration> schedule);
// Uniform in [low, high] from the system's cryptographic source.
Result<int64_t> defaultRNG(int64_t low, int64_t high);

// The neighbour announcer: repeats the static and DHCP addresses of the
// managed "eth" interfaces (gratuitous ARP, unsolicited neighbour
// advertisements) until stopped.
class NotifyNeighbours {
 public:
  virtual ~NotifyNeighbours() = default;
  virtual std::string ID() const = 0;
  // Blocks until every announcing task has ended.
  virtual void Notify(const Context& ctx, const std::vector<Interface>& list) = 0;
  // Ends the running announcement, or makes the next Notify end at once.
  virtual void Stop() = 0;
};

// The wait between repeats after the second, which follows the first at once.
inline constexpr std::chrono::milliseconds kNotifyInterval{500};

std::shared_ptr<NotifyNeighbours> NewNotifyNeighbours(std::string id,
                                                      util::clock::ClockPtr clock = util::clock::Real());

}  // namespace zelc::component::network

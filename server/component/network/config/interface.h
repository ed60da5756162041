// The network settings records of the appliance: interfaces with their
// addresses, gateways and kernel parameters, the resolver settings and the
// host name, as the network component reads and writes them and as the
// upgrade keeps them (JSON, see json.h) and passes them between appliances.
//
//   auto a = config::ParseCIDR("192.0.2.10/24");      // Prefix 24, host part kept
//   a->AsStringWithPrefix();                           // "192.0.2.10/24"
//   int i = config::InterfaceIndex(list, "eth0");
//
// An interface list begins with the pseudo-interface "all" (kernel
// parameters of all interfaces) followed by the "eth" interfaces in the
// order the ip tool lists them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zelc::component::network::config {

using AddressFamily = std::string;
inline constexpr std::string_view kInet = "inet";
inline constexpr std::string_view kInet6 = "inet6";
// 32, 128, or 0 for an unknown family.
int Len(std::string_view family);

using AddressType = std::string;
inline constexpr std::string_view kLoopback = "Loopback";
inline constexpr std::string_view kLinkLocal = "LinkLocal";
inline constexpr std::string_view kSLAAC = "SLAAC";
inline constexpr std::string_view kStatic = "Static";
inline constexpr std::string_view kDHCP = "DHCP";

inline constexpr uint32_t kForever = 4294967295u;

// An IP address held as 4 or 16 bytes (empty: absent). The two forms of one
// IPv4 address compare equal.
class IP {
 public:
  IP() = default;
  // Dotted decimal or IPv6 text (no zone, no prefix); nullopt otherwise.
  static std::optional<IP> Parse(std::string_view text);
  // 4 or 16 bytes; anything else gives an absent address.
  static IP FromBytes(std::string bytes);

  bool Empty() const { return bytes_.empty(); }
  const std::string& Bytes() const { return bytes_; }
  // Dotted decimal for IPv4 (also in 16-byte form), compressed lower-case
  // IPv6; empty text when absent.
  std::string String() const;
  // The 4-byte form of an IPv4 address, or nullopt.
  std::optional<std::string> To4() const;
  // The 16-byte form (IPv4-mapped for IPv4); empty when absent.
  std::string To16() const;

  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;

  friend bool operator==(const IP& a, const IP& b);

 private:
  std::string bytes_;
};

struct Address {
  AddressFamily Family;
  IP Address;
  int Prefix = 0;
  AddressType Type;
  std::string Label;
  std::string Scope;
  uint32_t ValidLifeTime = 0;

  std::string AsString() const { return Address.String(); }
  std::string AsStringWithPrefix() const;
  // The masked address and the mask; both absent for an unknown family or a
  // prefix outside the family's length.
  std::pair<IP, std::optional<std::string>> GetNetwork() const;

  friend bool operator==(const config::Address&, const config::Address&) = default;
};

struct Gateway {
  AddressFamily Family;
  IP Address;
  friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct Interface {
  bool Managed = false;
  std::string Name;
  std::string State;
  std::string MAC;
  std::string BIA;
  std::string DUIDType;
  std::string DUIDRawData;
  std::string IAID;
  std::vector<config::Address> Address;
  std::vector<config::Gateway> Gateway;
  std::map<std::string, std::string> SysCtl;
  std::map<std::string, std::string> Systemd;
  // In memory only: orders from the caller to the writers.
  bool SetMAC = false;
  bool SetDisable = false;
  bool WelviSetNetWriter = false;

  // The first classified, non-loopback address of the family of the given
  // address text; empty when none.
  std::string GetSourceAddress(std::string_view address) const;
  bool HasAddress(const IP& ip) const;
  bool HasAddressType(std::string_view type) const;
  std::vector<config::Address> FilterAddresses(std::string_view family,
                                               const std::vector<std::string_view>& types) const;
  // An "inet" DHCP or an "inet6" SLAAC address: it follows the MAC address.
  bool DependsOnMACAddress() const;

  friend bool operator==(const Interface&, const Interface&) = default;
};

struct DNS {
  std::optional<std::vector<IP>> DNS;
  std::optional<std::vector<std::string>> Domains;
  friend bool operator==(const config::DNS&, const config::DNS&) = default;
};

struct HostName {
  std::string Name;
  std::vector<std::string> HostsFile;
  friend bool operator==(const HostName&, const HostName&) = default;
};

// "a.b.c.d/n" or an IPv6 address with "/n"; no "/" means the full length.
Result<Address> ParseCIDR(std::string_view text);
int InterfaceIndex(const std::vector<Interface>& list, std::string_view name);
bool IsEthInterface(std::string_view name);
std::vector<Interface> CopyInterfaces(const std::vector<Interface>& list);
// Whether the name may stand in a kernel parameter path.
bool DevValidName(std::string_view name);

// Record forms for log lines, with the field names.
std::string Format(const Address& a);
std::string Format(const Interface& i);
std::string Format(const std::vector<Interface>& list);
std::string Format(const std::vector<Address>& list);

}  // namespace zelc::component::network::config

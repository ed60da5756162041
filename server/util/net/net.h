// Whether an address or host name belongs to the appliance itself.
//
//   auto local = net::IsLocalAddress(ctx, interfaces, "10.0.0.5");
//
// interfaces: the appliance's network interface records; only each
// interface's Address list, and the Address (IP text) of each entry, is
// read. An IPv4 address equals its IPv4-mapped IPv6 form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::net {

// The addresses of each interface, in order.
using InterfaceAddresses = std::vector<std::vector<std::string>>;

// A host name is resolved through the appliance's resolver first; a name
// that resolves to nothing is not local.
Result<bool> IsLocalAddressIn(const Context& ctx, const InterfaceAddresses& interfaces, std::string_view address);

template <class Interfaces>
Result<bool> IsLocalAddress(const Context& ctx, const Interfaces& interfaces, std::string_view address) {
  InterfaceAddresses addrs;
  for (const auto& iface : interfaces) {
    auto& list = addrs.emplace_back();
    for (const auto& a : iface.Address) list.push_back(a.Address);
  }
  return IsLocalAddressIn(ctx, addrs, address);
}

// Whether two IP texts name the same address; false when either is no IP.
bool SameIP(std::string_view a, std::string_view b);

}  // namespace zelc::util::net

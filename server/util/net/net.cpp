#include "server/util/net/net.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "server/logger/logger.h"
#include "server/util/dns/dns.h"

namespace zelc::util::net {
namespace {

// The 16-byte form, IPv4 as IPv4-mapped IPv6.
std::optional<std::array<unsigned char, 16>> Parse(std::string_view text) {
  std::string t(text);
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, t.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

}  // namespace

bool SameIP(std::string_view a, std::string_view b) {
  auto x = Parse(a), y = Parse(b);
  return x && y && *x == *y;
}

Result<bool> IsLocalAddressIn(const Context& ctx, const InterfaceAddresses& interfaces, std::string_view address) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Checking if address {} is local", logger::Truncated(address));
  std::vector<std::string> candidates;
  if (Parse(address)) {
    candidates.emplace_back(address);
  } else {
    auto ans = dns::LookupHost(ctx, std::string(address), {});
    if (!ans.status) return Fail(ans.status.error());
    for (const auto& r : ans.records) {
      if (Parse(r)) candidates.push_back(r);
    }
  }
  for (const auto& iface : interfaces) {
    for (const auto& c : candidates) {
      for (const auto& a : iface) {
        if (SameIP(c, a)) {
          log.Info("It is local KR address");
          return true;
        }
      }
    }
  }
  log.Info("Address provided is not of local KR");
  return false;
}

}  // namespace zelc::util::net

// The time settings that travel between the appliances of an upgrade, in
// the upgrade's configuration values as JSON.
//
//   auto n = config::FromJSON(R"({"enabled":true,"servers":["a"],"host_sync_enabled":false})");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelc::component::ntp::config {

struct NTP {
  bool Enabled = false;              // ntpd is enabled
  std::vector<std::string> Servers;  // in the order of their lines in /etc/ntp.conf
  bool HostSyncEnabled = false;      // the guest tools sync the clock with the host

  friend bool operator==(const NTP&, const NTP&) = default;
};

// Bounds of a record read from a peer.
inline constexpr size_t kMaxJSONBytes = 64 << 10;
inline constexpr size_t kMaxServers = 64;

// "{Enabled:true Servers:[a b] HostSyncEnabled:false}", as the logs show it.
std::string Describe(const NTP& n);
std::string ToJSON(const NTP& n);
Result<NTP> FromJSON(std::string_view text);

}  // namespace zelc::component::ntp::config

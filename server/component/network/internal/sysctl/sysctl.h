// The four per-interface kernel network parameters the component moves
// between appliances: read from "/proc/sys", persisted in
// "/etc/sysctl.d/99-sysctl.conf", applied live. Interface records carry
// them in SysCtl under generic keys ("net.ipv4.conf.rp_filter", ...).
//
//   Status s = sysctl::AmendConfig(ctx, &list);
//   sysctl::ApplySysCtl(ctx, list, [](auto& key, auto& iface) { ... });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/network/config/interface.h"

namespace zelc::component::network::internal::sysctl {

using config::Interface;

inline constexpr std::string_view kSysctlConf = "/etc/sysctl.d/99-sysctl.conf";

// The value to use for a key of a record; empty: leave the key alone.
using Filter = std::function<std::string(const std::string& key, const Interface& iface)>;

// The generic keys, in table order.
const std::vector<std::string>& Keys();

Status AmendConfig(const Context& ctx, std::vector<Interface>* list);
Status WriteSysCtl(const Context& ctx, const std::vector<Interface>& list, const Filter& filter = nullptr);
Status ApplySysCtl(const Context& ctx, const std::vector<Interface>& list, const Filter& filter = nullptr);

// The live file of a key for an interface; empty for an unknown key.
std::string paramPath(std::string_view key, std::string_view ifName);

}  // namespace zelc::component::network::internal::sysctl

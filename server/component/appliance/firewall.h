// The appliance's packet-filter rules, per address family ("v4", "v6"):
// single rules added and removed idempotently, the filter table saved and
// replaced whole, and the appliance's own firewall configuration re-applied.
//
//   appliance::AppendFirewallRulesIfMissing(ctx, "v4", {{"INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"}});
//   auto saved = appliance::GetFirewall(ctx, "v6");
//   ... appliance::SetFirewall(ctx, "v6", *saved);
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/util/clock/clock.h"

namespace zelc::component::appliance {

// One rule: the rule tool's words after the command option.
using FirewallRule = std::vector<std::string>;

// Appends each rule that the check does not find; stops at the first rule
// that cannot be appended (the ones before it stay).
Status AppendFirewallRulesIfMissing(const Context& ctx, const std::string& family,
                                    const std::vector<FirewallRule>& rules);
// Deletes one copy of each rule that the check finds; stops at the first
// rule that cannot be deleted.
Status DeleteFirewallRulesIfPresent(const Context& ctx, const std::string& family,
                                    const std::vector<FirewallRule>& rules);
// The filter table in the save tool's text, one entry a line.
Result<std::vector<std::string>> GetFirewall(const Context& ctx, const std::string& family);
// Replaces the tables that the lines name (a saved rule set names only the
// filter table).
Status SetFirewall(const Context& ctx, const std::string& family, const std::vector<std::string>& ruleSet);
// Runs the appliance's firewall reload script, each attempt bounded by the
// "reload-firewall" time-out (default 5 s) on the clock, up to three
// attempts.
Status ReloadFirewall(const Context& ctx, util::clock::ClockPtr clock = util::clock::Real());

}  // namespace zelc::component::appliance

// Facts from the appliance's authentication daemon, through its
// command-line tool ("ktaf-cli <word> --server-name localhost").
//
//   auto domainID = ktaf::GetDomainID(ctx);   // telemetry's server identifier
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::ktaf {

inline constexpr std::string_view kKtafCLI = "/usr/lib/tarvik-ktaf/bin/ktaf-cli";

Result<std::string> GetMachineID(const Context& ctx);
Result<std::string> GetDomainName(const Context& ctx);
Result<std::string> GetDomainID(const Context& ctx);
Result<std::string> GetEdgeProxyPort(const Context& ctx);

// The tool's trimmed output for a command word; on failure its output is
// logged and the error returned.
Result<std::string> KtafCLI(const Context& ctx, const std::string& command);

}  // namespace zelc::util::ktaf

// The appliance's install parameters, through its install-parameter tool.
//
//   auto v = installparam::Get(ctx, "deployment.node.type");   // "" when unset
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::installparam {

inline constexpr std::string_view kInstallParameter = "/usr/bin/install-parameter";

// The trimmed value; empty without error for an empty name (nothing runs)
// and for a parameter that is not set (the tool's exit status 1).
Result<std::string> Get(const Context& ctx, const std::string& name);

}  // namespace zelc::util::installparam

// Whether the running release of the service is the baseline release that
// came with the appliance, or a given version.
//
//   auto base = operatorversion::IsOperatorAtBaseline(ctx);         // "current" -> ".../baseline"
//   auto at = operatorversion::IsOperatorAtVersion(ctx, "9.0.0.0.12345");
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/util/appliance/version.h"

namespace zelc::component::operatorversion {

inline constexpr const char* kOperatorDir = "/var/lib/tarvik-zelc/operator";

// The link "current" read as written, not resolved: only the full path of
// the folder "baseline" beside it counts.
Result<bool> IsOperatorAtBaseline(const Context& ctx);
// An empty version asks for the baseline. Otherwise the operator's VERSION
// and BUILDNUMBER against the unified version text (builds compared where
// both carry one).
Result<bool> IsOperatorAtVersion(const Context& ctx, std::string_view version);
Result<util::appliance::Version> getOperatorVersion(const Context& ctx);

}  // namespace zelc::component::operatorversion

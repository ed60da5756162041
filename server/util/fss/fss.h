// Feature switches, asked by name: the built-in table first ("RDU_KRHA_MANUAL"
// and "ZEZ_INTEROP_V2" are on), then the override file (absent counts as
// empty), then the appliance's feature-state module run through python.
// Nothing is cached: every call asks the sources again.
//
//   auto on = fss::Enabled(ctx, "KORVANE_PRELD_INTEGRATION");
//   if (!on) { /* the caller decides what a failed query means */ }
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::fss {

inline constexpr std::string_view kOverrideFile = "/etc/tarvik/velmoraFeatures/b2b_fss_override.json";
inline constexpr std::string_view kPython = "/usr/bin/python";

// Off with an error when a source fails (an unreadable or malformed
// override file, a failed module run, output that is no boolean) or when
// the name is not made of letters, digits and "_" only.
Result<bool> Enabled(const Context& ctx, const std::string& name);

}  // namespace zelc::util::fss

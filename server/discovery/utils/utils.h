// What the planning reports share: the retention of report files of one
// kind, and whether interoperability is computed on the appliance.
//
//   auto st = utils::DeleteOldReports(ctx, settings, utils::ReportTypePrecheck);
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "server/discovery/config/config.h"

namespace zelc::discovery::utils {

using ReportType = int;
inline constexpr ReportType ReportTypePrecheck = 1;         // names beginning with PreCheckPrefix
inline constexpr ReportType ReportTypeSoftwareInterop = 2;  // names beginning with SoftwareInteropPrefix

// Run after a report of the kind was written: with N files of the kind and
// N >= MaxReports, the oldest are removed until MaxReports - 1 remain; the
// newest file (the one just written) is never removed, whatever MaxReports
// says.
Status DeleteOldReports(const Context& ctx, const config::ReportGeneratorConfig& settings, ReportType kind);

// Whether the switch "ZEZ_INTEROP_V2" is on; any doubt answers false.
bool IsZeZInteropSupportedLocally(const Context& ctx);

}  // namespace zelc::discovery::utils

// The stored selection of disabled prechecks and the parallel runner.
//
//   auto disabled = internal::GetDisabledPrecheckIDs(ctx);   // {} when no file
//   internal::UpdatePrecheckStatus(ctx, {{"migration_upgrade.precheck.ssh", true}});
//   auto [execs, err] = internal::Run(ctx, wrapped, 5, params);
//
// These take no lock; the package around them does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/upgradeprecheck/config/config.h"

namespace zelc::component::upgradeprecheck::internal {

inline constexpr const char* kSelectionFile = "/var/lib/tarvik-zelc/prechecks.json";
// Bound of a selection file read.
inline constexpr std::size_t kMaxSelectionBytes = 1 << 20;

// A precheck is disabled when its identifier is a key, whatever the value.
// A file that does not decode is moved aside (to kSelectionFile +
// ".corrupt"), logged, and read as disabling nothing; one larger than
// kMaxSelectionBytes (never written so) is left in place and the read fails.
Result<std::map<std::string, bool>> GetDisabledPrecheckIDs(const Context& ctx);
// The selection file's text: the identifiers of its "disabled" object.
Result<std::map<std::string, bool>> DecodeSelection(std::string_view text);
// Written whole (atomic, 0600), compact JSON with sorted keys; never more
// than kMaxSelectionBytes.
Status UpdatePrecheckStatus(const Context& ctx, const std::map<std::string, bool>& disabled);

// Starts the prechecks in their order, at most limit at once; an error of
// one stops the start of those not yet started. The executions come back in
// finishing order with the first error posted.
std::pair<std::vector<config::PrecheckExecution>, std::optional<Error>> Run(
    const Context& ctx, const std::vector<config::PrecheckWrapper>& prechecks, int limit,
    const config::Params& params);

}  // namespace zelc::component::upgradeprecheck::internal

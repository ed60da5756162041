// The upgrade prechecks: which of the catalogue a request selects (by
// identifier, else by perspective), the stored selection of disabled ones,
// and the run under a concurrency limit.
//
//   auto r = upgradeprecheck::Validate(ctx, {.Perspective = config::kCheck}, params);
//   auto all = r.first.Notifications();   // r.second: the first error
//   upgradeprecheck::UpdatePrecheckStatus(ctx, {"...ssh"}, {"...yiq"});
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/upgradeprecheck/config/config.h"

namespace zelc::component::upgradeprecheck {

using config::Params;
using config::PrecheckWrapper;
using config::ValidationOptions;
using config::ValidationResult;

// Catalogue order.
std::vector<std::string> GetAllPrecheckIDs(const Context& ctx);
// Under the selection's read lock.
Result<std::map<std::string, bool>> GetDisabledPrecheckIDs(const Context& ctx);
// Identifiers of no precheck of the catalogue (another product's, B2B)
// are stored too, but only so many, and no identifier is longer than this.
inline constexpr size_t kMaxUnknownPrechecks = 128;
inline constexpr size_t kMaxPrecheckIDBytes = 256;
// An update past those bounds.
inline constexpr ErrorKind kSelectionBound{"the precheck selection is past its bounds"};

// Under the write lock; an identifier in both lists ends enabled. One to
// disable longer than kMaxPrecheckIDBytes, or one of no precheck that would
// make more than kMaxUnknownPrechecks such stored, fails with
// kSelectionBound and nothing changes: the stored file stays small.
Status UpdatePrecheckStatus(const Context& ctx, const std::vector<std::string>& enable,
                            const std::vector<std::string>& disable);
// The catalogue with each precheck's stored disabled flag.
Result<std::vector<PrecheckWrapper>> GetAllPrechecks(const Context& ctx);

ValidationResult validate(const Context& ctx, const ValidationOptions& opts, const Params& params);
// The result and, beside it, its error.
std::pair<ValidationResult, std::optional<Error>> Validate(const Context& ctx, const ValidationOptions& opts,
                                                           const Params& params);

// The references the selection and the listing go through.
extern std::function<Result<std::vector<PrecheckWrapper>>(const Context&)> getAllPrechecks;
extern std::function<std::vector<config::PrecheckPtr>()> getPrechecks;
extern std::function<Result<std::map<std::string, bool>>(const Context&)> getDisabledPrecheckIDs;

}  // namespace zelc::component::upgradeprecheck

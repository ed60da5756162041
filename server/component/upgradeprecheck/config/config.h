// The upgrade prechecks as the runner sees them: the precheck interface,
// the records of a request and its outcome (precheck.h, which the
// validators build on), and the one ordered catalogue of the validators.
//
//   for (auto& p : config::GetPrechecks()) p->ID();   // 37, in catalogue order
//   config::ValidationResult r = ...;                // from the runner
//   util::notifications::Wrapper all = r.Notifications();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/component/upgradeprecheck/config/precheck.h"

namespace zelc::component::upgradeprecheck::config {

// Every catalogue type has its validator; the start-up ends on a failure,
// which names the types without one.
Status CheckCatalogue();
// The same for the given types.
Status CheckValidatorTypes(const std::vector<std::string_view>& types);

// Fresh instances of the catalogue, in its order, on every call.
std::vector<PrecheckPtr> GetPrechecks();
// A fresh instance of the catalogue's precheck of that validator type, as
// GetPrechecks builds it; none for a type not in the catalogue.
PrecheckPtr NewPrecheck(std::string_view type);

}  // namespace zelc::component::upgradeprecheck::config

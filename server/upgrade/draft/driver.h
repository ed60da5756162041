// The draft validation driver as the draft service and the browsing use
// it (made by NewValidationDriver of validation.h).
#pragma once

#include <optional>

#include "base/error.h"
#include "quarnrt/core/execution_context.h"
#include "server/upgrade/draft/types.h"

namespace zelc::upgrade::draft {

using quarn::core::ExecutionContext;

// What the validation driver gives back: the draft with the fields it owns
// merged, its findings, or an error (the draft then is the one it was given).
struct DriverOutcome {
  UpgradeDraftInfo draft;
  UpgradeDraftAppliancePlacementValidation result;
  std::optional<Error> error;
};

// validateDraftPayload: validates a patch that touches the target against
// the draft merged so far and merges the placement fields while it does.
class ValidationDriver {
 public:
  virtual ~ValidationDriver() = default;
  virtual DriverOutcome ValidateDraftPayload(ExecutionContext& ec, const UpgradeDraftUpdateSpec& patch,
                                             const UpgradeDraftInfo& merged) = 0;
};

}  // namespace zelc::upgrade::draft

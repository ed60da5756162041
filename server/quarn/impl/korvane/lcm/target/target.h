// The provider of the target-location interface: the target container's
// check of a location, its answer and its error passed through unchanged.
//
//   auto p = NewTargetDeployment(upgrade::target::NewTargetContainer({}));
#pragma once

#include <memory>

#include "server/quarn/korvane/lcm/deployment/draft_checks/target.h"
#include "server/upgrade/target/target.h"

namespace zelc::quarnimpl::korvane::lcm::target {

std::shared_ptr<quarnapi::korvane::lcm::deployment::target::TargetProvider> NewTargetDeployment(
    std::shared_ptr<upgrade::target::TargetDeployment> tc);

}  // namespace zelc::quarnimpl::korvane::lcm::target

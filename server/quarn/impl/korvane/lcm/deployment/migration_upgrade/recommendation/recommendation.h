// The recommendation providers: the target sizes that fit this appliance,
// from the deployment planning, and the fixed time estimates.
//
//   auto api = recommendation::NewCapacityApiInterface(std::make_shared<impl::Capacity>());
#pragma once

#include "server/component/deployment/config/config.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade/recommendation/recommendation.h"

namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::recommendation {

namespace api = quarnapi::korvane::lcm::deployment::migration_upgrade::recommendation;

class Capacity final : public api::CapacityProvider {
 public:
  Result<api::CapacityInfo> Get(quarn::core::ExecutionContext& ec) override;
};

class TimeEstimates final : public api::TimeEstimatesProvider {
 public:
  Result<api::TimeEstimatesInfo> Get(quarn::core::ExecutionContext& ec) override;
};

// One deployment size of the layout file as the wire record.
Result<api::CapacityCapacity> toRecommendationsCapacity(const Context& ctx,
                                                        const component::deployment::config::VMResource& option);

}  // namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::recommendation

// The recommendation interfaces of the migration-based upgrade: the target
// sizes that fit this appliance (the smallest first, recommended) and the
// fixed time estimates, each with one operation "get" without input.
//
//   auto api = recommendation::NewCapacityApiInterface(std::make_shared<MyCapacity>());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/notifications/notifications.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade::recommendation {

using quarn::bindings::BindingTypePtr;

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.capacity.capacity"
struct CapacityCapacity : common::Record<CapacityCapacity> {
  common::ApplianceSizeEnum Size;
  common::StorageSizeEnum StorageSize;
  std::int64_t RequiredCpu = 0;
  std::int64_t RequiredMemory = 0;
  std::int64_t RequiredStorage = 0;  // GB
  std::int64_t HostCount = 0;
  std::int64_t VmCount = 0;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.capacity.info"
struct CapacityInfo : common::Record<CapacityInfo> {
  std::optional<notifications::Notifications> Notifications;
  CapacityCapacity RecommendedSize;
  std::vector<CapacityCapacity> AvailableSizes;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.time_estimates.info"
struct TimeEstimatesInfo : common::Record<TimeEstimatesInfo> {
  std::optional<notifications::Notifications> Notifications;
  std::int64_t PreparationTime = 0;
  std::int64_t SwitchoverTime = 0;
  std::int64_t TotalTime = 0;
  static BindingTypePtr Type__();
};

BindingTypePtr CapacityCapacityBindingType();
BindingTypePtr CapacityInfoBindingType();
BindingTypePtr TimeEstimatesInfoBindingType();

class CapacityProvider {
 public:
  virtual ~CapacityProvider() = default;
  virtual zelc::Result<CapacityInfo> Get(quarn::core::ExecutionContext& ec) = 0;
};
class TimeEstimatesProvider {
 public:
  virtual ~TimeEstimatesProvider() = default;
  virtual zelc::Result<TimeEstimatesInfo> Get(quarn::core::ExecutionContext& ec) = 0;
};

inline constexpr std::string_view kCapacityInterface =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.capacity";
inline constexpr std::string_view kTimeEstimatesInterface =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.time_estimates";

skeleton::ApiInterfacePtr NewCapacityApiInterface(std::shared_ptr<CapacityProvider> impl);
skeleton::ApiInterfacePtr NewTimeEstimatesApiInterface(std::shared_ptr<TimeEstimatesProvider> impl);

}  // namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade::recommendation

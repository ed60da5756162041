#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade/recommendation/recommendation.h"

#include "quarnrt/common/std_errors.h"
#include "server/component/deployment/planning.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/upgrade/zor/converters/quarnconverter.h"
#include "server/util/file/file.h"

namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::recommendation {

namespace common = quarnapi::korvane::lcm::deployment::common;

Result<api::CapacityCapacity> toRecommendationsCapacity(const Context& ctx,
                                                        const component::deployment::config::VMResource& option) {
  auto log = logger::WithCtxOpID(ctx);
  auto [size, storage] = component::deployment::MapDeploymentTypeToApplianceSizes(option.TypeName);
  auto s = upgrade::zor::converters::ToSizeSpec(ctx, size);
  if (!s) {
    log.Error("Failed to get the appliance size object.");
    return Fail(s.error());
  }
  auto st = upgrade::zor::converters::ToStorageSizeSpec(ctx, storage);
  if (!st) {
    log.Error("Failed to get the appliance storage size object.");
    return Fail(st.error());
  }
  api::CapacityCapacity c;
  c.Size = common::ApplianceSizeEnum(*s);
  c.StorageSize = common::StorageSizeEnum(*st);
  c.RequiredCpu = option.CPU;
  c.RequiredMemory = option.Memory;
  c.RequiredStorage = option.TotalDiskSpace;
  c.HostCount = option.HostCount;
  c.VmCount = option.VMCount;
  return c;
}

Result<api::CapacityInfo> Capacity::Get(quarn::core::ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Getting the recommended target deployment sizes.");
  auto t = component::deployment::GetTargetDeploymentOptions(
      ctx, util::file::Name(component::deployment::kOperatorDir, "layout.json"));
  if (t.Notifications.HasErrors()) {
    log.Error("An error occurred while getting the available target options.");
    const auto& n = t.Notifications.Errors->front();
    quarn::common::Error e;
    e.ErrorType = quarn::common::ErrorTypeEnum(std::string("ERROR"));
    e.Messages = {n.Message};
    if (n.Resolution) e.Messages.push_back(*n.Resolution);
    return Fail(e.ToError());
  }
  api::CapacityInfo info;
  for (const auto& o : t.Options) {
    auto c = toRecommendationsCapacity(ctx, o);
    if (!c) return Fail(c.error());
    info.AvailableSizes.push_back(std::move(*c));
  }
  // The planning answers at least one size whenever it reports no error.
  if (info.AvailableSizes.empty()) return Fail("no target deployment size");
  info.RecommendedSize = info.AvailableSizes.front();
  info.Notifications = std::move(t.Notifications);
  return info;
}

Result<api::TimeEstimatesInfo> TimeEstimates::Get(quarn::core::ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Getting hardcoded time estimates for the upgrade");
  api::TimeEstimatesInfo info;
  info.PreparationTime = 14400;
  info.SwitchoverTime = 600;
  // Not the sum of the two: these are the fixed figures callers know.
  info.TotalTime = 15090;
  return info;
}

}  // namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::recommendation

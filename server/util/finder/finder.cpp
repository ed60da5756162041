#include "server/util/finder/finder.h"

#include "server/logger/logger.h"
#include "server/upgrade/deployment/datacenter.h"
#include "server/util/mob/mob.h"

namespace zelc::util::finder {

std::pair<std::optional<kalto::find::Finder>, notifications::Wrapper> Get(const Context& ctx,
                                                                          const kalto::zyvo25::ClientPtr& c,
                                                                          const upgrade::datamodels::Location& loc) {
  auto r = notifications::NewWrapper();
  kalto::find::Finder f = kalto::find::NewFinder(c);
  auto [pool, pw] = mob::GetResourcePoolFromInventory(ctx, f, c, loc);
  if (pw.HasErrors()) {
    r.Append(pw);
    return {std::nullopt, std::move(r)};
  }
  if (!pool) {
    logger::WithCtxOpID(ctx).Error("Failed to get datacenter: the placement names no resource pool");
    r.WithError(mob::kDatacenterNotFound.Notification());
    return {std::nullopt, std::move(r)};
  }
  auto dc = upgrade::deployment::datacenterInfo{}.Get(ctx, c, pool->Reference());
  if (!dc) {
    logger::WithCtxOpID(ctx).Errorf("Failed to get datacenter: {}", dc.error().Text());
    r.WithError(mob::kDatacenterNotFound.Notification());
    return {std::nullopt, std::move(r)};
  }
  f.SetDatacenter(std::move(*dc));
  return {std::move(f), std::move(r)};
}

}  // namespace zelc::util::finder

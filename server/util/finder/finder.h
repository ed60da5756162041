// A finder bound to the datacenter of a deployment placement.
//
//   auto [f, w] = finder::Get(ctx, api, location);
//   if (w.HasErrors()) return w;          // one notification names the fault
//   auto ds = mob::GetDatastore(ctx, *f, "datastore1");
#pragma once

#include <optional>
#include <utility>

#include "base/context.h"
#include "kaltolib/find/find.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/notifications/notifications.h"

namespace zelc::util::finder {

// The finder over the client set to the datacenter that holds the
// placement's resource pool; none, with one error notification, when the
// pool or its datacenter cannot be found (a placement naming no pool is
// "datacenter not found").
std::pair<std::optional<kalto::find::Finder>, notifications::Wrapper> Get(const Context& ctx,
                                                                          const kalto::zyvo25::ClientPtr& c,
                                                                          const upgrade::datamodels::Location& loc);

}  // namespace zelc::util::finder

// The storage-health client of the API client's server: "/quallHealth"
// beside "/sdk" (a path prefix before "/sdk" is kept), over the API
// client's transport. Making one sends nothing.
//
//   auto q = quall::NewClient(ctx, api);
//   auto health = (*q)->QueryClusterHealthSummary(ctx, clusterRef);
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/lookup/lookup.h"

namespace zelc::util::kaltoclient::kaltolib::quall {

Result<std::shared_ptr<::kalto::quall::Client>> NewClient(const Context& ctx,
                                                          std::shared_ptr<::kalto::zyvo25::Client> api);

}  // namespace zelc::util::kaltoclient::kaltolib::quall

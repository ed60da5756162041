// The lookup-service client of the API client's server: "/lookupservice/sdk"
// beside "/sdk" (a sidecar URL keeps its routing part), over the API
// client's transport, so that the sidecar's socket and certificate header
// carry over.
//
//   auto lc = kaltoclient::kaltolib::lookup::NewClient(ctx, *api);
//   auto regs = (*lc)->List(ctx, filter);
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/lookup/lookup.h"

namespace zelc::util::kaltoclient::kaltolib::lookup {

Result<std::shared_ptr<::kalto::lookup::Client>> NewClient(const Context& ctx, const ::kalto::zyvo25::Client& api);

}  // namespace zelc::util::kaltoclient::kaltolib::lookup

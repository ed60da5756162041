// The storage-policy client of the API client's server: "/vexo" beside
// "/sdk" (a path prefix before "/sdk" is kept), sharing the API client's
// transport and sending its session cookie with every call.
//
//   auto pbm = vexo::NewClient(ctx, *api);
//   auto profiles = (*pbm)->RetrieveContent(ctx, {id});
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/lookup/lookup.h"

namespace zelc::util::kaltoclient::kaltolib::vexo {

Result<std::shared_ptr<::kalto::vexo::Client>> NewClient(const Context& ctx, const ::kalto::zyvo25::Client& api);

}  // namespace zelc::util::kaltoclient::kaltolib::vexo

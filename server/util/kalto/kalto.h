// Server-wide reads: every host of the inventory with chosen properties,
// and the values of an advanced option.
//
//   auto hosts = kalto::GetAllHosts(ctx, api, {"name", "summary"});
//   auto vals = kalto::QueryOption(ctx, api, *api->ServiceContent.Setting, "config.SDDC.Deployed.Type");
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/mo/mo.h"

namespace zelc::util::kalto {

// Through a container view on the root folder, which is destroyed on every
// way out. An empty property list is refused before any request.
Result<std::vector<::kalto::mo::HostSystem>> GetAllHosts(const Context& ctx, const ::kalto::zyvo25::ClientPtr& c,
                                                         const std::vector<std::string>& props);

// The option values of the name, in the server's order.
Result<std::vector<::kalto::types::OptionValue>> QueryOption(const Context& ctx, const ::kalto::zyvo25::ClientPtr& c,
                                                             const ::kalto::types::ManagedObjectReference& mgr,
                                                             const std::string& name);

}  // namespace zelc::util::kalto

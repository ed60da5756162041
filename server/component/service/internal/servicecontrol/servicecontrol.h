// The appliance's service-control tool, which starts, stops and lists the
// appliance's own services.
//
//   servicecontrol::Start(ctx, {});            // "--start" "--all"
//   auto names = servicecontrol::List(ctx);    // the tool's order
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/service/config/service.h"

namespace zelc::component::service::internal::servicecontrol {

inline constexpr const char* kServiceControl = "/usr/bin/service-control";

// The given services in order, or all of them for an empty list; killed
// when the time-out "services-startup" (20 minutes) ends.
Status Start(const Context& ctx, const std::vector<config::Service>& services);
// As Start, with the time-out "services-stop" (20 minutes).
Status Stop(const Context& ctx, const std::vector<config::Service>& services);
// The first word of every non-blank line of the listing.
Result<std::vector<std::string>> List(const Context& ctx);

}  // namespace zelc::component::service::internal::servicecontrol

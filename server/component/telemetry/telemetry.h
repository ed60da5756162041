// One telemetry record of the upgrade handed to the appliance's analytics
// service. Sending is best effort: a service that is down or refuses the
// record is logged and is no failure; only a record that cannot be written
// as JSON fails.
//
//   Status s = component::telemetry::Send(ctx, record);
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "server/telemetry/telemetry.h"

namespace zelc::component::telemetry {

Status Send(const Context& ctx, const zelc::telemetry::Record& record);

// The analytics client Send makes; replaceable as a whole.
extern std::function<std::unique_ptr<zelc::telemetry::AnalyticsService>()> newAnalyticsService;

}  // namespace zelc::component::telemetry

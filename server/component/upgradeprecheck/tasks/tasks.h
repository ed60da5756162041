// The precheck runner in the form the API's check tasks take
// (server/upgrade/zor/tasks): their options in, their records out.
//
//   auto t = upgrade::zor::tasks::NewZORPrecheckTask(params, partition, upgradeprecheck::TaskPrecheck);
//
// A module of its own: the tasks reach the precheck runner through the
// step adapters, which the runner must not depend on.
#pragma once

#include "server/upgrade/zor/tasks/tasks.h"

namespace zelc::component::upgradeprecheck {

upgrade::zor::tasks::ValidationOutcome TaskPrecheck(const Context& ctx, const upgrade::datamodels::ValidationParams& params,
                                                    const upgrade::zor::tasks::ValidationOptions& opts);

}  // namespace zelc::component::upgradeprecheck

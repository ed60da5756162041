/*
 * Carries options in and executions out between two sets of records with matching fields, in the
 * runner's order; the prechecks themselves run in Validate.
 */
#include "server/component/upgradeprecheck/tasks/tasks.h"

#include "server/component/upgradeprecheck/upgradeprecheck.h"

namespace zelc::component::upgradeprecheck {

namespace tasks = upgrade::zor::tasks;

tasks::ValidationOutcome TaskPrecheck(const Context& ctx, const upgrade::datamodels::ValidationParams& params,
                                      const tasks::ValidationOptions& opts) {
  ValidationOptions o;
  o.IDs = opts.IDs;
  o.MaxConcurrency = opts.MaxConcurrency;
  o.ForcePrechecks = opts.ForcePrechecks;
  o.Perspective = opts.Perspective;
  auto [r, err] = Validate(ctx, o, params);
  tasks::ValidationOutcome out;
  out.Result.Perspective = r.Perspective;
  out.Result.Err = r.Err;
  out.Result.Prechecks.reserve(r.Prechecks.size());
  for (auto& e : r.Prechecks) {
    tasks::PrecheckExecution x;
    x.ID = std::move(e.ID);
    x.Disabled = e.Disabled;
    x.Performed = e.Performed;
    x.Err = std::move(e.Err);
    // Copies just the part of the notifications that the tasks' record has; none stays none, which
    // differs from an empty one.
    if (e.Notifications) x.Notifications = static_cast<const tasks::NotificationsRecord&>(*e.Notifications);
    out.Result.Prechecks.push_back(std::move(x));
  }
  // The same error also stands in out.Result.Err.
  out.Err = std::move(err);
  return out;
}

}  // namespace zelc::component::upgradeprecheck

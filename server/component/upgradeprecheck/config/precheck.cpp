/*
 * Merges the notifications of a run's prechecks into one wrapper.
 */
#include "server/component/upgradeprecheck/config/precheck.h"

namespace zelc::component::upgradeprecheck::config {

Wrapper ValidationResult::Notifications() const {
  Wrapper all = util::notifications::NewWrapper();
  for (const auto& p : Prechecks) {
    // The wrapper is optional, so it is tested before use; an unset or empty one adds nothing.
    if (p.Notifications && !p.Notifications->Empty()) all.Append(*p.Notifications);
  }
  all.RemoveDuplicates();
  return all;
}

}  // namespace zelc::component::upgradeprecheck::config

// The parts of the time-sync component that its tests reach directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::ntp::internal {

using Duration = std::chrono::nanoseconds;

namespace systemd {
Result<bool> IsEnabled(const Context& ctx, const std::string& unit);
Status systemctl(const Context& ctx, const std::vector<std::string>& args);
}  // namespace systemd

namespace tarviktoolbox {
Result<bool> IsTimeSyncEnabled(const Context& ctx);
Status tarvikToolboxCmd(const Context& ctx, const std::vector<std::string>& args);
}  // namespace tarviktoolbox

// The clock offset that ntpdate's output reports.
Result<Duration> ParseOffset(std::string_view output);
// The wait before try n+1 (n from 1): base plus n times the step.
Duration RetryWait(Duration base, int n);
// The out-of-sync finding, when |offset| exceeds the tolerance.
void CheckOffset(util::notifications::Wrapper* w, Duration offset, Duration tolerance);
// For tests: the growth of the waits between ntpdate tries (4s).
void SetRetryStepForTest(Duration step);

}  // namespace zelc::component::ntp::internal

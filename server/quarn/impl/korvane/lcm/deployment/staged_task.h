// What the provider operations that start tasks share: the work wrapped so
// that the stage folder a call made goes once its task ends, and the task
// queued on the deployment tasks' bounded pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "quarnrt/core/execution_context.h"
#include "server/util/quarn/task.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

inline constexpr std::string_view kStageDirPrefix = "stageDir";

// Removes the stage folder a failed call made; nothing outside partition.
void removeStageDir(const Context& ctx, const std::string& dir, const std::string& partition);

// A task's work, its stage folder removed once it ends.
template <class Work, class Native, class Wire>
class stagedTask final : public util::quarn::TaskImplementation {
 public:
  stagedTask(Work work, std::string stageDir, std::string partition, Wire (*toWire)(const Native&))
      : work_(std::move(work)), stageDir_(std::move(stageDir)), partition_(std::move(partition)), toWire_(toWire) {}
  util::quarn::TaskOutcome Run(const Context& ctx) override {
    auto out = work_.Run(ctx);
    removeStageDir(ctx, stageDir_, partition_);
    util::quarn::TaskOutcome r;
    r.Result = util::quarn::TaskResult::Of(toWire_(out.Result));
    r.Err = std::move(out.Err);
    return r;
  }

 private:
  Work work_;
  std::string stageDir_, partition_;
  Wire (*toWire_)(const Native&);
};

// The task builder reads the caller's security context while it builds.
inline quarn::core::ExecutionContextPtr Borrowed(quarn::core::ExecutionContext& ec) {
  return quarn::core::ExecutionContextPtr(&ec, [](quarn::core::ExecutionContext*) {});
}

// Builds the task when the deployment tasks' pool has room for it and
// queues it there: its identifier, the build's error or the limit error.
Result<std::string> StartTask(const std::function<Result<util::quarn::Task>()>& build);


}  // namespace zelc::quarnimpl::korvane::lcm::deployment

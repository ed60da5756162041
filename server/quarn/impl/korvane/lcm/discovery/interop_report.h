// The planning interoperability report, served: "create" starts the
// interoperability report task for the spec (none: the installed release)
// and answers with its identifier; the task's result is read through the
// task interface.
//
//   auto impl = std::make_shared<InteropReportImpl>(start, taskManager);
//   auto api = quarnapi::korvane::lcm::discovery::NewInteropReportApiInterface(impl);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "quarnlib/tasks/manager.h"
#include "server/quarn/korvane/lcm/discovery/interop_report.h"

namespace zelc::quarnimpl::korvane::lcm::discovery {

namespace api = quarnapi::korvane::lcm::discovery;

class InteropReportImpl final : public api::InteropReportProvider {
 public:
  // Builds the task from the call (its task invocation context in ec),
  // starts it beside the call and gives its identifier.
  using StartFunc =
      std::function<Result<std::string>(quarn::core::ExecutionContext&, const std::optional<api::InteropReportSpec>&)>;
  InteropReportImpl(StartFunc start, std::shared_ptr<quarn::tasks::Manager> taskManager)
      : start_(std::move(start)), taskManager_(std::move(taskManager)) {}
  Result<std::string> Create(const std::optional<api::InteropReportSpec>& spec,
                             quarn::core::ExecutionContext& ec) override {
    return start_(ec, spec);
  }
  std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() override { return taskManager_; }

 private:
  StartFunc start_;
  std::shared_ptr<quarn::tasks::Manager> taskManager_;
};

}  // namespace zelc::quarnimpl::korvane::lcm::discovery

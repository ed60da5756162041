// The precheck report of an update, served: "create" starts the planning
// precheck report task for the version and answers with its identifier;
// the task's result is read through the task interface. Text that is no
// version is refused before any task exists (it would reach repository
// URLs and report file names).
//
//   auto impl = std::make_shared<PrecheckReportImpl>(start, taskManager);
//   auto api = quarnapi::korvane::lcm::update::NewPrecheckReportApiInterface(impl);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "quarnlib/tasks/manager.h"
#include "server/quarn/korvane/lcm/update/update.h"

namespace zelc::quarnimpl::korvane::lcm::update {

namespace api = quarnapi::korvane::lcm::update;

class PrecheckReportImpl final : public api::PrecheckReportProvider {
 public:
  // Builds the task from the call (its task invocation context in ec),
  // starts it beside the call and gives its identifier.
  using StartFunc = std::function<Result<std::string>(quarn::core::ExecutionContext&, const std::string& version)>;
  PrecheckReportImpl(StartFunc start, std::shared_ptr<quarn::tasks::Manager> tasks)
      : start_(std::move(start)), tasks_(std::move(tasks)) {}
  // Not found, with the version, for text that is no version.
  Result<std::string> Create(const std::string& version, quarn::core::ExecutionContext& ec) override;
  std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() override { return tasks_; }

 private:
  StartFunc start_;
  std::shared_ptr<quarn::tasks::Manager> tasks_;
};

}  // namespace zelc::quarnimpl::korvane::lcm::update

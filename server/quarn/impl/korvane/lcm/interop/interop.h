// The interoperability validation and the bundle import, served: each call
// starts its task (the validation of the named components, the import of
// the uploaded bundle) beside the call and answers with the task's
// identifier; the tasks' results are read through the task interface.
//
//   auto v = std::make_shared<InteropValidationImpl>(startValidation, taskManager);
//   auto api = quarnapi::korvane::lcm::interop::NewInteropValidationApiInterface(v);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnlib/tasks/manager.h"
#include "server/quarn/korvane/lcm/interop/interop_bundle.h"
#include "server/quarn/korvane/lcm/interop/interop_validation.h"

namespace zelc::quarnimpl::korvane::lcm::interop {

namespace api = quarnapi::korvane::lcm::interop;

class InteropValidationImpl final : public api::InteropValidationProvider {
 public:
  // Builds the task from the call (its task invocation context in ec),
  // starts it and gives its identifier.
  using StartFunc = std::function<Result<std::string>(quarn::core::ExecutionContext&,
                                                      const std::vector<api::InteropValidationComponentSpec>&,
                                                      const std::optional<api::InteropValidationFilterSpec>&)>;
  InteropValidationImpl(StartFunc start, std::shared_ptr<quarn::tasks::Manager> tasks)
      : start_(std::move(start)), tasks_(std::move(tasks)) {}
  Result<std::string> Create(const api::InteropValidationSpec& spec,
                             const std::optional<api::InteropValidationFilterSpec>& filter,
                             quarn::core::ExecutionContext& ec) override;
  std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() override { return tasks_; }

 private:
  StartFunc start_;
  std::shared_ptr<quarn::tasks::Manager> tasks_;
};

class InteropBundleImpl final : public api::InteropBundleProvider {
 public:
  // The import task of the uploaded bytes.
  using StartFunc = std::function<Result<std::string>(quarn::core::ExecutionContext&, std::string data)>;
  InteropBundleImpl(StartFunc start, std::shared_ptr<quarn::tasks::Manager> tasks)
      : start_(std::move(start)), tasks_(std::move(tasks)) {}
  Result<std::string> Set(const api::InteropBundleSetSpec& spec, quarn::core::ExecutionContext& ec) override;
  std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() override { return tasks_; }

 private:
  StartFunc start_;
  std::shared_ptr<quarn::tasks::Manager> tasks_;
};

}  // namespace zelc::quarnimpl::korvane::lcm::interop

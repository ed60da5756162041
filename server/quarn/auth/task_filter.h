// The task provider behind the task API: most tasks are visible to every
// authenticated caller, a task of a restricted operation only to the user
// who started it (get, list and cancel alike).
//
//   auto api = quarn::pqy::server::NewTasksApiInterface(std::make_shared<auth::TaskFilter>(manager));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnlib/pqy/tasks.h"
#include "quarnlib/tasks/manager.h"

namespace zelc::quarnapi::auth {

// The operations whose tasks only their owner sees.
bool RestrictedOperation(std::string_view operation);
// The caller as task owners are recorded: the identity's name (with "@"
// and the domain unless it is "localos"), else "userName", else empty.
std::string CallerName(const quarn::core::ExecutionContext& ec);

class TaskFilter : public quarn::pqy::TasksProvider {
 public:
  explicit TaskFilter(std::shared_ptr<quarn::tasks::InMemoryManager> manager) : Manager(std::move(manager)) {}

  Status Cancel(const std::string& task, quarn::core::ExecutionContext& ec) override;
  Result<quarn::pqy::task::Info> Get(const std::string& task, const std::optional<quarn::pqy::TasksGetSpec>& spec,
                                     quarn::core::ExecutionContext& ec) override;
  Result<std::map<std::string, quarn::pqy::task::Info>> List(const std::optional<quarn::pqy::TasksFilterSpec>& filter,
                                                             const std::optional<quarn::pqy::TasksGetSpec>& spec,
                                                             quarn::core::ExecutionContext& ec) override;
  // The manager's records as it holds them, the tasks List leaves out left
  // out.
  std::optional<std::vector<quarn::data::DataValuePtr>> ListValues(
      const std::optional<quarn::pqy::TasksFilterSpec>& filter, const std::optional<quarn::pqy::TasksGetSpec>& spec,
      quarn::core::ExecutionContext& ec) override;

  std::shared_ptr<quarn::tasks::InMemoryManager> Manager;

 private:
  bool canAccess(const quarn::core::ExecutionContext& ec, const quarn::pqy::task::Info& info) const;
  // Unauthorized for another user's restricted task; ok otherwise.
  Status Visible(const std::string& task, quarn::core::ExecutionContext& ec);
};

}  // namespace zelc::quarnapi::auth

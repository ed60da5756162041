// The client of a remote service's standard task API
// "com.tarvik.pqy.tasks", over a client connector.
//
//   auto tasks = quarn::pqy::client::NewTasksClient(connector);
//   quarn::pqy::TasksGetSpec spec;
//   spec.ReturnAll = true;
//   auto info = tasks->Get(taskId, spec);   // Result<Info>; a native standard error on failure
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "quarnlib/pqy/tasks.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/protocol/client/connector.h"

namespace quarn::pqy::client {

class TasksClient {
 public:
  virtual ~TasksClient() = default;
  virtual zelc::Status Cancel(const std::string& task) = 0;
  // A remote failure comes back as the native standard error (its text is
  // the error's wire name, its record the payload).
  virtual zelc::Result<task::Info> Get(const std::string& task, const std::optional<TasksGetSpec>& spec) = 0;
  virtual zelc::Result<std::map<std::string, task::Info>> List(const std::optional<TasksFilterSpec>& filter,
                                                              const std::optional<TasksGetSpec>& spec) = 0;
};
using TasksClientPtr = std::shared_ptr<TasksClient>;

TasksClientPtr NewTasksClient(protocol::client::ConnectorPtr connector);

}  // namespace quarn::pqy::client

// The query records of the standard task API "com.tarvik.pqy.tasks" and the
// provider behind its server skeleton.
//
//   quarn::pqy::TasksFilterSpec f;
//   f.Status = std::set<quarn::pqy::task::StatusEnum>{quarn::pqy::task::kRunning};
//   auto tasks = provider.List(f, std::nullopt, ec);     // id -> Info
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnlib/pqy/task/info.h"
#include "quarnlib/quarn/std/std_types.h"
#include "quarnrt/core/execution_context.h"

namespace quarn::pqy {

inline constexpr std::string_view kTasksInterface = "com.tarvik.pqy.tasks";
inline constexpr std::string_view kGetSpecName = "com.tarvik.pqy.tasks.get_spec";
inline constexpr std::string_view kFilterSpecName = "com.tarvik.pqy.tasks.filter_spec";

// What a returned task record carries.
struct TasksGetSpec : bindings::StructureOf<TasksGetSpec> {
  std::optional<bool> ReturnAll;
  std::optional<bool> ExcludeResult;

  static bindings::BindingTypePtr Type__();
  friend bool operator==(const TasksGetSpec& a, const TasksGetSpec& b) {
    return a.ReturnAll == b.ReturnAll && a.ExcludeResult == b.ExcludeResult;
  }
};

// Which tasks a list returns; every field optional (absent: not given).
struct TasksFilterSpec : bindings::StructureOf<TasksFilterSpec> {
  std::optional<std::set<std::string>> Tasks;
  std::optional<std::set<std::string>> Services;
  std::optional<std::set<std::string>> Operations;
  std::optional<std::set<task::StatusEnum>> Status;
  std::optional<std::vector<standard::DynamicID>> Targets;
  std::optional<std::set<std::string>> Users;

  static bindings::BindingTypePtr Type__();
};

bindings::BindingTypePtr TasksGetSpecBindingType();
bindings::BindingTypePtr TasksFilterSpecBindingType();

// The implementation behind the task API's skeleton: the task manager, and
// the service's task-visibility filter around it. Errors are expected to be
// native standard errors (their text is the wire name).
class TasksProvider {
 public:
  virtual ~TasksProvider() = default;
  virtual zelc::Status Cancel(const std::string& task, core::ExecutionContext& ec) = 0;
  virtual zelc::Result<task::Info> Get(const std::string& task, const std::optional<TasksGetSpec>& spec,
                                       core::ExecutionContext& ec) = 0;
  virtual zelc::Result<std::map<std::string, task::Info>> List(const std::optional<TasksFilterSpec>& filter,
                                                               const std::optional<TasksGetSpec>& spec,
                                                               core::ExecutionContext& ec) = 0;

  // For a provider that holds its records converted already: what List would
  // answer, as the entries of the answer's map in identifier order, each a
  // "map-entry" structure whose key is the identifier (a string value) and
  // whose value is the record. Nullopt when it cannot answer so (a filter, a
  // record that does not convert): List then serves, with its errors. The
  // default never answers.
  virtual std::optional<std::vector<data::DataValuePtr>> ListValues(const std::optional<TasksFilterSpec>& filter,
                                                                    const std::optional<TasksGetSpec>& spec,
                                                                    core::ExecutionContext& ec) {
    (void)filter, (void)spec, (void)ec;
    return std::nullopt;
  }
};

}  // namespace quarn::pqy

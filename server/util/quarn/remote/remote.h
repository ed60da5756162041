// Following a task that this service started on a remote Quarn API: poll
// it through the remote's task API until it ends, then read its result and
// error as native values.
//
//   auto tasks = remote::NewTaskClient(connector);
//   if (auto st = tasks->WaitForTaskToFinish(ctx, id, std::chrono::seconds(600)); !st) return st;
//   auto out = remote::GetTaskResult<Report>(*tasks, ctx, id, Report::Type__());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "quarnlib/pqy/client/tasks_client.h"
#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/type_converter.h"
#include "server/util/retry/retry.h"

namespace zelc::util::quarn::remote {

namespace task = ::quarn::pqy::task;

// Between polls, counted from the end of the previous one.
inline constexpr std::chrono::seconds kPollInterval{5};

class TasksClient {
 public:
  virtual ~TasksClient() = default;
  // timeout <= 0: none. Any end but success gives the task-finish error.
  virtual Status WaitForTaskToFinish(const Context& ctx, const std::string& taskId, retry::Duration timeout) = 0;
  virtual Result<task::Info> GetTaskInfo(const Context& ctx, const std::string& taskId) = 0;
};
using TasksClientPtr = std::shared_ptr<TasksClient>;

TasksClientPtr NewTaskClient(::quarn::protocol::client::ConnectorPtr connector);
// Over a given task API client.
TasksClientPtr NewTaskClientOver(::quarn::pqy::client::TasksClientPtr pqyClient);

// The standard error of a wait that did not end in success: type "ERROR",
// "com.tarvik.korvane.zelc.task_finish_error" with the task identifier, and
// the general resolution.
Error TaskFinishError(const std::string& taskId);

// The polling loop; tests replace it to run on a clock of their own.
using UntilFunc = std::function<Status(const Context&, retry::Duration interval, int limit, retry::Duration timeout,
                                       const retry::AttemptFunc&)>;
// Returns the previous loop. Not for use while waits run.
UntilFunc SetUntilForTest(UntilFunc f);

// The record's result as a native value.
template <class T>
Result<T> ConvertTaskResult(const Context& ctx, const task::Info& info, const ::quarn::bindings::BindingTypePtr& type);

// A task's outcome, which may hold both a (partial) result and an error.
template <class T>
struct TaskOutcome {
  std::optional<T> Result;
  std::optional<Error> Err;
};

// Does not wait: call WaitForTaskToFinish first.
template <class T>
TaskOutcome<T> GetTaskResult(TasksClient& c, const Context& ctx, const std::string& taskId,
                             const ::quarn::bindings::BindingTypePtr& type);

// A record of one generated type as the record of another with the same
// wire form; nothing for no structure.
template <class T>
Result<std::optional<T>> ConvertToBindingType(const ::quarn::bindings::Structure* s,
                                              const ::quarn::bindings::BindingTypePtr& type);

namespace detail {
void LogError(const Context& ctx, const std::string& text);
// The record's error value as a native standard error.
Result<Error> TaskError(const Context& ctx, const task::Info& info);
}  // namespace detail

template <class T>
Result<T> ConvertTaskResult(const Context& ctx, const task::Info& info, const ::quarn::bindings::BindingTypePtr& type) {
  auto v = ::quarn::bindings::TypeConverter().ToNative<T>(info.Result, type);
  if (!v) {
    Error e = ::quarn::bindings::QUARNerrorsToError(v.error());
    detail::LogError(ctx, "Failed to convert task result: " + e.Text());
    return Fail(e);
  }
  return *v;
}

template <class T>
TaskOutcome<T> GetTaskResult(TasksClient& c, const Context& ctx, const std::string& taskId,
                             const ::quarn::bindings::BindingTypePtr& type) {
  auto info = c.GetTaskInfo(ctx, taskId);
  if (!info) {
    detail::LogError(ctx, "Failed to get task info: " + info.error().Text());
    return {std::nullopt, info.error()};
  }
  auto r = ConvertTaskResult<T>(ctx, *info, type);
  if (!r) return {std::nullopt, r.error()};
  if (!info->Error_) return {*r, std::nullopt};
  auto e = detail::TaskError(ctx, *info);
  if (!e) {
    detail::LogError(ctx, "Failed to convert the Info.ErrorValue object to a quarn error: " + e.error().Text());
    return {*r, e.error()};
  }
  detail::LogError(ctx, "Task '" + taskId + "' failed with error: " + e->Text());
  return {*r, *e};
}

template <class T>
Result<std::optional<T>> ConvertToBindingType(const ::quarn::bindings::Structure* s,
                                              const ::quarn::bindings::BindingTypePtr& type) {
  if (!s) return std::optional<T>();
  auto dv = s->GetDataValue__();
  if (!dv) return Fail(::quarn::bindings::QUARNerrorsToError(dv.error()));
  auto v = ::quarn::bindings::TypeConverter().ToNative<T>(*dv, type);
  if (!v) return Fail(::quarn::bindings::QUARNerrorsToError(v.error()));
  return std::optional<T>(std::move(*v));
}

}  // namespace zelc::util::quarn::remote

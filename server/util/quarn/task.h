// The task builder and task run: how every long API operation runs its work
// as a task of the shared task manager.
//
// The operation makes its request context with MakeTaskRequestContext, builds
// a task, queues its Run on a bounded pool (pool.h) and answers with the
// task's identifier at once; callers follow the task through the task API.
//
//   auto [ctx, log] = *zelc::logger::MakeTaskRequestContext(*ec);
//   auto id = pool.Start([&] { return zelc::util::quarn::NewTaskBuilder(ec, manager).UserBound().Build(ctx, work); });
//   if (!id) return ErrorResult(id.error());
//   return Answer(*id);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "quarnlib/quarn/std/std_types.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/core/execution_context.h"

namespace zelc::util::quarn {

// Values the work may read from its context.
inline constexpr ContextKey<std::string> kTaskIDKey{"taskID"};
inline constexpr ContextKey<std::string> kUsernameKey{"username"};

// A native value of the operation's output type, or none.
class TaskResult {
 public:
  TaskResult() = default;
  template <class T>
  static TaskResult Of(T value) {
    auto held = std::make_shared<const T>(std::move(value));
    return TaskResult(std::shared_ptr<const void>(held, held.get()), &::quarn::bindings::NativeTypeOf<T>());
  }
  bool Present() const { return value_ != nullptr; }
  ::quarn::bindings::NativeRef Ref() const { return {type_, value_.get()}; }

 private:
  TaskResult(std::shared_ptr<const void> v, const ::quarn::bindings::NativeType* t) : value_(std::move(v)), type_(t) {}
  std::shared_ptr<const void> value_;
  const ::quarn::bindings::NativeType* type_ = nullptr;
};

// What the work gives back: a result, an error, or both (a partial result
// of failed work).
struct TaskOutcome {
  TaskResult Result;
  std::optional<Error> Err;
};

class TaskImplementation {
 public:
  virtual ~TaskImplementation() = default;
  // ctx carries the builder's context plus kTaskIDKey and kUsernameKey.
  virtual TaskOutcome Run(const Context& ctx) = 0;
};

using TaskImplementationPtr = std::shared_ptr<TaskImplementation>;

// The runnable result of Build.
class Task {
 public:
  Task(std::string id, TaskImplementationPtr impl, Context ctx, ::quarn::tasks::ManagerPtr manager)
      : ID(std::move(id)), impl_(std::move(impl)), ctx_(std::move(ctx)), manager_(std::move(manager)) {}

  // Works to the end on the calling thread; failures are logged only.
  void Run();
  // Ends the task unrun, failed with err (a task the service stopped
  // before it ran).
  void Refuse(const Error& err);

  const std::string ID;

 private:
  void SetError(const Context& ctx, Error err);

  TaskImplementationPtr impl_;
  Context ctx_;
  ::quarn::tasks::ManagerPtr manager_;
};

class TaskBuilder {
 public:
  TaskBuilder(::quarn::core::ExecutionContextPtr ec, ::quarn::tasks::ManagerPtr manager)
      : ec_(std::move(ec)), manager_(std::move(manager)) {}

  TaskBuilder& WithDescription(::quarn::standard::LocalizableMessage m) {
    description_ = std::move(m);
    return *this;
  }
  // Records the caller's "userName" as the task's user.
  TaskBuilder& UserBound() {
    userBound_ = true;
    return *this;
  }
  // REQUIRES: ctx carries the call's task invocation context.
  Result<Task> Build(const Context& ctx, TaskImplementationPtr impl);

 private:
  Context AddUsernameToContext(const Context& ctx) const;
  Status BindToUser(const std::string& taskId) const;

  ::quarn::core::ExecutionContextPtr ec_;  // may be null
  ::quarn::tasks::ManagerPtr manager_;
  bool cancelable_ = false;
  bool userBound_ = false;
  std::string baseId_;
  std::optional<::quarn::standard::LocalizableMessage> description_;
};

inline TaskBuilder NewTaskBuilder(::quarn::core::ExecutionContextPtr ec, ::quarn::tasks::ManagerPtr manager) {
  return TaskBuilder(std::move(ec), std::move(manager));
}

// The description of a task built without one.
::quarn::standard::LocalizableMessage DefaultTaskDescription();

inline constexpr const char* kTaskStartingMessage = "com.tarvik.korvane.zelc.task_starting";

}  // namespace zelc::util::quarn

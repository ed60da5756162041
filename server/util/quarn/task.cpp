#include "server/util/quarn/task.h"

#include <exception>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/security/identity.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"

namespace zelc::util::quarn {

namespace tasks = ::quarn::tasks;
namespace errors = ::quarn::standard::errors;
using ::quarn::standard::LocalizableMessage;

namespace {

// The general error that stands in for an error of another kind.
Error InternalError() {
  errors::Error e;
  e.ErrorType = errors::ErrorTypeEnum("ERROR");
  e.Messages = {localization::GetDefaultInternalErrorMessage(), localization::GetDefaultInternalErrorResolutionMessage()};
  return e.ToError();
}

// What a task reports whose work the service's stop ended.
Error StoppedError() {
  errors::Canceled e;
  e.ErrorType = errors::ErrorTypeEnum("CANCELED");
  e.Messages = {localization::NewMessage("korvane.deployment.migration_upgrade.operation_stopped"),
                localization::NewMessage("korvane.deployment.migration_upgrade.operation_stopped.resolution")};
  return e.ToError();
}

bool IsStructure(const Error& e) { return e.Payload<::quarn::bindings::StructurePayload>() != nullptr; }

Status FillPartialResult(const Context& ctx, tasks::Manager& manager, const TaskResult& result,
                         const std::string& id) {
  auto log = logger::WithCtxOpID(ctx);
  auto info = manager.GetTaskInfo(id);
  if (!info) {
    log.Errorf("Unable to get task info: {}", info.error().Text());
    return Fail(info.error());
  }
  auto tic = ::quarn::core::GetTaskInvocationContext(ctx);
  if (!tic) {
    log.Errorf("Unable to get task invocation ctx: {}", tic.error().Text());
    return Fail(tic.error());
  }
  auto dv = ::quarn::bindings::TypeConverter().ConvertToQuarn(result.Ref(), tic->OutputBindingType);
  if (!dv) {
    log.Errorf("Unable to convert validation result to quarn: {}", ::quarn::l10n::GetErrorsString(dv.error()));
    return Fail(InternalError());
  }
  info->Result = std::move(*dv);
  if (auto st = manager.SetTaskInfo(id, *info); !st) {
    log.Errorf("Unable to set task info for [{}]: {}", id, st.error().Text());
    return st;
  }
  return Ok();
}

}  // namespace

LocalizableMessage DefaultTaskDescription() {
  LocalizableMessage m;
  m.Id = "general.task.description";
  m.DefaultMessage = "This task does not have a description.";
  m.Localized = "This task does not have a description.";
  return m;
}

Result<Task> TaskBuilder::Build(const Context& ctx, TaskImplementationPtr impl) {
  auto log = logger::WithCtxOpID(ctx);
  if (!description_) description_ = DefaultTaskDescription();
  auto id = manager_->CreateTask(ctx, tasks::CreateSpec{baseId_, *description_, cancelable_});
  if (!id) {
    log.Errorf("Unable to create the task: {}", id.error().Text());
    return Fail(id.error());
  }
  Context taskCtx = AddUsernameToContext(WithValue(ctx, kTaskIDKey, *id));
  if (userBound_) {
    if (auto st = BindToUser(*id); !st) {
      log.Errorf("Unable to bind the task to user: {}", st.error().Text());
      return Fail(st.error());
    }
  }
  return Task(*id, std::move(impl), std::move(taskCtx), manager_);
}

Context TaskBuilder::AddUsernameToContext(const Context& ctx) const {
  std::string user;
  if (ec_ && ec_->GetSecurityContext()) {
    const std::any* p = ec_->GetSecurityContext()->Property(::quarn::core::kAuthnIdentityKey);
    const auto* id = p ? std::any_cast<::quarn::security::UserIdentityPtr>(p) : nullptr;
    if (id && *id) {
      user = (*id)->UserName() + "@" + (*id)->Domain().value_or("");
    } else {
      logger::WithCtxOpID(ctx).Warn("Unable to get user identity from the execution context");
    }
  }
  return WithValue(ctx, kUsernameKey, std::move(user));
}

Status TaskBuilder::BindToUser(const std::string& taskId) const {
  auto log = logger::Process();
  auto info = manager_->GetTaskInfo(taskId);
  if (!info) {
    log.Errorf("Failed to get task {}: {}", taskId, info.error().Text());
    return Fail(info.error());
  }
  if (!ec_ || !ec_->GetSecurityContext()) return Ok();
  // The owner is the authenticated identity, so that callers by session or
  // token own their tasks too; "userName" only without one.
  const auto& sc = *ec_->GetSecurityContext();
  const std::any* ip = sc.Property(::quarn::core::kAuthnIdentityKey);
  const auto* id = ip ? std::any_cast<::quarn::security::UserIdentityPtr>(ip) : nullptr;
  if (id && *id) {
    info->User = (*id)->UserName();
    if ((*id)->Domain() && *(*id)->Domain() != "localos") *info->User += "@" + *(*id)->Domain();
  } else {
    const std::any* p = sc.Property(::quarn::core::kUserKey);
    const auto* name = p ? std::any_cast<std::string>(p) : nullptr;
    if (name == nullptr) return Ok();
    info->User = *name;
  }
  if (auto st = manager_->SetTaskInfo(taskId, *info); !st) {
    log.Errorf("Unable to set task info for [{}]: {}", taskId, st.error().Text());
    return st;
  }
  return Ok();
}

void Task::SetError(const Context& ctx, Error err) {
  auto log = logger::WithCtxOpID(ctx);
  log.Errorf("Tasks {} failed with error: {}", ID, err.Text());
  if (!IsStructure(err)) {
    log.Warnf("The execution returned none Quarn error: {}. Changing it with internal error", err.Text());
    err = InternalError();
  }
  if (auto st = manager_->SetError(ctx, ID, err); !st) {
    log.Errorf("Unable to set error ({}) to task [{}]: {}", st.error().Text(), ID, err.Text());
  }
}

namespace {
// What a task shows as it starts.
tasks::Progress StartingProgress() {
  tasks::Progress progress;
  progress.Total = 100;
  progress.Completed = 0;
  progress.Message = localization::NewMessage(kTaskStartingMessage);
  return progress;
}
}  // namespace

void Task::Refuse(const Error& err) {
  // Only a started task can end: it starts and fails at once.
  auto work = manager_->StartTaskWithContext(ctx_, ID, StartingProgress());
  if (!work) {
    logger::WithCtxOpID(ctx_).Errorf("Unable to start task {}: {}", ID, work.error().Text());
    return;
  }
  SetError(*work, err);
}

void Task::Run() {
  auto log = logger::WithCtxOpID(ctx_);
  log.Infof("Starting task: {}", ID);
  auto work = manager_->StartTaskWithContext(ctx_, ID, StartingProgress());
  if (!work) {
    log.Errorf("Unable to start task {}: {}", ID, work.error().Text());
    SetError(ctx_, work.error());
    return;
  }
  TaskOutcome out;
  // Work that throws instead of failing must still end its task.
  try {
    out = impl_->Run(*work);
  } catch (const std::exception& e) {
    out = TaskOutcome{{}, Error(std::string("task work failed: ") + e.what())};
  } catch (...) {
    out = TaskOutcome{{}, Error("task work failed")};
  }
  if (out.Err) {
    // The work's context ends only with the service: whatever the work made
    // of that, the task was cancelled.
    if (work->Done()) out.Err = StoppedError();
    if (out.Result.Present()) {
      if (auto st = FillPartialResult(*work, *manager_, out.Result, ID); !st) {
        log.Errorf("Unable to update the task result for task {}: {}", ID, st.error().Text());
      }
    }
    SetError(*work, *out.Err);
    return;
  }
  auto info = manager_->GetTaskInfo(ID);
  if (!info) {
    log.Errorf("Failed to update progress on task {}, got error when fetching task details: {}", ID,
               info.error().Text());
  } else {
    if (info->Progress) info->Progress->Completed = 100;
    if (auto st = manager_->SetTaskInfo(ID, *info); !st) {
      log.Errorf("Unable to set task info for task {}: {}", ID, st.error().Text());
    }
  }
  if (auto st = manager_->SetResult(*work, ID, out.Result.Ref()); !st) {
    log.Errorf("Could not set the results in task {}: {} ", ID, st.error().Text());
  }
}

}  // namespace zelc::util::quarn

// The message builder names ::quarn types unqualified inside zelc::util, so
// it comes before this package's namespace is declared.
#include "server/util/message/message.h"

#include <mutex>

#include "server/logger/logger.h"
#include "server/util/quarn/remote/remote.h"

namespace zelc::util::quarn::remote {

namespace {

constexpr message::Definition kTaskFinish{"com.tarvik.korvane.zelc.task_finish_error",
                                          "korvane.deployment.migration_upgrade.general_resolution"};

std::mutex gUntilMu;
UntilFunc gUntil = &retry::Until;

// Returns a copy, so the lock is not held during a wait that may last for the whole timeout.
UntilFunc CurrentUntil() {
  std::lock_guard l(gUntilMu);
  return gUntil;
}

::quarn::pqy::TasksGetSpec FullSpec() {
  ::quarn::pqy::TasksGetSpec s;
  s.ReturnAll = true;
  s.ExcludeResult = false;
  return s;
}

class tasksClient final : public TasksClient {
 public:
  explicit tasksClient(::quarn::pqy::client::TasksClientPtr c) : pqyClient_(std::move(c)) {}

  Status WaitForTaskToFinish(const Context& ctx, const std::string& taskId, retry::Duration timeout) override {
    auto log = logger::WithCtxOpID(ctx);
    // Kept outside the lambda because the wait hands back only a Status, and the task's final
    // state is needed after it.
    std::optional<task::Info> last;
    Status st = CurrentUntil()(ctx, kPollInterval, 0, timeout, [&]() -> retry::Attempt {
      auto info = pqyClient_->Get(taskId, FullSpec());
      if (!info) {
        log.Errorf("Error occurred while invoking pqy task client: {}", info.error().Text());
        // A failed call is logged and tried again, so a passing connection error doesn't end the
        // wait; only the timeout or the context can then stop it.
        return retry::Again(info.error());
      }
      last = *info;
      // A failed task also ends the polling as done; the check after the wait tells it from a
      // success.
      const bool ended = info->Status == task::kSucceeded || info->Status == task::kFailed;
      return ended ? retry::Done() : retry::Again();
    });
    if (!st) {
      log.Errorf("Error occurred while waiting for task {} to complete. Error: {}.", taskId, st.error().Text());
      // The caller gets the same error for a wait that broke off and for a task that failed; the
      // cause is only in the log.
      return Fail(TaskFinishError(taskId));
    }
    // last is empty if the wait succeeded without making an attempt, which a function set through
    // SetUntilForTest can do.
    if (!last || last->Status == task::kFailed) {
      log.Errorf("Task {} finished with status failed.", taskId);
      return Fail(TaskFinishError(taskId));
    }
    log.Infof("Task {} completed successfully.", taskId);
    return Ok();
  }

  Result<task::Info> GetTaskInfo(const Context&, const std::string& taskId) override {
    return pqyClient_->Get(taskId, FullSpec());
  }

 private:
  ::quarn::pqy::client::TasksClientPtr pqyClient_;
};

}  // namespace

Error TaskFinishError(const std::string& taskId) { return kTaskFinish.MsgArgs(taskId).Err(); }

// Returns the previous function so that a test can put it back; an empty f restores retry::Until.
UntilFunc SetUntilForTest(UntilFunc f) {
  std::lock_guard l(gUntilMu);
  UntilFunc prev = gUntil;
  gUntil = f ? std::move(f) : UntilFunc(&retry::Until);
  return prev;
}

TasksClientPtr NewTaskClient(::quarn::protocol::client::ConnectorPtr connector) {
  return NewTaskClientOver(::quarn::pqy::client::NewTasksClient(std::move(connector)));
}

TasksClientPtr NewTaskClientOver(::quarn::pqy::client::TasksClientPtr pqyClient) {
  return std::make_shared<tasksClient>(std::move(pqyClient));
}

namespace detail {

void LogError(const Context& ctx, const std::string& text) { logger::WithCtxOpID(ctx).Errorf("{}", text); }

// A success holds the error the task failed with; a failure means that the task's error value
// could not be turned into one.
Result<Error> TaskError(const Context& ctx, const task::Info& info) {
  ::quarn::data::ErrorValuePtr ev = info.Error_;
  // Clean JSON (REST) drops the error's name; its error type still tells it.
  if (ev && ev->Name().empty()) {
    // The type may be a plain string or a set optional around a string; the second branch unwraps
    // the latter and checks the inner type before its cast. A type without a known name leaves the
    // value unnamed.
    if (auto type = ev->StringField("error_type")) {
      if (auto name = ::quarn::bindings::ErrorNameOfType(*type)) ev = ::quarn::data::NewErrorValue(*name, ev->Fields());
    } else if (const auto* opt = dynamic_cast<const ::quarn::data::OptionalValue*>(ev->FindField("error_type"));
               opt && opt->IsSet() && opt->Value()->Type() == ::quarn::data::DataType::STRING) {
      auto text = static_cast<const ::quarn::data::StringValue&>(*opt->Value()).Value();
      if (auto name = ::quarn::bindings::ErrorNameOfType(text)) ev = ::quarn::data::NewErrorValue(*name, ev->Fields());
    }
  }
  if (auto e = ::quarn::standard::errors::StandardErrorFromValue(ev)) return *e;
  // Uses the name the task came with, and a fixed text when it carried no error value at all.
  Error failure("Error converting quarn ErrorValue to a quarn error: " +
                (info.Error_ ? info.Error_->Name() : std::string("no error value")));
  logger::WithCtxOpID(ctx).Infof("{}.", failure.Text());
  return Fail(failure);
}

}  // namespace detail

}  // namespace zelc::util::quarn::remote

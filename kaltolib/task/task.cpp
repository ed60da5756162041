/*
 * Turns the property collector's updates of a task's info into progress reports, a final TaskInfo
 * and a status. WaitEx keeps the newest info it sees and ends the wait at success or error, making
 * a task's failure into an error through NewError, as Progress does for its reports.
 */
#include "kaltolib/task/task.h"

namespace kalto::task {

std::optional<zelc::Error> Progress::Error() const {
  if (!info_.Error) return std::nullopt;
  std::optional<types::LocalizableMessage> d;
  if (info_.Description) d = *info_.Description;
  return NewError(*info_.Error, d);
}

zelc::Error NewError(const types::LocalizedMethodFault& f, const std::optional<types::LocalizableMessage>& desc) {
  return zelc::Error(f.LocalizedMessage).WithPayload(fault::LocalizedError{f, desc});
}

zelc::Status WaitEx(const zelc::Context& ctx, const types::ManagedObjectReference& task, property::Collector& pc,
                    progress::Sinker* sink, types::TaskInfo* info) {
  std::shared_ptr<progress::Queue> q = sink != nullptr ? sink->Sink() : nullptr;
  // Closes the queue however WaitEx returns, so a reader learns that no more reports will come.
  struct CloseQueue {
    std::shared_ptr<progress::Queue>& q;
    ~CloseQueue() {
      if (q) q->Close();
    }
  } closer{q};

  property::WaitFilter f;
  f.Add(task, task.Type, {"info"});
  f.FailOnMissing = true;

  std::optional<types::TaskInfo> latest;
  std::optional<zelc::Error> taskErr;
  auto change = [&](std::vector<types::PropertyChange>& changes) -> bool {
    for (types::PropertyChange& c : changes) {
      // Only a whole new value of info counts; other changes leave latest as it was.
      if (c.Name != "info" || c.Op != types::PropertyChangeOpAssign) continue;
      if (const auto* ti = c.Val.As<types::TaskInfo>()) latest = *ti;
    }
    if (!latest) return false;
    taskErr.reset();
    if (latest->Error) {
      std::optional<types::LocalizableMessage> d;
      if (latest->Description) d = *latest->Description;
      taskErr = NewError(*latest->Error, d);
    }
    const std::string& state = latest->State;
    if (state == "queued" || state == "running") {
      // Intermediate progress never holds the wait up.
      if (q) (void)q->TrySend(std::make_shared<Progress>(*latest));
      return false;
    }
    if (state == "success" || state == "error") {
      // Unlike TrySend, this waits for room, so a slow reader still gets the end. A failed send
      // does not change the task's result.
      if (q) zelc::IgnoreError(q->Send(ctx, std::make_shared<Progress>(*latest)));
      return true;
    }
    return false;
  };
  zelc::Status st = property::WaitForUpdates(ctx, pc, f, [&](std::vector<types::ObjectUpdate>& ups) {
    for (types::ObjectUpdate& u : ups) {
      if (u.Obj.Value != task.Value || u.Obj.Type != task.Type) continue;
      if (change(u.ChangeSet)) return true;
    }
    return false;
  });
  // A failed wait leaves info untouched. A failed task fills it before its error is returned.
  if (!st) return st;
  if (latest && info != nullptr) *info = *latest;
  if (taskErr) return zelc::Fail(*taskErr);
  return zelc::Ok();
}

}  // namespace kalto::task

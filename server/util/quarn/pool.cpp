#include "server/util/quarn/pool.h"

#include "quarnlib/quarn/std/errors/errors.h"
#include "server/localization/localization.h"

namespace zelc::util::quarn {

namespace errors = ::quarn::standard::errors;

Error TaskLimitError() {
  errors::ServiceUnavailable e;
  e.ErrorType = errors::ErrorTypeEnum("SERVICE_UNAVAILABLE");
  e.Messages = {localization::NewMessage("com.tarvik.korvane.zelc.task.limit.error"),
                localization::NewMessage("com.tarvik.korvane.zelc.task.limit.resolution")};
  return e.ToError();
}

// The queue holds every task the bound admits, so a queued send never
// waits: the bound is kept by the count, before the task is built.
TaskPool::TaskPool(size_t workers, size_t queue) : workers_(workers), bound_(workers + queue), queue_(workers + queue) {}

TaskPool::~TaskPool() { Stop(); }

size_t TaskPool::Held() const {
  std::lock_guard l(mu_);
  return held_;
}

size_t TaskPool::Threads() const {
  std::lock_guard l(mu_);
  return running_.size();
}

bool TaskPool::Stopping() const {
  std::lock_guard l(mu_);
  return stopped_;
}

void TaskPool::JoinEndedLocked(std::vector<std::thread>* out) {
  for (auto& t : ended_) out->push_back(std::move(t));
  ended_.clear();
}

Result<std::string> TaskPool::Start(const std::function<Result<Task>()>& build) {
  {
    std::lock_guard l(mu_);
    if (stopped_ || held_ >= bound_) return Fail(TaskLimitError());
    ++held_;
  }
  auto task = build();
  std::vector<std::thread> ended;
  bool refused = false;
  {
    std::lock_guard l(mu_);
    if (!task || stopped_) {
      --held_;
      refused = task.has_value();
    } else {
      // Under the lock: a worker that finds the queue empty ends under it
      // too, so a task is never left without one.
      queue_.TrySend(*task);
      if (running_.size() < workers_) {
        const size_t id = nextID_++;
        running_.emplace(id, std::thread([this, id] { Work(id); }));
      }
    }
    JoinEndedLocked(&ended);
  }
  for (auto& t : ended) t.join();
  if (!task) return Fail(task.error());
  if (refused) {
    // Stopped between the count and the queue: the task ends unrun.
    task->Refuse(TaskLimitError());
    return Fail(TaskLimitError());
  }
  return task->ID;
}

void TaskPool::Work(size_t id) {
  for (;;) {
    std::unique_lock l(mu_);
    std::optional<Task> task = queue_.TryReceive();
    if (!task) {
      ended_.push_back(std::move(running_.at(id)));
      running_.erase(id);
      idle_.notify_all();
      return;
    }
    const bool stopped = stopped_;
    l.unlock();
    if (stopped) {
      task->Refuse(TaskLimitError());
    } else {
      task->Run();
    }
    l.lock();
    --held_;
  }
}

void TaskPool::Stop() {
  std::vector<std::thread> ended;
  {
    std::unique_lock l(mu_);
    stopped_ = true;
    // The workers refuse what is still queued, then end.
    idle_.wait(l, [this] { return running_.empty(); });
    JoinEndedLocked(&ended);
  }
  for (auto& t : ended) t.join();
}

}  // namespace zelc::util::quarn

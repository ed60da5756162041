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
TaskPool::TaskPool(size_t workers, size_t queue)
    : workers_(workers), bound_(workers + queue), queue_(workers + queue) {
  threads_.reserve(workers_);
  for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() { Stop(); }

size_t TaskPool::Held() const {
  std::lock_guard l(mu_);
  return held_;
}

bool TaskPool::Stopping() const {
  std::lock_guard l(mu_);
  return stopped_;
}

Result<std::string> TaskPool::Start(const std::function<Result<Task>()>& build) {
  {
    std::lock_guard l(mu_);
    if (stopped_ || held_ >= bound_) return Fail(TaskLimitError());
    ++held_;
  }
  auto release = [this] {
    std::lock_guard l(mu_);
    --held_;
  };
  auto task = build();
  if (!task) {
    release();
    return Fail(task.error());
  }
  std::string id = task->ID;
  if (!queue_.TrySend(*task)) {
    // Stopped between the count and the send: the task ends unrun.
    release();
    task->Refuse(TaskLimitError());
    return Fail(TaskLimitError());
  }
  return id;
}

void TaskPool::Work() {
  for (;;) {
    auto task = queue_.Receive(Context::Background());
    if (!task) return;  // closed and drained
    bool stopped;
    {
      std::lock_guard l(mu_);
      stopped = stopped_;
    }
    if (stopped) {
      task->Refuse(TaskLimitError());
    } else {
      task->Run();
    }
    std::lock_guard l(mu_);
    --held_;
  }
}

void TaskPool::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  queue_.Close();
  std::call_once(joined_, [this] {
    for (auto& t : threads_) t.join();
  });
}

}  // namespace zelc::util::quarn

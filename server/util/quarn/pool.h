// TaskPool: the bounded set of threads the API's tasks run on.
//
// A few workers take tasks from a bounded queue. A call that would go past
// workers + queue tasks at once is refused at once with the framework's
// "service unavailable" error, before its task is built, so a caller
// cannot grow the service's threads or memory by asking faster than the
// tasks end. Stop refuses new tasks, fails those still queued and joins
// the workers: no task runs on after the service's state is gone.
//
//   util::quarn::TaskPool pool(4, 64);
//   auto id = pool.Start([&]() -> Result<util::quarn::Task> { return builder.Build(ctx, work); });
//   ...
//   pool.Stop();
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "server/util/quarn/task.h"

namespace zelc::util::quarn {

// The error of a start past the pool's bound or after its stop.
Error TaskLimitError();

class TaskPool {
 public:
  // REQUIRES: workers >= 1.
  TaskPool(size_t workers, size_t queue);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // Builds the task only when there is room for it, then queues it; its
  // identifier, the build's error, or TaskLimitError().
  Result<std::string> Start(const std::function<Result<Task>()>& build);
  // Idempotent; returns once every worker has ended.
  void Stop();

  size_t Workers() const { return workers_; }
  size_t Bound() const { return bound_; }
  // Tasks queued or running.
  size_t Held() const;
  bool Stopping() const;

 private:
  void Work();

  const size_t workers_, bound_;
  Channel<Task> queue_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

}  // namespace zelc::util::quarn

// TaskPool: the bounded set of threads the API's tasks run on.
//
// At most a few workers take tasks from a bounded queue; a worker starts
// when a task comes and there are fewer, and ends when the queue is empty,
// so an idle pool holds no thread. A call that would go past workers +
// queue tasks at once is refused at once with the framework's "service
// unavailable" error, before its task is built, so a caller cannot grow the
// service's threads or memory by asking faster than the tasks end. Stop
// refuses new tasks, fails those still queued and joins the workers: no
// task runs on after the service's state is gone.
//
//   util::quarn::TaskPool pool(4, 64);
//   auto id = pool.Start([&]() -> Result<util::quarn::Task> { return builder.Build(ctx, work); });
//   ...
//   pool.Stop();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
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
  // Worker threads that have not ended.
  size_t Threads() const;
  bool Stopping() const;

 private:
  void Work(size_t id);
  // REQUIRES: mu_ held.
  void JoinEndedLocked(std::vector<std::thread>* out);

  const size_t workers_, bound_;
  Channel<Task> queue_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t held_ = 0;
  bool stopped_ = false;
  size_t nextID_ = 0;
  std::map<size_t, std::thread> running_;  // by worker
  std::vector<std::thread> ended_;         // to be joined
};

}  // namespace zelc::util::quarn

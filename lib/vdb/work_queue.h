// Work queues: a dispatch queue hands items to the thread pool, a throttle
// queue over it keeps at most `limit` of them running at once.
//
//   Fennix::Ref<AsyncWorkQueueDispatch> d(new AsyncWorkQueueDispatch(Fennix::System::GetThreadPool()));
//   Fennix::Ref<AsyncWorkQueueThrottle> t(new AsyncWorkQueueThrottle(d, 32, false));
//   t->PushItem([] { ... });
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "lib/fennix/object.h"
#include "lib/fennix/system.h"

namespace ZyvoUtil {

using WorkItem = std::function<void()>;

class WorkQueueCommon {
 protected:
  std::mutex mu_;
  std::deque<WorkItem> items_;
};

class AsyncWorkQueue : public Fennix::ObjectImpl {
 public:
  virtual void PushItem(const WorkItem& item) = 0;
};

class AsyncWorkQueueDispatch : public AsyncWorkQueue, private WorkQueueCommon {
 public:
  explicit AsyncWorkQueueDispatch(Fennix::System::ThreadPool& pool) : executor_(pool.GetExecutor()) {}
  void PushItem(const WorkItem& item) override {
    if (executor_) executor_->Enqueue(item);
  }

 private:
  Fennix::Ref<Fennix::System::Executor> executor_;
};

class AsyncWorkQueueThrottle : public AsyncWorkQueue, private WorkQueueCommon {
 public:
  AsyncWorkQueueThrottle(Fennix::Ref<AsyncWorkQueueDispatch> target, int limit, bool runToCompletion)
      : target_(std::move(target)), limit_(limit), runToCompletion_(runToCompletion) {}
  void PushItem(const WorkItem& item) override;
  void ProcessItems();
  int GetActive() {
    std::lock_guard lk(mu_);
    return active_;
  }

 private:
  void PushJob();
  Fennix::Ref<AsyncWorkQueueDispatch> target_;
  int limit_;
  int active_ = 0;
  bool runToCompletion_;
};

inline void AsyncWorkQueueThrottle::PushJob() {
  Fennix::Ref<AsyncWorkQueueThrottle> self(this);
  target_->PushItem([self] { self->ProcessItems(); });
}

inline void AsyncWorkQueueThrottle::PushItem(const WorkItem& item) {
  std::unique_lock lk(mu_);
  items_.push_back(item);
  if (active_ < limit_) {
    ++active_;
    lk.unlock();
    PushJob();
  }
}

inline void AsyncWorkQueueThrottle::ProcessItems() {
  for (;;) {
    WorkItem item;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) {
        --active_;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    item();
    if (!runToCompletion_) {
      PushJob();
      return;
    }
  }
}

}  // namespace ZyvoUtil

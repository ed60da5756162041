#include "kaltolib/zyvo25/xml/large_stack.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kalto::xml::detail {

namespace {

// Pages of the stack are only committed as they are used.
constexpr size_t kStackSize = size_t{1} << 28;
// Workers kept waiting for the next call; more run while calls overlap and
// end once they are done.
constexpr size_t kMaxIdle = 8;
thread_local bool tl_onLargeStack = false;

// One worker thread with a large stack; it runs one call at a time.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  const std::function<zelc::Status()>* fn = nullptr;  // the call to run; null when idle
  zelc::Status result;
  bool done = false;
  bool quit = false;
};

// A call's failure of any kind comes back as an error: an exception (no
// memory for a huge value) must not end the process.
zelc::Status Guarded(const std::function<zelc::Status()>& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return zelc::Fail("xml: out of memory");
  } catch (const std::exception& e) {
    return zelc::Fail(std::string("xml: ") + e.what());
  } catch (...) {
    return zelc::Fail("xml: unknown failure");
  }
}

class Pool {
 public:
  zelc::Status Run(const std::function<zelc::Status()>& fn) {
    std::shared_ptr<Worker> w = Take();
    if (w == nullptr) return zelc::Fail("xml: cannot start a codec thread");
    zelc::Status result;
    {
      std::unique_lock l(w->mu);
      w->fn = &fn;
      w->done = false;
      w->cv.notify_all();
      w->cv.wait(l, [&] { return w->done; });
      result = std::move(w->result);
      w->fn = nullptr;
    }
    Give(w);
    return result;
  }

 private:
  std::shared_ptr<Worker> Take() {
    {
      std::lock_guard l(mu_);
      // A child of fork has none of the parent's threads.
      if (pid_ != ::getpid()) {
        idle_.clear();
        pid_ = ::getpid();
      }
      if (!idle_.empty()) {
        std::shared_ptr<Worker> w = idle_.back();
        idle_.pop_back();
        return w;
      }
    }
    auto w = std::make_shared<Worker>();
    // The thread holds its own reference, so neither side frees the worker
    // under the other.
    auto* ref = new std::shared_ptr<Worker>(w);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(&th, &attr, &Pool::Loop, ref);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete ref;
      return nullptr;
    }
    return w;
  }

  void Give(const std::shared_ptr<Worker>& w) {
    {
      std::lock_guard l(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(w);
        return;
      }
    }
    std::lock_guard l(w->mu);
    w->quit = true;
    w->cv.notify_all();
  }

  static void* Loop(void* p) {
    std::shared_ptr<Worker> w = std::move(*static_cast<std::shared_ptr<Worker>*>(p));
    delete static_cast<std::shared_ptr<Worker>*>(p);
    tl_onLargeStack = true;
    std::unique_lock l(w->mu);
    for (;;) {
      w->cv.wait(l, [&] { return w->quit || (w->fn != nullptr && !w->done); });
      if (w->quit) break;
      const std::function<zelc::Status()>* fn = w->fn;
      l.unlock();
      zelc::Status r = Guarded(*fn);
      l.lock();
      w->result = std::move(r);
      w->done = true;
      w->cv.notify_all();
    }
    l.unlock();
    return nullptr;
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Worker>> idle_;
  pid_t pid_ = ::getpid();
};

Pool& ThePool() {
  // Never destroyed: idle workers may still wait on it at exit.
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

zelc::Status OnLargeStack(const std::function<zelc::Status()>& fn) {
  if (tl_onLargeStack) return Guarded(fn);
  return ThePool().Run(fn);
}

}  // namespace kalto::xml::detail

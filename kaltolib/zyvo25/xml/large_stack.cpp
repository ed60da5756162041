#include "kaltolib/zyvo25/xml/large_stack.h"

#include <pthread.h>

namespace kalto::xml::detail {

namespace {

// Pages of the stack are only committed as they are used.
constexpr size_t kStackSize = size_t{1} << 28;
thread_local bool tl_onLargeStack = false;

struct Job {
  const std::function<zelc::Status()>* fn;
  zelc::Status result;
};

}  // namespace

zelc::Status OnLargeStack(const std::function<zelc::Status()>& fn) {
  if (tl_onLargeStack) return fn();
  Job job{&fn, zelc::Ok()};
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    tl_onLargeStack = true;
    j->result = (*j->fn)();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t th;
  int rc = pthread_create(&th, &attr, run, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return zelc::Fail(zelc::Error::FromErrno("xml: starting a codec thread", "", rc));
  pthread_join(th, nullptr);
  return job.result;
}

}  // namespace kalto::xml::detail

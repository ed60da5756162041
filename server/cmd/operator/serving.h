// What the service's request path shares between the process frame and
// the API wiring: the gate that holds calls until the start-up has ended,
// and the handler that turns a throwing request into the process's end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "http/http.h"

namespace zelc::cmd {

// Holds requests until the start-up has ended.
class StartGate {
 public:
  void Open();
  void Wait();
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> open_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Wraps a handler: a request that throws is logged with the stack and
// the process ends through SIGABRT.
zelc::http::Handler ZelcPanicHandler(zelc::http::Handler inner);

}  // namespace zelc::cmd

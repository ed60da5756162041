#include "server/cmd/operator/serving.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "server/logger/logger.h"

namespace zelc::cmd {

void StartGate::Open() {
  {
    std::lock_guard l(mu_);
    open_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void StartGate::Wait() {
  if (open_.load(std::memory_order_acquire)) return;
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return open_.load(std::memory_order_relaxed); });
}

zelc::http::Handler ZelcPanicHandler(zelc::http::Handler inner) {
  return [inner = std::move(inner)](zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
    std::string what;
    try {
      inner(w, r);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    constexpr size_t kStackBuffer = 1048576;
    void* frames[256];
    int n = ::backtrace(frames, 256);
    std::string stack;
    if (char** syms = ::backtrace_symbols(frames, n)) {
      for (int i = 0; i < n && stack.size() < kStackBuffer; ++i) {
        stack += syms[i];
        stack += '\n';
      }
      std::free(syms);
    }
    if (stack.size() > kStackBuffer) stack.resize(kStackBuffer);
    logger::Process().Errorf("panic: {}\n\n{}", logger::Truncated(what), logger::Truncated(stack));
    ::kill(::getpid(), SIGABRT);
    std::abort();
  };
}

}  // namespace zelc::cmd

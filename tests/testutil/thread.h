// A test's own thread, joined on every way out of its scope.
//
//   testutil::Thread track([&] { tracked = m->TrackProgress(ctx, report); },
//                          [&] { m->Stop(ctx); });  // ends the tracking on an early return
//   ASSERT_TRUE(...);   // a failure returns: the stop runs, then the join
//   track.join();       // the usual path
//
// A bare std::thread still joinable when an ASSERT returns past its join
// ends the whole test program (std::terminate), and the suite's other cases
// never run. This one joins in its destructor; when it is still running
// there, it first calls `release`, which must make the thread's work end (a
// stop, a cancel, a close), so the join cannot wait forever.
// Header only: every test may use it, whatever its layer.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace zelc::testutil {

class Thread {
 public:
  Thread() = default;
  template <class F>
  explicit Thread(F&& f, std::function<void()> release = {})
      : release_(std::move(release)), t_(std::forward<F>(f)) {}
  Thread(Thread&& o) noexcept = default;
  Thread& operator=(Thread&& o) noexcept {
    if (this != &o) {
      finish();
      release_ = std::move(o.release_);
      t_ = std::move(o.t_);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { finish(); }

  bool joinable() const { return t_.joinable(); }
  // The usual end: waits for the thread, without the release.
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  void finish() {
    if (!t_.joinable()) return;
    if (release_) release_();
    t_.join();
  }

  std::function<void()> release_;
  std::thread t_;
};

}  // namespace zelc::testutil

// Test helpers for code that drives an engine (header only; tests use it).
//
//   testing::Recorder rec(*e);                    // records every event
//   ASSERT_TRUE(rec.WaitFor("2", process::COMPLETE));
//   testing::Stop(e);                             // Suspend, then Shutdown
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "server/workflow/engine/engine.h"

namespace zelc::workflow::engine::testing {

// Fail-safe for waits that should end by an event; never a pacing delay.
inline constexpr auto kEventTimeout = std::chrono::seconds(120);

class Recorder {
 public:
  explicit Recorder(Engine& e, std::string name = "recorder") : ls_(e.Listeners()), name_(std::move(name)) {
    auto d = data_;
    ls_.Add(name_, [d](const Context& ctx) {
      ExecuteContext ec = ExecCtx(ctx);
      {
        std::lock_guard l(d->mu);
        d->seen.push_back({ec.Event.Object ? ec.Event.Object->ID : "", ec.Event.State});
      }
      d->cv.notify_all();
    });
  }
  ~Recorder() { ls_.Remove(name_); }

  // Waits until the object was reported count times in exactly this state.
  bool WaitFor(const std::string& id, process::StateCode code, process::StateFlag flags = 0,
               int count = 1) {
    std::unique_lock l(data_->mu);
    return data_->cv.wait_for(l, kEventTimeout, [&] {
      int n = 0;
      for (const auto& [oid, s] : data_->seen) {
        if (oid == id && s == process::State{code, flags}) ++n;
      }
      return n >= count;
    });
  }
  std::vector<std::pair<std::string, process::State>> Seen() const {
    std::lock_guard l(data_->mu);
    return data_->seen;
  }

 private:
  struct Data {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, process::State>> seen;
  };
  std::shared_ptr<Data> data_ = std::make_shared<Data>();
  Listeners& ls_;
  std::string name_;
};

// Holds an activity body until the test opens it; tells when the body got
// there and when its context was cancelled.
class Gate {
 public:
  void Block(const Context& ctx) {
    // Made before the lock is taken: a context cancelled already runs the
    // callback here and now, and the callback takes the lock.
    std::stop_callback cb(ctx.StopToken(), [this] {
      std::lock_guard g(mu_);
      cancelled_ = true;
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    // A cancellation running now needs the lock to end, and the callback's
    // destructor waits for it to end.
    l.unlock();
  }
  bool WaitEntered() { return WaitUntil([&] { return entered_; }); }
  bool WaitCancelled() { return WaitUntil([&] { return cancelled_; }); }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  template <class P>
  bool WaitUntil(P p) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kEventTimeout, p);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, cancelled_ = false, open_ = false;
};

// A store in memory: counts writes, keeps the last one, fails on demand.
class MemStore : public state::db::Store {
 public:
  Status Close(const Context&, const state::Process&) override { return Ok(); }
  state::db::OpenResult Open(const Context&, const std::string& id) override {
    return {state::db::Fresh(id), std::nullopt};
  }
  Status Write(const Context&, const state::Process& st) override {
    std::lock_guard l(mu_);
    ++writes_;
    if (fail_ && fail_(st)) return Fail("disk full");
    last_ = st;
    return Ok();
  }
  void FailWhen(std::function<bool(const state::Process&)> f) {
    std::lock_guard l(mu_);
    fail_ = std::move(f);
  }
  int Writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  int writes_ = 0;
  std::function<bool(const state::Process&)> fail_;
  state::Process last_;
};

// Suspends the engine and ends its loop.
inline bool Stop(const std::shared_ptr<Engine>& e) {
  e->Suspend();
  return e->Shutdown();
}

// Stops the engine when the scope ends, on every way out of a test: no
// activity body runs on past what it refers to.
struct StopOnExit {
  std::shared_ptr<Engine> e;
  ~StopOnExit() { Stop(e); }
};

}  // namespace zelc::workflow::engine::testing

#include "server/component/coordination/wait.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "server/logger/logger.h"

namespace zelc::component::coordination {

namespace {

// Runs the callback and logs how long it took.
Result<bool> Call(const Context& ctx, const std::string& name, const char* label, const Callback& cb) {
  auto start = std::chrono::steady_clock::now();
  auto r = cb(ctx);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logger::WithCtxOpID(ctx).Infof("Wait '{}' {} callback took {}ms", name, label, ms.count());
  return r;
}

}  // namespace

Status Wait::Start(const Context& ctx, const Callback* cb) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Start '{}' wait", name_);
  if (cb != nullptr && *cb) {
    auto r = Call(ctx, name_, "START", *cb);
    if (!r) {
      log.Errorf("Failed to start '{}' wait: {}", name_, r.error().Text());
      return Fail(r.error());
    }
  }
  std::lock_guard l(mu_);
  state_ = State::kStarted;
  ready_ = false;
  ++generation_;
  cv_.notify_all();
  log.Infof("Wait '{}' started", name_);
  return Ok();
}

Status Wait::WaitAck(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Check '{}' wait", name_);
  std::lock_guard l(mu_);
  switch (state_) {
    case State::kNotStarted:
      log.Errorf("Wait '{}' not complete, reason: service restart", name_);
      return Fail(Error(ErrTimeout));
    case State::kStarted:
      if (!ready_) {
        log.Errorf("Wait '{}' not complete, reason: not ready", name_);
        return Fail(Error(ErrNack));
      }
      state_ = State::kAcknowledged;
      cv_.notify_all();
      log.Infof("Wait '{}' is ready to complete", name_);
      return Ok();
    default:
      log.Errorf("Wait '{}' not complete, reason: timeout", name_);
      return Fail(Error(ErrTimeout));
  }
}

Status Wait::Complete(const Context& ctx, const Callback* cb) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Wait '{}' ready to complete", name_);
  std::unique_lock l(mu_);
  if (state_ != State::kStarted) {
    if (state_ == State::kNotStarted) {
      log.Errorf("Wait '{}' failed, reason: service restart", name_);
    } else {
      log.Errorf("Wait '{}' failed, reason: timeout", name_);
    }
    return Fail(Error(ErrTimeout));
  }
  const std::uint64_t gen = generation_;
  ready_ = true;
  cv_.notify_all();
  const auto deadline = clock_->Now() + std::chrono::duration_cast<util::clock::TimePoint::duration>(timeout_);

  // The callback runs on a task of its own so that a slow peer cannot hold
  // the wait past its time-out; its context ends with the wait.
  std::atomic<bool> peerSaw{false};
  auto [cbCtx, cancel] = clock_->WithDeadline(ctx, deadline);
  std::jthread asker;
  if (cb != nullptr && *cb) {
    asker = std::jthread([&, cbCtx = cbCtx, callback = *cb] {
      auto alog = logger::WithCtxOpID(cbCtx);
      alog.Infof("Send ACK for '{}' wait", name_);
      int attempts = 0, failed = 0;
      while (!cbCtx.Done()) {
        auto r = Call(cbCtx, name_, "ACK", callback);
        ++attempts;
        if (r && *r) {
          alog.Infof("Wait '{}' ACK after {} (err:{}) retries", name_, attempts, failed);
          std::lock_guard g(mu_);
          peerSaw = true;
          cv_.notify_all();
          return;
        }
        if (!r) ++failed;
        // Each attempt reaches the peer; asking again at once would flood
        // it for the whole time-out.
        clock_->Sleep(cbCtx, ackRetryPause_);
      }
      alog.Warnf("Wait '{}' ACK failed after {} (err:{}) retries", name_, attempts, failed);
    });
  }
  cbCtx.Wait(cv_, l, [&] { return state_ != State::kStarted || generation_ != gen || peerSaw.load(); });
  bool ok = generation_ == gen && (state_ == State::kAcknowledged || (state_ == State::kStarted && peerSaw));
  if (ok) {
    state_ = State::kAcknowledged;
  } else if (generation_ == gen && state_ == State::kStarted) {
    state_ = State::kTimedOut;
  }
  l.unlock();
  cancel();
  if (asker.joinable()) asker.join();
  if (ok) {
    log.Infof("Wait '{}' completed", name_);
    return Ok();
  }
  if (auto e = ctx.Err(); e && clock_->Now() < deadline) return Fail(*e);
  log.Errorf("Wait '{}' failed, reason: timeout", name_);
  return Fail(Error(ErrTimeout));
}

std::shared_ptr<Wait> NewWait(std::string name, std::chrono::nanoseconds timeout, util::clock::ClockPtr clock) {
  return std::make_shared<Wait>(std::move(name), timeout, std::move(clock));
}

}  // namespace zelc::component::coordination

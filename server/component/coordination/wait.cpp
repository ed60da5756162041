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
  logger::WithCtxOpID(ctx).Debugf("Wait {} callback {} took {} ms", name, label, ms.count());
  return r;
}

}  // namespace

Status Wait::Start(const Context& ctx, const Callback* cb) {
  if (cb != nullptr && *cb) {
    auto r = Call(ctx, name_, "START", *cb);
    if (!r) return Fail(r.error());
  }
  std::lock_guard l(mu_);
  state_ = State::kStarted;
  ready_ = false;
  ++generation_;
  cv_.notify_all();
  return Ok();
}

Status Wait::WaitAck(const Context& ctx) {
  std::lock_guard l(mu_);
  switch (state_) {
    case State::kNotStarted:
      logger::WithCtxOpID(ctx).Warnf("Wait {} was never started (service restart)", name_);
      return Fail(Error(ErrTimeout));
    case State::kStarted:
      if (!ready_) return Fail(Error(ErrNack));
      state_ = State::kAcknowledged;
      cv_.notify_all();
      return Ok();
    default:
      return Fail(Error(ErrTimeout));
  }
}

Status Wait::Complete(const Context& ctx, const Callback* cb) {
  std::unique_lock l(mu_);
  if (state_ != State::kStarted) return Fail(Error(ErrTimeout));
  const std::uint64_t gen = generation_;
  ready_ = true;
  cv_.notify_all();
  const auto deadline = Clock::now() + timeout_;

  // The callback runs on a task of its own so that a slow peer cannot hold
  // the wait past its time-out; its context ends with the wait.
  std::atomic<bool> peerSaw{false};
  auto [cbCtx, cancel] = WithDeadline(ctx, deadline);
  std::jthread asker;
  if (cb != nullptr && *cb) {
    asker = std::jthread([&, cbCtx = cbCtx, callback = *cb] {
      while (!cbCtx.Done()) {
        auto r = Call(cbCtx, name_, "ACK", callback);
        if (r && *r) {
          std::lock_guard g(mu_);
          peerSaw = true;
          cv_.notify_all();
          return;
        }
      }
    });
  }
  ctx.WaitUntil(cv_, l, deadline, [&] { return state_ != State::kStarted || generation_ != gen || peerSaw.load(); });
  bool ok = generation_ == gen && (state_ == State::kAcknowledged || (state_ == State::kStarted && peerSaw));
  if (ok) {
    state_ = State::kAcknowledged;
  } else if (generation_ == gen && state_ == State::kStarted) {
    state_ = State::kTimedOut;
  }
  l.unlock();
  cancel();
  if (asker.joinable()) asker.join();
  if (ok) return Ok();
  if (auto e = ctx.Err(); e && Clock::now() < deadline) return Fail(*e);
  return Fail(Error(ErrTimeout));
}

std::shared_ptr<Wait> NewWait(std::string name, std::chrono::nanoseconds timeout) {
  return std::make_shared<Wait>(std::move(name), timeout);
}

}  // namespace zelc::component::coordination

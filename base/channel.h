// Channel<T>: a bounded queue between tasks.
//
// Send blocks while the channel is full, Receive while it is empty; both
// give up when the context ends. A closed channel refuses sends and drains
// what it holds, then Receive reports ErrClosed. Select waits for the first
// of a few channels to have a value.
//
//   zelc::Channel<int> q(1);
//   if (!q.TrySend(1)) { /* full: dropped */ }
//   auto v = q.Receive(ctx);           // Result<int>
//   size_t which = zelc::Select(ctx, zelc::OnReceive(a, fa), zelc::OnReceive(b, fb));
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc {

namespace detail {
// A waiter that Select registers with several channels at once.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable_any cv;
  bool signalled = false;
  void Notify() {
    {
      std::lock_guard l(mu);
      signalled = true;
    }
    cv.notify_all();
  }
};
}  // namespace detail

template <class T>
class Channel {
 public:
  // REQUIRES: capacity >= 1.
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

  // Blocks until there is room, the channel is closed (ErrClosed) or the
  // context ends (its error).
  Status Send(const Context& ctx, T value) {
    std::unique_lock l(mu_);
    ctx.Wait(cv_, l, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return Fail(Error(ErrClosed));
    if (items_.size() >= capacity_) return Fail(*ctx.Err());
    items_.push_back(std::move(value));
    NotifyLocked(l);
    return Ok();
  }

  // Adds the value if there is room; false when full or closed.
  bool TrySend(T value) {
    std::unique_lock l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    NotifyLocked(l);
    return true;
  }

  // Blocks until a value is there. ErrClosed once closed and drained; the
  // context's error when it ends first.
  Result<T> Receive(const Context& ctx) {
    std::unique_lock l(mu_);
    ctx.Wait(cv_, l, [&] { return closed_ || !items_.empty(); });
    if (!items_.empty()) return PopLocked(l);
    if (closed_) return Fail(Error(ErrClosed));
    return Fail(*ctx.Err());
  }

  // A value if one is there. closed is set when the channel is closed and
  // empty.
  std::optional<T> TryReceive(bool* closed = nullptr) {
    std::unique_lock l(mu_);
    if (closed) *closed = closed_ && items_.empty();
    if (items_.empty()) return std::nullopt;
    return PopLocked(l);
  }

  // Idempotent.
  void Close() {
    std::unique_lock l(mu_);
    closed_ = true;
    NotifyLocked(l);
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  // Select support.
  void Attach(const std::shared_ptr<detail::SelectWaiter>& w) {
    std::lock_guard l(mu_);
    waiters_.push_back(w);
  }
  void Detach(const std::shared_ptr<detail::SelectWaiter>& w) {
    std::lock_guard l(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 private:
  T PopLocked(std::unique_lock<std::mutex>& l) {
    T v = std::move(items_.front());
    items_.pop_front();
    NotifyLocked(l);
    return v;
  }
  void NotifyLocked(std::unique_lock<std::mutex>& l) {
    auto ws = waiters_;
    l.unlock();
    cv_.notify_all();
    for (auto& w : ws) w->Notify();
    l.lock();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<std::shared_ptr<detail::SelectWaiter>> waiters_;
};

// One case of Select: receives from a channel and hands the value to fn.
// A closed, drained channel makes the case ready with std::nullopt.
struct SelectCase {
  std::function<bool()> try_once;  // true when the case fired
  std::function<void(const std::shared_ptr<detail::SelectWaiter>&)> attach;
  std::function<void(const std::shared_ptr<detail::SelectWaiter>&)> detach;
};

template <class T, class F>
SelectCase OnReceive(Channel<T>& ch, F fn) {
  return SelectCase{
      [&ch, fn]() mutable {
        bool closed = false;
        auto v = ch.TryReceive(&closed);
        if (v) {
          fn(std::optional<T>(std::move(*v)));
          return true;
        }
        if (closed) {
          fn(std::optional<T>());
          return true;
        }
        return false;
      },
      [&ch](const std::shared_ptr<detail::SelectWaiter>& w) { ch.Attach(w); },
      [&ch](const std::shared_ptr<detail::SelectWaiter>& w) { ch.Detach(w); }};
}

// Waits until one case fires and returns its index (cases are tried in
// order); the context's error when it ends first.
template <class... Cases>
Result<size_t> Select(const Context& ctx, Cases... cases) {
  std::vector<SelectCase> cs{std::move(cases)...};
  auto w = std::make_shared<detail::SelectWaiter>();
  for (auto& c : cs) c.attach(w);
  Result<size_t> out = Fail(Error(ErrCanceled));
  for (;;) {
    bool fired = false;
    for (size_t i = 0; i < cs.size(); ++i) {
      if (cs[i].try_once()) {
        out = i;
        fired = true;
        break;
      }
    }
    if (fired) break;
    std::unique_lock l(w->mu);
    ctx.Wait(w->cv, l, [&] { return w->signalled; });
    if (!w->signalled) {
      out = Fail(*ctx.Err());
      break;
    }
    w->signalled = false;
  }
  for (auto& c : cs) c.detach(w);
  return out;
}

}  // namespace zelc

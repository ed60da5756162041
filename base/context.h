// Context: the immutable request context handed to every blocking operation.
//
// It carries cancellation (a chain of stop sources: cancelling a context
// cancels its children), an optional deadline (the earliest of its chain),
// and typed values looked up by key. Copies are cheap handles.
//
//   auto [ctx, cancel] = zelc::WithTimeout(parent, std::chrono::seconds(5));
//   ctx = zelc::WithValue(ctx, kOpIDKey, std::string("0000abcd"));
//   if (const std::string* id = ctx.Value(kOpIDKey)) ...
//   cancel();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace zelc {

using Clock = std::chrono::steady_clock;

// A key of a context value; identity is the key object's address, so keys
// of two packages never collide. Declare one as a static object.
template <class T>
struct ContextKey {
  const char* name;
};

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The empty root: never cancelled, no deadline, no values.
  static Context Background();
  // Same as Background().
  Context() : Context(Background()) {}

  // Cancelled, or past its deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(), else nullopt.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Requested when the context (or an ancestor) is cancelled. Deadlines are
  // not reflected here: waits combine it with Deadline() (see WaitFor).
  std::stop_token StopToken() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const void* p = FindValue(&key);
    return static_cast<const T*>(p);
  }

  // Waits on cv until pred() holds, the context is cancelled, or its
  // deadline passes. Returns pred()'s final value.
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    auto dl = Deadline();
    if (dl) return cv.wait_until(lock, StopToken(), *dl, pred);
    return cv.wait(lock, StopToken(), pred);
  }
  // Same, but also gives up at until.
  template <class Lock, class Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, Clock::time_point until,
                 Pred pred) const {
    auto dl = Deadline();
    if (dl && *dl < until) until = *dl;
    return cv.wait_until(lock, StopToken(), until, pred);
  }

  // Sleeps for d, waking early when the context ends. Returns the context's
  // error if it ended.
  std::optional<Error> Sleep(Clock::duration d) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<const Node> node_;

  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValueErased(const Context&, const void*, std::shared_ptr<const void>);
  friend Context WithoutCancel(const Context&);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

// The parent's values without its cancellation or deadline: for work that
// must outlive the request that started it (a task keeps running after its
// caller has its answer). The result is never Done() unless cancelled by a
// context derived from it.
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace zelc

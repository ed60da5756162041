// The named two-sided rendezvous of the switchover: both appliances start
// it before they change anything, each side completes it afterwards, and
// the side that completes waits (bounded) until the other side acknowledges
// through WaitAck, or until its own callback reports that the peer did.
// The state is in memory only: after a restart the wait reads as never
// started.
//
//   auto w = coordination::NewWait("NetConfig Swap", std::chrono::seconds(180));
//   w->Start(ctx, nullptr);
//   ... w->Complete(ctx, &askPeer);   // on one side
//   ... w->WaitAck(ctx);              // reached from the other side
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/util/clock/clock.h"

namespace zelc::component::coordination {

inline constexpr ErrorKind ErrTimeout{"timeout"};
inline constexpr ErrorKind ErrNack{"nack"};

// True when the peer has acknowledged; an error counts as not yet.
using Callback = std::function<Result<bool>(const Context&)>;

class Wait {
 public:
  Wait(std::string name, std::chrono::nanoseconds timeout, util::clock::ClockPtr clock = util::clock::Real())
      : name_(std::move(name)), timeout_(timeout), clock_(std::move(clock)) {}

  // Runs the callback when given and fails with its error without
  // starting; else starts afresh (an earlier Complete still waiting gives
  // up with "timeout").
  Status Start(const Context& ctx, const Callback* cb);
  // Acknowledges a started wait whose side is ready: "nack" before this
  // side's Complete, "timeout" when never started, already acknowledged or
  // timed out.
  Status WaitAck(const Context& ctx);
  // Marks this side ready and waits at most the time-out for WaitAck or a
  // true answer of the callback, which is asked again a pause after each
  // other answer. "timeout" otherwise, and at once when never started.
  Status Complete(const Context& ctx, const Callback* cb);

  const std::string& Name() const { return name_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  enum class State { kNotStarted, kStarted, kAcknowledged, kTimedOut };

  const std::string name_;
  const std::chrono::nanoseconds timeout_;
  // The time-out and the pause between callback answers run on it.
  const util::clock::ClockPtr clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Between two answers of the acknowledgement callback.
  static constexpr std::chrono::seconds ackRetryPause_{1};
  State state_ = State::kNotStarted;
  bool ready_ = false;
  std::uint64_t generation_ = 0;
};

std::shared_ptr<Wait> NewWait(std::string name, std::chrono::nanoseconds timeout,
                              util::clock::ClockPtr clock = util::clock::Real());

}  // namespace zelc::component::coordination

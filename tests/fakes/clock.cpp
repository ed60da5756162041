#include "tests/fakes/clock.h"

#include <vector>

namespace zelc::fakes {

FakeClock::FakeClock() : now_(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + std::chrono::hours(12)) {}

util::clock::TimePoint FakeClock::Now() const {
  std::lock_guard l(mu_);
  return now_;
}

std::pair<Context, CancelFunc> FakeClock::WithDeadline(const Context& ctx, util::clock::TimePoint at) {
  auto [child, cancel] = WithCancel(ctx);
  std::unique_lock l(mu_);
  const std::uint64_t id = ++next_;
  if (at <= now_) {
    l.unlock();
    cancel();
    return {child, cancel};
  }
  timers_.push_back({id, at, cancel});
  cv_.notify_all();
  l.unlock();
  // Cancelling takes the timer off the pending list.
  CancelFunc release = [this, id, cancel] {
    {
      std::lock_guard g(mu_);
      timers_.remove_if([id](const Timer& t) { return t.id == id; });
      cv_.notify_all();
    }
    cancel();
  };
  return {child, release};
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::vector<CancelFunc> due;
  {
    std::lock_guard l(mu_);
    now_ += std::chrono::duration_cast<util::clock::TimePoint::duration>(d);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->at <= now_) {
        due.push_back(it->cancel);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.notify_all();
  }
  for (auto& c : due) c();
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::seconds bound) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return timers_.size() >= n; });
}

std::size_t FakeClock::Pending() const {
  std::lock_guard l(mu_);
  return timers_.size();
}

std::uint64_t FakeClock::Made() const {
  std::lock_guard l(mu_);
  return next_;
}

}  // namespace zelc::fakes

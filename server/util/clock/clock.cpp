#include "server/util/clock/clock.h"

namespace zelc::util::clock {

namespace {

class realClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  std::pair<Context, CancelFunc> WithDeadline(const Context& ctx, TimePoint at) override {
    // The context's deadlines are on the steady clock.
    const auto left = at - std::chrono::system_clock::now();
    return zelc::WithDeadline(ctx, zelc::Clock::now() + std::chrono::duration_cast<zelc::Clock::duration>(left));
  }
};

}  // namespace

std::optional<Error> Clock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  auto [until, cancel] = WithDeadline(ctx, Now() + d);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  until.Wait(cv, l, [] { return false; });
  cancel();
  return ctx.Err();
}

ClockPtr Real() {
  static const ClockPtr c = std::make_shared<realClock>();
  return c;
}

}  // namespace zelc::util::clock

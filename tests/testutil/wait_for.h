// A test's bounded wait for a condition: polls until it holds or the limit
// passes (a safety net; tests wait for events, never for a fixed time).
// Header only: every test may use it, whatever its layer.
#pragma once

#include <chrono>
#include <thread>

namespace zelc::testutil {

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + limit; !cond();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zelc::testutil

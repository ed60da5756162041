// Failure simulation for test environments: the upgrade activities named in
// the simulation file fail with a standard error instead of running.
//
//   if (auto s = testability::SimulateFailureAt(ctx, "stage"); !s) return s;
//
// In production the file does not exist and nothing is simulated.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::testability {

// Activity names separated by white space, in any case.
inline constexpr std::string_view kSimulateFailureFile = "/storage/lifecycle/zelc/current/simulate-failure-at";
inline constexpr std::string_view kSimulatedFailureMessageID = "korvane.deployment.zor.testability.error";

// A standard Error with the one message kSimulatedFailureMessageID (argument:
// the activity) when a word of the file, lowered, equals the activity name;
// Ok when none does or the file cannot be read.
Status SimulateFailureAt(const Context& ctx, std::string_view activity);

}  // namespace zelc::testability

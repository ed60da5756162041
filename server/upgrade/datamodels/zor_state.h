// The fourteen states of the reduced-downtime upgrade, in one table built
// once per process.
//
//   const ZORState& s = datamodels::StateByName("Stage");   // Order 4
//   auto prep = datamodels::StatesForPhase(2);               // "OvaDownload" ... "ScheduleWait"
//   auto todo = datamodels::RequiredStates(&current, datamodels::States().at("Prepare"));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelc::upgrade::datamodels {

// The class under which a state's running time is added up.
using DurationContributionType = std::int64_t;
inline constexpr DurationContributionType InitializationDuration = 0;
inline constexpr DurationContributionType StageDuration = 1;
inline constexpr DurationContributionType PrepareDuration = 2;
inline constexpr DurationContributionType SourceSwitchoverDuration = 3;
inline constexpr DurationContributionType TargetSwitchoverDuration = 4;
inline constexpr DurationContributionType CancelDuration = 5;
inline constexpr DurationContributionType NoneDuration = 6;
// "InitializationDuration" ... "NoneDuration"; "" outside 0 to 6.
std::string_view DurationContributionName(DurationContributionType t);

// 0 initialize, 1 precheck, 2 preparation, 3 switchover, 4 post-upgrade,
// 5 cancel.
using PhaseType = std::int64_t;

struct ZORState {
  std::string Name;
  std::int64_t Order = 0;
  std::string RunningStatus;
  std::string CompleteStatus;
  bool RequiresPreviousFinished = false;
  PhaseType Phase = 0;
  bool DowntimeOperation = false;
  DurationContributionType DurationContribution = 0;

  const std::string& String() const { return Name; }
  friend bool operator==(const ZORState&, const ZORState&) = default;
};

// The table, by name.
const std::map<std::string, ZORState, std::less<>>& States();
// The number of states (14).
std::int64_t StateCount();
// The state of that name, or nullptr.
const ZORState* FindState(std::string_view name);
// REQUIRES: name is in the table.
const ZORState& StateByName(std::string_view name);
// The order of the named state; 0 for a name that is not a state.
std::int64_t OrderOf(std::string_view name);

// The states of the phase sorted by order; empty for an unknown phase.
std::vector<ZORState> StatesForPhase(PhaseType phase);
// The states after from (none: from the start) up to and including to.
std::vector<ZORState> RequiredStates(const ZORState* from, const ZORState& to);

}  // namespace zelc::upgrade::datamodels

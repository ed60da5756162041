/*
 * Holds the fixed table of upgrade states and answers lookups by name, phase and range. The other
 * functions read it through States, which builds it on first use and never changes it afterwards.
 * The map iterates by name, so the functions that return several states sort them by Order before
 * handing them out.
 */
#include "server/upgrade/datamodels/zor_state.h"

#include <algorithm>
#include <cstdlib>

namespace zelc::upgrade::datamodels {

std::string_view DurationContributionName(DurationContributionType t) {
  // Indexed by the constants in the header, so the two lists must keep the same order.
  static constexpr std::string_view names[] = {"InitializationDuration",   "StageDuration",
                                               "PrepareDuration",          "SourceSwitchoverDuration",
                                               "TargetSwitchoverDuration", "CancelDuration",
                                               "NoneDuration"};
  // The type is a plain integer, so any value can arrive; without this test the array would be
  // read out of bounds.
  if (t < 0 || t > 6) return {};
  return names[t];
}

const std::map<std::string, ZORState, std::less<>>& States() {
  // Built once, even with several threads calling, and never freed, so references and pointers
  // into it stay valid until the process ends.
  static const auto* table = [] {
    auto* m = new std::map<std::string, ZORState, std::less<>>();
    auto add = [m](std::string name, std::int64_t order, std::string running, std::string complete, bool prev,
                   PhaseType phase, bool downtime, DurationContributionType dur) {
      ZORState s;
      // Copied, not moved, because name is still needed as the map key below.
      s.Name = name;
      s.Order = order;
      s.RunningStatus = std::move(running);
      s.CompleteStatus = std::move(complete);
      s.RequiresPreviousFinished = prev;
      s.Phase = phase;
      s.DowntimeOperation = downtime;
      s.DurationContribution = dur;
      m->emplace(std::move(name), std::move(s));
    };
    add("Initialize", 1, "INITIALIZING", "INITIALIZED", false, 0, false, InitializationDuration);
    // A state inside a group reports the same text running and complete; only the group's closing
    // state changes it, as "Stage" does with "STAGED".
    add("Precheck", 2, "STAGING", "STAGING", true, 1, false, StageDuration);
    add("OvaDownload", 3, "STAGING", "STAGING", true, 2, false, StageDuration);
    add("Stage", 4, "STAGING", "STAGED", true, 2, false, StageDuration);
    add("Expand", 5, "PREPARING", "PREPARING", true, 2, false, PrepareDuration);
    add("FileReplicate", 6, "PREPARING", "PREPARING", true, 2, false, NoneDuration);
    add("Prepare", 7, "PREPARING", "PREPARED", false, 2, false, PrepareDuration);
    add("ScheduleWait", 8, "PREPARING", "PREPARED", false, 2, false, NoneDuration);
    add("Switchover", 9, "SWITCHOVER", "SWITCHOVER", true, 3, true, SourceSwitchoverDuration);
    add("WaitForSourceShutdown", 10, "SWITCHOVER", "SWITCHOVER", true, 3, true, TargetSwitchoverDuration);
    add("TargetSwitchover", 11, "SWITCHOVER", "SWITCHOVER", true, 3, true, TargetSwitchoverDuration);
    add("Contract", 12, "SWITCHOVER", "SWITCHOVER", true, 3, false, TargetSwitchoverDuration);
    add("PostUpgrade", 13, "SWITCHOVER", "UPGRADED", true, 4, false, TargetSwitchoverDuration);
    // Needs the highest order, since SetCombinedStatus looks for it in the last record.
    add("Cancel", 14, "CANCELING", "CANCELED", false, 5, false, CancelDuration);
    return m;
  }();
  return *table;
}

std::int64_t StateCount() { return static_cast<std::int64_t>(States().size()); }

const ZORState* FindState(std::string_view name) {
  const auto& t = States();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

const ZORState& StateByName(std::string_view name) {
  const ZORState* s = FindState(name);
  // An unknown name ends the process, so names from outside the code belong in FindState.
  if (!s) std::abort();
  return *s;
}

std::int64_t OrderOf(std::string_view name) {
  const ZORState* s = FindState(name);
  return s ? s->Order : 0;
}

namespace {
std::vector<ZORState> Sorted(std::vector<ZORState> v) {
  std::sort(v.begin(), v.end(), [](const ZORState& a, const ZORState& b) { return a.Order < b.Order; });
  return v;
}
}  // namespace

std::vector<ZORState> StatesForPhase(PhaseType phase) {
  std::vector<ZORState> out;
  for (const auto& [_, s] : States()) {
    if (s.Phase == phase) out.push_back(s);
  }
  return Sorted(std::move(out));
}

std::vector<ZORState> RequiredStates(const ZORState* from, const ZORState& to) {
  std::int64_t start = from ? from->Order : 0;
  std::vector<ZORState> out;
  for (const auto& [_, s] : States()) {
    // From "Stage" (4) to "Prepare" (7) this picks 5, 6 and 7. The result is empty when from is at
    // or past to.
    if (s.Order > start && s.Order <= to.Order) out.push_back(s);
  }
  return Sorted(std::move(out));
}

}  // namespace zelc::upgrade::datamodels

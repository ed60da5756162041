/*
 * Implements the execution state: recording events, deriving a pool's code, copying, and merging a
 * newer state into this one. The event counter of a pool ties these together: AddEvent raises it,
 * and Merge compares it to decide which side is ahead. The functions take no locks, so a caller
 * that shares a state between threads has to order the access itself.
 */
#include "server/workflow/state/state.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace zelc::workflow::state {

std::string Event::Dump(std::string_view outcome) const {
  std::string out = fmt::format("id: {:04d}/{:04d}, time: {}, state: {}", ID, ParentID,
                                env::FormatMillis(Timestamp), State.String());
  if (!outcome.empty()) out += fmt::format(", outcome: [{}]", outcome);
  return out;
}

std::string String(ExecCode code) {
  switch (code) {
    case ExecCode::IDLE:
      return "IDLE";
    case ExecCode::WAIT:
      return "WAIT";
    case ExecCode::SUSPEND:
      return "SUSPEND";
    case ExecCode::RUN:
      return "RUN";
  }
  // Reached only for a value outside the enum.
  return "";
}

std::shared_ptr<Pool> Pool::New() {
  auto p = std::make_shared<Pool>();
  p->Wait = std::make_shared<StateMap>();
  p->Active = std::make_shared<StateMap>();
  p->Outcomes = std::make_shared<OutcomeMap>();
  p->Sync = std::make_shared<CountMap>();
  p->Retries = std::make_shared<CountMap>();
  p->Events = std::make_shared<EventMap>();
  return p;
}

// An entry counts once, by the first flag that matches: Wait, then Suspend, then Ignore. One
// waiting and one suspended entry give SUSPEND; ignored entries alone give IDLE.
ExecCode Pool::ExecCode() const {
  bool waiting = false, suspended = false, running = false;
  if (Active) {
    for (const auto& [id, s] : *Active) {
      if (s.Wait()) {
        waiting = true;
      } else if (s.Suspend()) {
        suspended = true;
      } else if (s.Ignore()) {
        continue;
      } else {
        running = true;
      }
    }
  }
  if (running) return ExecCode::RUN;
  if (suspended) return ExecCode::SUSPEND;
  if (waiting) return ExecCode::WAIT;
  return ExecCode::IDLE;
}

Event Pool::AddEvent(Event e) {
  // The counter starts at 0, so the first event gets number 1. The returned copy carries the
  // number and the time.
  e.ID = ++EventID;
  e.Timestamp = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
  if (!Events) Events = std::make_shared<EventMap>();
  (*Events)[e.Object != nullptr ? e.Object->ID : std::string()].push_back(e);
  return e;
}

void Pool::Merge(const Pool& other) {
  // With equal counters nothing is taken over, not even Wait or Active.
  if (EventID >= other.EventID) return;
  EventID = other.EventID;
  if (other.Events) {
    if (!Events) Events = std::make_shared<EventMap>();
    for (const auto& [id, theirs] : *other.Events) {
      std::vector<Event>& mine = (*Events)[id];
      // This relies on each list being in rising ID order. With 1, 2 here and 1, 2, 5 there, only
      // 5 is appended; an empty list uses -1, so it takes all of them.
      std::int64_t last = mine.empty() ? -1 : mine.back().ID;
      for (const Event& e : theirs) {
        if (e.ID > last) mine.push_back(e);
      }
    }
  }
  Wait = other.Wait;
  Active = other.Active;
  Outcomes = other.Outcomes;
  Sync = other.Sync;
}

std::shared_ptr<Pool> Pool::clone() const {
  // Starting from New gives the copy all six maps, even where the source has none.
  auto p = New();
  if (Wait) *p->Wait = *Wait;
  if (Active) *p->Active = *Active;
  if (Outcomes) *p->Outcomes = *Outcomes;
  if (Sync) *p->Sync = *Sync;
  if (Events) *p->Events = *Events;
  p->EventID = EventID;
  return p;
}

Process Process::Clone() const {
  Process c;
  c.ExecutionID = ExecutionID;
  c.PoolName = PoolName;
  c.Env = Env;
  c.Pools = std::make_shared<PoolMap>();
  if (Pools) {
    for (const auto& [name, pool] : *Pools) (*c.Pools)[name] = pool ? pool->clone() : nullptr;
  }
  return c;
}

void Process::Merge(const Process& other) {
  if (!other.Pools) return;
  if (!Pools) Pools = std::make_shared<PoolMap>();
  for (const auto& [name, theirs] : *other.Pools) {
    if (name == PoolName || theirs == nullptr) continue;
    // The lookup adds a null entry for an unknown name, and the next lines fill it.
    std::shared_ptr<Pool>& mine = (*Pools)[name];
    if (mine == nullptr) {
      mine = theirs;
    } else {
      mine->Merge(*theirs);
    }
  }
}

Status CheckExecutionID(std::string_view id) {
  if (id.empty()) return Fail("invalid execution ID: empty");
  // Exactly 200 bytes still pass. The test for ".." looks anywhere in the text, so "a..b" is
  // refused as well, while a single dot inside a name is fine.
  if (id.size() > 200) return Fail("invalid execution ID: longer than 200 bytes");
  if (id == "." || id.find("..") != std::string_view::npos ||
      id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("invalid execution ID: {}", id));
  }
  return Ok();
}

}  // namespace zelc::workflow::state

// The execution state of one workflow run: the current pool, the
// environment and, per pool, the event history, the objects in flight, the
// waits, join counters, retry counters and outcomes. The engine changes it
// on its loop only; everyone else reads a Clone. The same JSON form is the
// workflow state file and the state carried in events to the peer.
//
//   state::Process p{.ExecutionID = "u-1", .PoolName = "source",
//                    .Env = env::NewEnv(), .Pools = std::make_shared<state::PoolMap>()};
//   auto pool = state::Pool::New();
//   (*p.Pools)["source"] = pool;
//   state::Event e = pool->AddEvent({.State = {process::READY}, .Object = obj});
//   std::string text = state::FileText(p);          // see codec.h
//
// Copying a Process shares its environment and pool map; copying a Pool
// record shares its maps. Clone gives independent pools.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/workflow/env/env.h"
#include "server/workflow/env/timefmt.h"
#include "server/workflow/process/process.h"

namespace zelc::workflow::state {

using Time = env::Time;

// One state change of one object.
struct Event {
  std::int64_t ID = 0;
  std::int64_t ParentID = 0;
  Time Timestamp{};
  process::State State;
  process::ObjectPtr Object;  // not stored: an event read back has none

  // "id: 0007/0012, time: 2026-12-15T03:04:05.120Z, state: RUN" and, with an
  // outcome, ", outcome: [text]".
  std::string Dump(std::string_view outcome) const;
  std::string String() const { return Dump(""); }
};

using StateMap = std::map<std::string, process::State>;
using OutcomeMap = std::map<std::int64_t, std::string>;
using CountMap = std::map<std::string, std::int64_t>;
using EventMap = std::map<std::string, std::vector<Event>>;

// The execution code of a pool.
enum class ExecCode : int { IDLE = 1, WAIT = 2, SUSPEND = 3, RUN = 4 };
std::string String(ExecCode code);

// The state of one pool. A map that is absent (none) reads as empty.
struct Pool {
  std::shared_ptr<StateMap> Wait;
  std::shared_ptr<StateMap> Active;
  std::shared_ptr<OutcomeMap> Outcomes;
  std::shared_ptr<CountMap> Sync;
  std::shared_ptr<CountMap> Retries;
  std::shared_ptr<EventMap> Events;
  std::int64_t EventID = 0;

  // Six empty maps and no events.
  static std::shared_ptr<Pool> New();

  // From the flags of the Active entries: RUN when one runs freely, else
  // SUSPEND when one is suspended, else WAIT when one waits, else IDLE.
  state::ExecCode ExecCode() const;
  // Records the event: the pool's next number, the current UTC time, filed
  // under its object's ID. REQUIRES: e.Object is set.
  Event AddEvent(Event e);
  // Moves this pool forward to other when other has newer events: appends
  // the events it lacks and shares other's Wait, Active, Outcomes and Sync.
  // Retries stay.
  void Merge(const Pool& other);
  // Independent maps; the copy's Retries are empty.
  std::shared_ptr<Pool> clone() const;
};

using PoolMap = std::map<std::string, std::shared_ptr<Pool>>;

// One execution.
struct Process {
  std::string ExecutionID;
  std::string ExternalID;
  std::string PoolName;
  std::shared_ptr<env::Env> Env;
  std::shared_ptr<PoolMap> Pools;

  // Same identifiers and environment (shared), empty ExternalID, cloned
  // pools.
  Process Clone() const;
  // Takes over the pools of other except this side's current pool: pools
  // known here are merged, the others are taken as they are (shared). The
  // environment is not touched.
  void Merge(const Process& other);
};

// Execution identifiers name directories (state files, reports), and some
// come from the peer: refuse an empty one and what could leave the parent
// directory ("/", "..", ".", NUL) or is longer than 200 bytes.
Status CheckExecutionID(std::string_view id);

// One node of the performance report.
struct Span {
  std::string Name;
  std::optional<Time> Start;
  std::optional<Time> End;
  std::int64_t Duration = 0;  // milliseconds; 0 while either end is absent
  std::optional<std::vector<Span>> Children;
};

}  // namespace zelc::workflow::state

// The JSON form of an execution state: the workflow state file
// ("workflow_state.json") and the state carried in peer events.
//
//   std::string text = state::FileText(p);           // compact, then "\n"
//   state::Process q = fresh;                         // keys missing in text keep these
//   if (auto s = state::Unmarshal(text, &q); !s) ...  // q unchanged on failure
//
// Keys come in a fixed order, map keys in byte order (event numbers of
// "outcomes" too, as texts), "<", ">" and "&" unescaped, absent maps and
// references as null; environment values are written as stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/workflow/state/state.h"

namespace zelc::workflow::state {

// Compact JSON, no line feed.
std::string JSON(const Process& p);
// JSON and one line feed: the content of the state file.
std::string FileText(const Process& p);
// Reads the JSON form into *into: keys that the text lacks keep the values
// *into had; unknown keys are ignored. On failure *into is unchanged.
Status Unmarshal(std::string_view text, Process* into);

std::string JSON(const Pool& p);
// The text of one map of a pool as the state file has it (null when absent).
enum class PoolPart { Wait, Active, Outcomes, Sync, Retries };
inline constexpr PoolPart kPoolParts[] = {PoolPart::Wait, PoolPart::Active, PoolPart::Outcomes, PoolPart::Sync,
                                          PoolPart::Retries};
std::string JSON(const Pool& p, PoolPart part);
std::string JSON(const Event& e);
// A span list of the performance report, null when absent.
std::string JSON(const std::optional<std::vector<Span>>& spans);

// A record of the state store's journal: what changed in a state since the
// one before it. The store works out the changes; these two functions only
// write and read them.
struct JournalDelta {
  // The identifiers and the current pool always come along.
  const Process* Of = nullptr;
  // The whole environment (null without one) instead of the changed values.
  bool EnvWhole = false;
  std::vector<std::pair<std::string, env::Env::Value>> EnvSet;
  std::vector<std::string> EnvRemoved;
  struct PoolChange {
    std::string Name;
    // The whole pool (null when the entry is null) instead of its changes.
    bool Whole = false;
    const Pool* P = nullptr;
    // The maps whose text changed: the part and that text.
    std::vector<std::pair<PoolPart, std::string>> Maps;
    // Events appended, by object ID, in order.
    std::vector<std::pair<std::string, std::vector<const Event*>>> Added;
  };
  std::vector<PoolChange> Pools;
  std::vector<std::string> Dropped;
};
std::string JournalRecord(const JournalDelta& d);
// Applies one record to *into; on failure (a damaged record, or one that
// does not fit the state) *into is unchanged.
Status ApplyJournalRecord(std::string_view record, Process* into);

// The readers above take a text in one pass and read it again through
// parsed trees only when that pass gives up (on a damaged or unusual text),
// so that every text gives the result and the error text it always gave.
// The two apart, for tests that hold them together:
namespace tree {
Status Unmarshal(std::string_view text, Process* into);
Status ApplyJournalRecord(std::string_view record, Process* into);
}  // namespace tree
namespace onepass {
// False when the pass gives up; *into is then unchanged.
bool Unmarshal(std::string_view text, Process* into);
// The same from the reader's next value, for records that carry a state.
bool Read(env::rawjson::Reader& r, Process* into);
// False when the pass gives up (*into unchanged), else true with the
// outcome of applying what it read in *applied.
bool ApplyJournalRecord(std::string_view record, Process* into, Status* applied);
}  // namespace onepass

}  // namespace zelc::workflow::state

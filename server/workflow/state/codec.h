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
std::string JSON(const Event& e);
// A span list of the performance report, null when absent.
std::string JSON(const std::optional<std::vector<Span>>& spans);

}  // namespace zelc::workflow::state

// Operation IDs: one per API call, task or upgrade step, logged as "opID"
// and sent to the managed server.
//
//   auto ctx = ContextWithSubOpID(parent, "");   // "0000abcd-01f2" or "6751c3a9"
//   std::string id = OpID(ctx);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace zelc::pkg::opid {

// Parent empty: eight hex digits of the next counter value; else the parent,
// "-" and four hex digits of its low 16 bits.
std::string GenerateOpID(std::string_view parent);
Context ContextWithSubOpID(const Context& ctx, std::string_view suffix);
Context ContextWithNewOpID(const Context& ctx, std::string id);
// The context's operation ID, or empty.
std::string OpID(const Context& ctx);
// The ID when the context has one at all (it may be empty).
std::optional<std::string> FindOpID(const Context& ctx);

// Test hook: sets the counter.
void SetCounterForTest(uint32_t value);

}  // namespace zelc::pkg::opid

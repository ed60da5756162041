// The request context of an API call, built from the call's execution
// context: a new operation ID derived from the caller's "opId", the logger
// tagged with it, and the caller's accept-language.
//
//   auto [ctx, log] = logger::MakeRequestContext(zelc::Context::Background(), ec);
#pragma once

#include <cstddef>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/logger/logger.h"

namespace zelc::logger {

// The bytes of a caller's "opId" that its request's operation ID keeps; a
// longer one is cut and ends in "...truncated" before the counter.
inline constexpr std::size_t kMaxCallerOpIDBytes = 128;

// Callers pass the process's background context, never the HTTP request's:
// a client that disconnects cancels nothing.
std::pair<Context, Logger> MakeRequestContext(const Context& parent, const quarn::core::ExecutionContext& ec);
// Also carries the call's task invocation context; fails without one.
Result<std::pair<Context, Logger>> MakeTaskRequestContext(const quarn::core::ExecutionContext& ec);

}  // namespace zelc::logger

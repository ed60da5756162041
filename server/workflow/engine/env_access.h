// Environment access from running activities: an activity body gets only
// its request context; these find the environment of the execution that
// runs it (the engine's current one, looked up at each call).
//
//   Execute body = [](const Context& ctx) -> process::ExecResult {
//     auto host = engine::LoadEnv<std::string>(ctx, "target:host.text");
//     if (!host) return {"", host.error()};          // "wfenv: ..." failures
//     if (auto s = engine::StoreEnv(ctx, "target:ready.flag", true); !s) return {"", s.error()};
//     return {};
//   };
//
// A context bound with WithExecCtx({.Engine = e}) reaches e's environment
// the same way. Without one, both fail with "wfenv: env not found in the
// context" (payload env::Error, Op "env").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/workflow/env/env.h"

namespace zelc::workflow::engine {

// The environment of the engine the context is bound to; none without one.
std::shared_ptr<env::Env> execCtxEnv(const Context& ctx);

template <class T>
Result<T> LoadEnv(const Context& ctx, std::string_view name) {
  return env::Load<T>(execCtxEnv(ctx).get(), name);
}

template <class T>
Status StoreEnv(const Context& ctx, std::string_view name, const T& value) {
  return env::Store(execCtxEnv(ctx).get(), name, value);
}

// The test spec of the running activity; "" for any other context.
std::string TestSpec(const Context& ctx);

}  // namespace zelc::workflow::engine

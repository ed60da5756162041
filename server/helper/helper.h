// Small helpers shared by many modules: request-context tests, a wait
// for a channel's closing, and path tests.
//
//   if (auto s = helper::CheckContextCanceled(ctx); !s) return s;
//   Status s = helper::WaitChannelClosed(ctx, done);
#pragma once

#include <sys/types.h>

#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"

namespace zelc::helper {

// The context's error when it has ended (logged as a warning); never waits.
Status CheckContextCanceled(const Context& ctx);
// Whether the error is, or wraps, a context's cancellation or deadline.
bool IsContextError(const Error& err);

// Logs "Context cancelled" and gives the cancelled error.
Error ContextCancelledError(const Context& ctx);

// Waits until the channel is closed (a value delivered on it ends the wait
// too) or the context ends: then the cancelled error, also when the
// context ended by its deadline.
template <class T>
Status WaitChannelClosed(const Context& ctx, Channel<T>& ch) {
  auto r = ch.Receive(ctx);
  if (r || r.error().Is(ErrClosed)) return Ok();
  return Fail(ContextCancelledError(ctx));
}

// Creates the path and its missing parents with mode when it does not
// exist; an existing path of any kind is left alone.
Status CreateDirIfNotExists(const std::string& path, mode_t mode);
// False only when the path is reported as not existing.
bool CheckPathExist(const std::string& path);

}  // namespace zelc::helper

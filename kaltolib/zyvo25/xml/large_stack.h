// Runs work on a thread with a large stack (codec internal). Reading and
// writing recurse once per nesting level, and values may nest as deep as
// the reader's depth limit allows.
#pragma once

#include <functional>

#include "base/result.h"

namespace kalto::xml::detail {

// Calls fn on a thread whose stack is large enough for the deepest value,
// or right here when the caller already runs on one. The threads are kept
// and reused; an exception fn lets out is returned as an error.
zelc::Status OnLargeStack(const std::function<zelc::Status()>& fn);

}  // namespace kalto::xml::detail

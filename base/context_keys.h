// Context keys shared by layers that must not depend on each other.
#pragma once

#include <string>

#include "base/context.h"

namespace zelc {

// The operation ID that the managed-object client sends in the header of
// every SOAP request made with the context.
inline constexpr ContextKey<std::string> kSoapOpIDKey{"soap-opid"};

}  // namespace zelc

// Helpers shared by the VM component's operations.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/types/types.h"
#include "server/errorx/errorx.h"

namespace zelc::component::vm::internal {

// The named properties of one object as the server sent them (absent ones
// are left out).
Result<std::map<std::string, kalto::xml::Any>> Props(const Context& ctx, const kalto::zyvo25::ClientPtr& api,
                                                     const kalto::types::ManagedObjectReference& obj,
                                                     const std::vector<std::string>& paths);

// An error already of the kind passes as it is; any other becomes its cause.
Error As(const errorx::ErrorKind& kind, const Error& e);

}  // namespace zelc::component::vm::internal

// A VM found by its instance UUID, and an operation run on it with a pooled
// session; a reconfiguration that waits for its task.
//
//   auto st = kaltovm::Do(ctx, uuid, [&](const Context& c, const kalto::object::VirtualMachine& vm) {
//     return kaltovm::Reconfigure(c, vm, spec);
//   }, conn);
//   if (!st && st.error().Is(kaltovm::ErrNotFound().Kind())) ...   // no such VM
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"
#include "server/errorx/errorx.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::util::kaltovm {

// "find" with the parameter "uuid"; "not found" inside it for a VM that
// does not exist.
const errorx::ErrorKind& ErrFind();
const errorx::ErrorKind& ErrNotFound();

using Operation = std::function<Status(const Context&, const kalto::object::VirtualMachine&)>;

// Gets a pooled client, finds the VM and runs op on it; the client is
// released on every way out.
Status Do(const Context& ctx, const std::string& uuid, const Operation& op, const kaltoclient::Connection& conn);

// The VM of the instance UUID in any datacenter, with its inventory path.
Result<kalto::object::VirtualMachine> FindByInstanceUuid(const Context& ctx, const kalto::zyvo25::ClientPtr& c,
                                                         const std::string& uuid);

// Starts the reconfiguration and waits for the task; its fault is the error.
Status Reconfigure(const Context& ctx, const kalto::object::VirtualMachine& vm,
                   kalto::types::VirtualMachineConfigSpec spec);

}  // namespace zelc::util::kaltovm

// Power on and off of a VM object: power-on waits for the guest's address,
// power-off is tried up to ten times.
//
//   auto ip = power::PowerOn(ctx, vm, /*ipv4=*/true);
//   auto st = power::PowerOff(ctx, vm);
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"
#include "server/errorx/errorx.h"

namespace zelc::component::vm::power {

const errorx::ErrorKind& ErrPowerOn();
const errorx::ErrorKind& ErrPowerOff();

// Starts the VM unless it runs, then waits (at most "vm-power-on-timeout")
// for its guest address, an IPv4 one when ipv4 is set.
Result<std::string> PowerOn(const Context& ctx, const kalto::object::VirtualMachine& vm, bool ipv4);
// Stops a running VM; any other state is done already.
Status PowerOff(const Context& ctx, const kalto::object::VirtualMachine& vm);

// "15m0s", "1m30s", "45s": the duration in whole seconds.
std::string FormatSeconds(std::chrono::nanoseconds d);

}  // namespace zelc::component::vm::power

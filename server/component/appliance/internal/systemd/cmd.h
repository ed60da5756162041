// The power-off command of the appliance's init system.
#pragma once

#include "base/context.h"
#include "base/result.h"

namespace zelc::component::appliance::internal::systemd {

// Runs "systemctl poweroff"; returns as soon as the command has returned.
Status Shutdown(const Context& ctx);

}  // namespace zelc::component::appliance::internal::systemd

#include "server/component/appliance/internal/systemd/cmd.h"

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::component::appliance::internal::systemd {

Status Shutdown(const Context& ctx) {
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program("/usr/bin/systemctl"), {"poweroff"});
  return r.status;
}

}  // namespace zelc::component::appliance::internal::systemd

#include "server/component/appliance/appliance.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::component::appliance {

Status UpdateGuestInfo(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Update VM guest info");
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program("/usr/bin/tarvik-toolbox-cmd"),
                                  {"info", "update", "network"});
  if (!r.ok()) {
    log.Errorf("Update VM guest info failed: {}", r.status.error().Text());
    return r.status;
  }
  log.Infof("VM guest info updated");
  return Ok();
}

}  // namespace zelc::component::appliance

#include "server/component/appliance/appliance.h"
#include "server/component/appliance/internal/systemd/cmd.h"
#include "server/logger/logger.h"

namespace zelc::component::appliance {

Status Shutdown(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Shutdown the system");
  if (auto s = internal::systemd::Shutdown(ctx); !s) {
    log.Errorf("Shutdown failed: {}", s.error().Text());
    return s;
  }
  return Ok();
}

}  // namespace zelc::component::appliance

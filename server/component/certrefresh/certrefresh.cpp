#include "server/component/certrefresh/certrefresh.h"

#include "server/logger/logger.h"

namespace zelc::component::certrefresh {

Status Refresher::Refresh(const Context& ctx) const {
  if (!Enabled()) {
    logger::WithCtxOpID(ctx).Warn("The zelc NDC functionality is not allowed in the current state of the service");
    return Ok();
  }
  ReloadCertificates(ctx);
  if (actions_.reloadTokenClient) {
    if (auto s = actions_.reloadTokenClient(ctx); !s) return s;
  }
  if (actions_.releaseSessions) actions_.releaseSessions(ctx);
  return Ok();
}

void Refresher::ReloadCertificates(const Context& ctx) const {
  if (actions_.reloadRoots) actions_.reloadRoots(ctx);
}

}  // namespace zelc::component::certrefresh

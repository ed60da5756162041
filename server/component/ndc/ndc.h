// The service's trust refresh after the appliance's certificates changed:
// one process-wide refresher whose switch (on at start, never persisted)
// the upgrade turns off while it moves certificates, and whose refresh
// reloads the token-service client and drops every pooled managed-object
// session, so later connections are made afresh with the new roots.
//
//   ndc::Service()->SetEnabled(false);   // the "Allowed" switch
//   Status s = ndc::Service()->Refresh(ctx);
#pragma once

#include <memory>

#include "server/component/certrefresh/certrefresh.h"

namespace zelc::component::ndc {

// The same refresher for every caller: the certificate notification API
// and every upgrade process share its switch.
std::shared_ptr<certrefresh::Refresher> Service();

}  // namespace zelc::component::ndc

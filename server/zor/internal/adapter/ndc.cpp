// The certificate refresh adapter: the refresh switch, the refresh and the
// root certificates' reload.
#include "server/component/certrefresh/certrefresh.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

using steps::Done;
using steps::Failed;

Step ndcImpl::Enable(bool enable) const {
  auto r = refresher;
  return NewStep(kPrefix, "Enable", {steps::Flag(enable)}, [r, enable](const Context&) -> steps::ExecResult {
    if (r) r->SetEnabled(enable);
    return Done();
  });
}

Step ndcImpl::Refresh() const {
  auto r = refresher;
  return NewStep(kPrefix, "Refresh", {}, [r](const Context& ctx) -> steps::ExecResult {
    if (r && r->Refresh(ctx)) return Done();
    return Failed(steps::Localized("korvane.deployment.migration_upgrade.zelc.certificates_refresh.error",
                                   "korvane.deployment.migration_upgrade.zelc.certificates_refresh.resolution"));
  });
}

Step ndcImpl::ReloadCertificates() const {
  auto r = refresher;
  return NewStep(kPrefix, "ReloadCertificates", {}, [r](const Context& ctx) -> steps::ExecResult {
    if (r) r->ReloadCertificates(ctx);
    return Done();
  });
}

}  // namespace zelc::zor::internal::adapter

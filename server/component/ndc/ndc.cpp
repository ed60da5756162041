#include "server/component/ndc/ndc.h"

#include "server/logger/logger.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::component::ndc {

std::shared_ptr<certrefresh::Refresher> Service() {
  static const auto r = std::make_shared<certrefresh::Refresher>(certrefresh::Refresher::Actions{
      // Every new HTTP client reads the system's roots when it connects;
      // releasing the pooled sessions below makes the next calls use new
      // clients.
      .reloadRoots = [](const Context& ctx) { logger::WithCtxOpID(ctx).Info("Reloading system root certificates"); },
      .reloadTokenClient =
          [](const Context& ctx) -> Status {
        auto log = logger::WithCtxOpID(ctx);
        log.Info("Reloading STS client");
        if (auto s = ssolib::ReloadSTSClient(ctx); !s) {
          log.Errorf("Failed to reload the STS client: {}", s.error().Text());
          return s;
        }
        return Ok();
      },
      .releaseSessions =
          [](const Context& ctx) {
            logger::WithCtxOpID(ctx).Info("Release all KALTO clients");
            util::kaltoclient::ReleaseAll(ctx);
          },
  });
  return r;
}

}  // namespace zelc::component::ndc

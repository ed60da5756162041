#include "server/component/telemetry/telemetry.h"

#include "server/logger/logger.h"

namespace zelc::component::telemetry {

std::function<std::unique_ptr<zelc::telemetry::AnalyticsService>()> newAnalyticsService = [] {
  return zelc::telemetry::NewAnalyticsService();
};

Status Send(const Context& ctx, const zelc::telemetry::Record& record) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Sending telemetry data.");
  // A record that does not write is the one failure; the client would only
  // report it mixed with send failures.
  if (auto body = record.MarshalJSON(); !body) {
    log.Warnf("Telemetry service returned error: {}", body.error().Text());
    return Fail(body.error());
  }
  if (auto s = newAnalyticsService()->PushTelemetry(ctx, record, false); !s) {
    log.Warnf("Telemetry data was not delivered, going on without it: {}", s.error().Text());
  }
  log.Info("Finished sending telemetry data.");
  return Ok();
}

}  // namespace zelc::component::telemetry

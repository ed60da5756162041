#include <mutex>

#include "server/component/kr/facts.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/quarn/sdk/korvane/ceip/ceip.h"
#include "server/quarn/sdk/korvane/topology/nodes.h"
#include "server/util/appliance/pnid.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::component::kr {

namespace {

using quarn::protocol::client::ConnectorPtr;

std::mutex gKRConnectorMu;
std::function<Result<ConnectorPtr>(const Context&)> gKRConnector;

// The local server's API with the service's holder-of-key token.
Result<ConnectorPtr> LocalAPIConnector(const Context& ctx) {
  {
    std::lock_guard l(gKRConnectorMu);
    if (gKRConnector) return gKRConnector(ctx);
  }
  auto url = util::quarnurl::Local(ctx, "/api");
  if (!url) return Fail(url.error());
  return connector::LocalSAMLConnector(ctx, *url);
}

}  // namespace

namespace internal {

Result<ceip::CeipClientPtr> GetCeipClient(const Context& ctx) {
  auto c = LocalAPIConnector(ctx);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Failed to create KR connector for CEIP client: {}",
                                    logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  return ceip::NewCeipClient(*c);
}

}  // namespace internal

Result<bool> GetCeip(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Getting CEIP property");
  auto c = internal::GetCeipClient(ctx);
  if (!c) {
    log.Errorf("Failed to create CEIP client: {}", logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  return (*c)->Get();
}

Status SetCeip(const Context& ctx, bool enabled) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Setting CEIP property to {}", enabled);
  auto c = internal::GetCeipClient(ctx);
  if (!c) {
    log.Errorf("Failed to create CEIP client: {}", logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  return (*c)->Set(enabled);
}

Result<bool> GetYiq(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto c = LocalAPIConnector(ctx);
  if (!c) {
    log.Errorf("Failed to create YIQ client: {}", logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  const std::string pnid = util::appliance::PNID();
  auto node = topology::NewNodesClient(*c)->GetWithContext(ctx, pnid);
  if (!node) {
    log.Errorf("Failed to get YIQ nodes information from node {}: {}",
               logger::Truncated(pnid), logger::TruncatedError(node.error().Text()));
    return Fail(node.error());
  }
  if (topology::Linked(*node)) return true;
  log.Infof("KR {} is not in YIQ mode", logger::Truncated(pnid));
  return false;
}

void SetKRConnectorForTest(std::function<Result<ConnectorPtr>(const Context&)> f) {
  std::lock_guard l(gKRConnectorMu);
  gKRConnector = std::move(f);
}

}  // namespace zelc::component::kr

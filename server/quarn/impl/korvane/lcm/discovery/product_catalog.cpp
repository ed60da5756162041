#include "server/quarn/impl/korvane/lcm/discovery/product_catalog.h"

#include "server/discovery/products/whitelist.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::quarnimpl::korvane::lcm::discovery {

namespace api = quarnapi::korvane::lcm::discovery;

namespace {
constexpr util::message::Definition kCatalogError{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                                  "com.tarvik.korvane.zelc.general_resolution"};
}  // namespace

Result<std::vector<api::ProductCatalogSummary>> ProductCatalogImpl::List(quarn::core::ExecutionContext& ec) {
  // An operation ID of its own, not derived from the caller's.
  const Context ctx = logger::WithContext(Context::Background(), "");
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Starting undetected product list operation.");
  // A failed load is read again at the next call (the catalogue keeps
  // only a success), so a restored file answers without a restart.
  auto wl = ::zelc::discovery::products::GetProductWhitelistInstance(ctx);
  if (!wl) {
    log.Error("Could not load the ProductWhitelist instance.");
    return Fail(kCatalogError.create()
                    .WithExecutionContext(quarn::core::ExecutionContextPtr(&ec, [](quarn::core::ExecutionContext*) {}))
                    .Err());
  }
  std::vector<api::ProductCatalogSummary> out;
  for (const auto& p : (*wl)->GetManuallyDiscoverableProducts()) {
    api::ProductCatalogSummary s;
    s.Name = p->PublicName;
    s.Versions = p->Versions;
    out.push_back(std::move(s));
  }
  log.Info("Finsihed undetected product list operation.");
  return out;
}

}  // namespace zelc::quarnimpl::korvane::lcm::discovery

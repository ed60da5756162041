// The associated-products provider: the products around the local server
// (hand-added rows first, then the registered products, as the product
// collector gives them, over a pooled token session), one of them by
// identifier, and the hand-added rows created, changed and removed in the
// service's table. Failures are standard errors in the caller's language.
//
//   auto impl = std::make_shared<AssociatedProductsImpl>(AssociatedProductsDeps{.store = store});
//   auto api = quarnapi::korvane::lcm::discovery::NewAssociatedProductsApiInterface(impl);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/dataproviders/manual_products.h"
#include "server/discovery/products/collector.h"
#include "server/logger/logger.h"
#include "server/quarn/korvane/lcm/discovery/associated_products.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::quarnimpl::korvane::lcm::discovery {

namespace api = quarnapi::korvane::lcm::discovery;
using quarn::core::ExecutionContext;

// Deployments reach the interoperability CSV and the logs: bounded, one
// line each.
inline constexpr std::size_t kMaxDeployments = 64;
inline constexpr std::size_t kMaxDeploymentLength = 255;

struct AssociatedProductsDeps {
  // The hand-added products, over the service's own database pool; none:
  // every call that needs them fails.
  std::shared_ptr<dataproviders::ManualDiscoverProductProviderIf> store;
  // The session the collector works over; without Auth the local server's,
  // with the service's token.
  util::kaltoclient::Connection connection;
  // Empty: discovery::products::NewCollector.
  std::function<Result<::zelc::discovery::products::CollectorPtr>(const Context&,
                                                                   ::zelc::discovery::products::CollectorSources)>
      newCollector;
};

class AssociatedProductsImpl final : public api::AssociatedProductsProvider {
 public:
  explicit AssociatedProductsImpl(AssociatedProductsDeps deps);

  Result<std::vector<api::Product>> List(ExecutionContext& ec) override;
  Result<std::string> Create(const api::AssociatedProductsCreateSpec& spec, ExecutionContext& ec) override;
  Result<api::Product> Get(const std::string& product, ExecutionContext& ec) override;
  Status Update(const std::string& product, const api::AssociatedProductsUpdateSpec& spec,
                ExecutionContext& ec) override;
  Status Delete(const std::string& product, ExecutionContext& ec) override;

 private:
  enum class Op { kList, kGet };
  Result<std::vector<datamodels::Product>> collect(const Context& ctx, const logger::Logger& log, Op op,
                                                   const std::string& id, ExecutionContext& ec);
  // Once per process, after the first success.
  void ensureUniqueID(const Context& ctx);

  AssociatedProductsDeps d_;
  std::mutex keyMu_;
  bool keyed_ = false;
};

// The wire form of a product record.
api::Product ToWire(const datamodels::Product& p);

}  // namespace zelc::quarnimpl::korvane::lcm::discovery

// The products of the maker around the appliance, in one list: the
// appliance's own server product, the products added by hand, those
// registered with the server (as extensions or in the lookup service), the
// hypervisor releases of the managed hosts and, while interoperability is
// computed on the appliance, the supervisors of the workload control plane.
//
//   auto c = products::NewCollector(ctx);
//   auto list = (*c)->Collect(ctx, api, std::nullopt, &stats);   // api: a local token session's client
//
// A failing source fails the whole call; no partial list is returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/mo/mo.h"
#include "server/datamodels/datamodels.h"
#include "server/dataproviders/manual_products.h"
#include "server/discovery/stats/stats.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::discovery::products {

struct ProductFilter {
  bool Korvane = true;
  bool NODR = true;
  bool Products = true;
  bool Supervisor = true;
};

inline constexpr std::string_view kCategoryKR = "KR";
inline constexpr std::string_view kCategoryNODR = "NODR";
inline constexpr std::string_view kCategoryLookupService = "LookupService";
inline constexpr std::string_view kCategoryExtensionManager = "ExtensionManager";
inline constexpr std::string_view kQuormManager = "com.tarvik.QuormManager";

class Collector {
 public:
  virtual ~Collector() = default;
  // No filter: every source. stats may be null.
  virtual Result<std::vector<datamodels::Product>> Collect(const Context& ctx, const ::kalto::zyvo25::ClientPtr& client,
                                                           const std::optional<ProductFilter>& filter,
                                                           stats::Interop* stats) = 0;
};
using CollectorPtr = std::shared_ptr<Collector>;

// Where the collector's sources are: the manual products table and the
// connection of the supervisor lookup.
struct CollectorSources {
  std::shared_ptr<dataproviders::ManualDiscoverProductProviderIf> manualProducts;
  util::kaltoclient::Connection supervisorConnection;
};

// The service's database and a token connection to the local server.
Result<CollectorPtr> NewCollector(const Context& ctx);
Result<CollectorPtr> NewCollector(const Context& ctx, CollectorSources sources);

// A host's release: "9.0.2" from 9.0.0 with patch level 2; below 9 "8.0" or
// "8.0 U3" by the host's update level.
Result<std::string> getHostFullVersion(const Context& ctx, const ::kalto::zyvo25::ClientPtr& c,
                                       const ::kalto::mo::HostSystem& host);

// "A:1.0,B:2.0".
std::string StatsText(const std::vector<datamodels::Product>& products);

}  // namespace zelc::discovery::products

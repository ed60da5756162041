// The planning interoperability report (not the interoperability validation
// of server/interop, which judges the discovered environment for the
// interoperability precheck): for a target release of the server, which
// products around it stay compatible and to which of their releases each
// could move. The manager collects the products, then
// computes the report from the local compatibility bundle (while
// "ZEZ_INTEROP_V2" is on) or through the analytics data app (while CEIP is
// on), and writes the CSV copy.
//
//   auto m = interop::NewManager(ctx, collector, reportCfg, updateCfg, whitelist);
//   auto r = (*m)->Generate(ctx, api, "9.0.1");   // or a discovery error (codes 7-14)
//
// The expected failures are discovery errors: 7 (analytics unreachable),
// 8 (analytics cloud unreachable), 9 (no answer yet), 10 (CEIP off), 11 (no
// product besides the server), 13 (no bundle), 14 (target release unknown,
// empty or not numeric).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "server/discovery/config/config.h"
#include "server/discovery/interop/model.h"
#include "server/discovery/products/collector.h"
#include "server/discovery/products/whitelist.h"
#include "server/discovery/stats/stats.h"
#include "server/interop/compatibility/store.h"
#include "server/interop/depot/depot.h"
#include "server/serviceconfig/serviceconfig.h"

namespace zelc::discovery::interop {

class Manager {
 public:
  virtual ~Manager() = default;
  // targetVersion empty: the server's installed release.
  virtual Result<std::shared_ptr<InteropResult>> Generate(const Context& ctx, const ::kalto::zyvo25::ClientPtr& client,
                                                          const std::string& targetVersion) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

class ReportWriter;
class DataAppClient;

// What a manager works with; NewManager fills it for the service.
struct ManagerDeps {
  products::CollectorPtr collector;
  products::ProductWhitelistPtr whitelist;
  config::ReportGeneratorConfig reportConfig;
  serviceconfig::UpdateConfig updateConfig;
  std::shared_ptr<ReportWriter> csvWriter;
  std::shared_ptr<DataAppClient> ovixClient;
  ::zelc::interop::depot::DepotClientPtr depotClient;
  ::zelc::interop::depot::DepotClientPtr beximClient;
  ::zelc::interop::compatibility::CompatibilityBundlePtr compatibilityData;
  std::function<bool(const Context&)> localInterop;                // IsZeZInteropSupportedLocally
  std::function<bool(const Context&, telemetry::Data&)> publish;  // telemetry::Publish
  std::function<std::chrono::system_clock::time_point()> now;     // unset: the system clock
};

inline constexpr std::string_view kKorvaneInternalName = "com.tarvik.Korvane";

Result<ManagerPtr> NewManager(const Context& ctx, products::CollectorPtr collector,
                              config::ReportGeneratorConfig reportConfig, serviceconfig::UpdateConfig updateConfig,
                              products::ProductWhitelistPtr whitelist);
Result<ManagerPtr> NewManagerWith(ManagerDeps deps);

}  // namespace zelc::discovery::interop

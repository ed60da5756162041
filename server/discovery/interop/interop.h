// The planning interoperability report: for a target release of the
// server, which products around it stay compatible and to which of their
// releases each could move. The manager collects the products, then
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

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "quarnrt/bindings/native.h"
#include "server/datamodels/datamodels.h"
#include "server/discovery/config/config.h"
#include "server/discovery/products/collector.h"
#include "server/discovery/products/whitelist.h"
#include "server/discovery/stats/stats.h"
#include "server/interop/compatibility/store.h"
#include "server/interop/depot/depot.h"
#include "server/quarn/notifications/notifications.h"
#include "server/serviceconfig/serviceconfig.h"

namespace zelc::discovery::interop {

// A newer release of a product that works with the target.
struct CompatibleRelease {
  std::string Version;                     // "version"
  std::optional<std::string> ReleaseNote;  // "note": null when absent
};

// One product around the server ("product" nested on the wire).
struct Interop {
  datamodels::Product Product;
  bool Compatible = false;                         // "compatible"
  std::vector<CompatibleRelease> CompatibleReleases;  // "compatible_releases"
  std::string String() const { return Product.String(); }
};

struct Summary {
  std::int64_t CompatibleCount = 0;    // "compatible_count"
  std::int64_t IncompatibleCount = 0;  // "incompatible_count"
};

struct Report {
  datamodels::TargetProduct TargetProduct;  // "target_product", flat
  std::vector<Interop> Interops;            // "interops"
  interop::Summary Summary;                 // "summary"
};

struct InteropResult {
  interop::Report Report;
  std::string CsvReport;  // the bare name of the CSV report; empty: none written
  std::optional<quarnapi::notifications::Notifications> Issues;
  std::chrono::system_clock::time_point DateCreated = ::quarn::bindings::ZeroTime();  // no report: the zero time
  std::string String() const;
};

// The wire forms the analytics data app reads and answers; reading matches
// keys without regard to case and fails a value of the wrong kind.
void to_json(nlohmann::json& j, const CompatibleRelease& r);
void to_json(nlohmann::json& j, const Interop& r);
void to_json(nlohmann::json& j, const Report& r);
Result<Report> ReportFromJSON(const nlohmann::json& j);
Result<datamodels::Product> ProductFromJSON(const nlohmann::json& j);

// The numbers of a release text ("6.7.0 U3" gives 6, 7, 0, 3; "8.0.2-abc"
// gives 8, 0; "" gives none); a part too large for 64 bits ends the list.
std::vector<std::int64_t> ParseVersion(const Context& ctx, std::string_view text);
// The difference at the first of the first three common positions where
// the lists differ, else 0.
std::int64_t CompareVersions(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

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

inline constexpr std::string_view kOvixCollectorID = "interop_matrix.1_0";
inline constexpr std::string_view kAnalyticsBaseURL = "http://localhost:15080";
inline constexpr std::string_view kKorvaneInternalName = "com.tarvik.Korvane";

Result<ManagerPtr> NewManager(const Context& ctx, products::CollectorPtr collector,
                              config::ReportGeneratorConfig reportConfig, serviceconfig::UpdateConfig updateConfig,
                              products::ProductWhitelistPtr whitelist);
Result<ManagerPtr> NewManagerWith(ManagerDeps deps);

}  // namespace zelc::discovery::interop

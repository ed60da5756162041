// The planning interoperability manager: which of the maker's products
// around the appliance work with a target release of the server, and the
// interoperability result that the report task turns into its answer.
//
//   auto m = interop::NewManager(ctx, collector, reportCfg, updateCfg, whitelist);
//   auto r = (*m)->Generate(ctx, api, "9.0.1");   // or a discovery error (codes 7-14)
//
// In this form the manager collects the products (no products: discovery
// error 11) and stops there: the computation over the analytics service
// is not built yet, so every other run fails with a plain error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "server/datamodels/datamodels.h"
#include "server/discovery/config/config.h"
#include "server/discovery/products/collector.h"
#include "server/discovery/products/whitelist.h"
#include "server/quarn/notifications/notifications.h"
#include "server/serviceconfig/serviceconfig.h"

namespace zelc::discovery::interop {

struct CompatibleRelease {
  std::string Version;
  std::optional<std::string> ReleaseNote;
};

struct Interop {
  datamodels::Product Product;
  bool Compatible = false;
  std::vector<CompatibleRelease> CompatibleReleases;
};

struct Summary {
  std::int64_t CompatibleCount = 0;
  std::int64_t IncompatibleCount = 0;
};

struct Report {
  datamodels::TargetProduct TargetProduct;
  std::vector<Interop> Interops;
  interop::Summary Summary;
};

struct InteropResult {
  interop::Report Report;
  std::string CsvReport;  // the bare name of the CSV report
  std::optional<quarnapi::notifications::Notifications> Issues;
  std::chrono::system_clock::time_point DateCreated{};
  std::string String() const;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<std::shared_ptr<InteropResult>> Generate(const Context& ctx, const ::kalto::zyvo25::ClientPtr& client,
                                                          const std::string& targetVersion) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

Result<ManagerPtr> NewManager(const Context& ctx, products::CollectorPtr collector,
                              config::ReportGeneratorConfig reportConfig, serviceconfig::UpdateConfig updateConfig,
                              products::ProductWhitelistPtr whitelist);

}  // namespace zelc::discovery::interop

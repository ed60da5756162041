#include "server/discovery/interop/interop.h"

#include <fmt/format.h>

#include "server/discovery/error.h"
#include "server/discovery/stats/stats.h"
#include "server/logger/logger.h"

namespace zelc::discovery::interop {

std::string InteropResult::String() const {
  return fmt::format("{{target: {}, rows: {}, compatible: {}, incompatible: {}, csv: {}}}",
                     Report.TargetProduct.String(), Report.Interops.size(), Report.Summary.CompatibleCount,
                     Report.Summary.IncompatibleCount, CsvReport);
}

namespace {

class manager final : public Manager {
 public:
  manager(products::CollectorPtr collector, config::ReportGeneratorConfig reportConfig,
          serviceconfig::UpdateConfig updateConfig, products::ProductWhitelistPtr whitelist)
      : collector_(std::move(collector)), reportConfig_(std::move(reportConfig)),
        updateConfig_(std::move(updateConfig)), whitelist_(std::move(whitelist)) {}

  Result<std::shared_ptr<InteropResult>> Generate(const Context& ctx, const ::kalto::zyvo25::ClientPtr& client,
                                                  const std::string& targetVersion) override {
    auto log = logger::WithCtxOpID(ctx);
    stats::Interop st;
    auto found = collector_->Collect(ctx, client, std::nullopt, &st);
    if (!found) return Fail(found.error());
    if (found->empty()) return Fail(NewError(NoProductsError, "no products discovered"));
    log.Infof("Discovered {} products for the interoperability report to {}", found->size(), targetVersion);
    return Fail(Error("the interoperability computation is not available yet"));
  }

 private:
  products::CollectorPtr collector_;
  config::ReportGeneratorConfig reportConfig_;
  serviceconfig::UpdateConfig updateConfig_;
  products::ProductWhitelistPtr whitelist_;
};

}  // namespace

Result<ManagerPtr> NewManager(const Context&, products::CollectorPtr collector,
                              config::ReportGeneratorConfig reportConfig, serviceconfig::UpdateConfig updateConfig,
                              products::ProductWhitelistPtr whitelist) {
  if (!collector) return Fail(Error("no product collector"));
  return ManagerPtr(std::make_shared<manager>(std::move(collector), std::move(reportConfig), std::move(updateConfig),
                                              std::move(whitelist)));
}

}  // namespace zelc::discovery::interop

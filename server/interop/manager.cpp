#include "server/interop/manager.h"

#include <chrono>

#include "server/logger/logger.h"

namespace zelc::interop {

namespace {

class manager final : public Manager {
 public:
  explicit manager(discovery::ComponentCollectorPtr collector) : collector_(std::move(collector)) {}

  Result<iv::InteropValidationResult> Generate(const Context& ctx, const std::vector<iv::InteropValidationComponentSpec>& components,
                                           const std::optional<iv::InteropValidationFilterSpec>&) override {
    if (!collector_) return Fail(Error("no component collector"));
    logger::WithCtxOpID(ctx).Infof("Validating {} components against the discovered environment", components.size());
    auto [sddc, issues] = collector_->SDDC()
                              .WithKorvane()
                              .WithHostsAndClusters()
                              .WithRegisteredComponents()
                              .And()
                              .WithCADRIX()
                              .WithSupervisors()
                              .WithServices()
                              .WithEdgeProviders()
                              .Collect();
    iv::InteropValidationResult r;
    r.Report.DateCreated = std::chrono::system_clock::now();
    r.Issues = issues ? static_cast<quarnapi::notifications::Notifications>(*issues)
                      : quarnapi::notifications::Notifications{};
    return r;
  }

 private:
  discovery::ComponentCollectorPtr collector_;
};

}  // namespace

ManagerPtr NewManager(const Context&, discovery::ComponentCollectorPtr collector) {
  return std::make_shared<manager>(std::move(collector));
}

}  // namespace zelc::interop

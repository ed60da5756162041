#include "server/interop/manager.h"

#include "server/logger/logger.h"

namespace zelc::interop {

namespace {

class manager final : public Manager {
 public:
  explicit manager(discovery::ComponentCollectorPtr collector) : collector_(std::move(collector)) {}

  Result<InteropValidationResult> Generate(const Context& ctx, const std::vector<ComponentSpec>& components,
                                           const std::optional<FilterSpec>&) override {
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
    InteropValidationResult r;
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

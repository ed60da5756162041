#include "server/quarn/impl/korvane/lcm/target/target.h"

#include "server/logger/logger.h"
#include "server/logger/request_context.h"

namespace zelc::quarnimpl::korvane::lcm::target {

namespace {

using quarn::core::ExecutionContext;
using quarnapi::korvane::lcm::deployment::common::Connection;
using quarnapi::korvane::lcm::deployment::target::TargetLocationConfig;

class TargetDeployment final : public quarnapi::korvane::lcm::deployment::target::TargetProvider {
 public:
  explicit TargetDeployment(std::shared_ptr<upgrade::target::TargetDeployment> tc) : tc_(std::move(tc)) {}

  Result<TargetLocationConfig> TargetDeploymentLocation(const std::optional<Connection>& location,
                                                        ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    auto got = tc_->ConnectToTargetContainer(location, ec);
    if (!got) {
      log.Errorf("Could not connect to target host due to: {}", logger::TruncatedError(got.error().Text()));
      return Fail(got.error());
    }
    return got;
  }

 private:
  std::shared_ptr<upgrade::target::TargetDeployment> tc_;
};

}  // namespace

std::shared_ptr<quarnapi::korvane::lcm::deployment::target::TargetProvider> NewTargetDeployment(
    std::shared_ptr<upgrade::target::TargetDeployment> tc) {
  return std::make_shared<TargetDeployment>(std::move(tc));
}

}  // namespace zelc::quarnimpl::korvane::lcm::target

#include "server/quarn/impl/korvane/lcm/container/container.h"

#include "server/logger/logger.h"
#include "server/logger/request_context.h"

namespace zelc::quarnimpl::korvane::lcm::container {

namespace {

using quarn::core::ExecutionContext;
using quarnapi::korvane::lcm::deployment::container::ContainerConnection;
using quarnapi::korvane::lcm::deployment::container::ContainerLocationConfig;

class ManagementContainerImpl final : public quarnapi::korvane::lcm::deployment::container::ContainerProvider {
 public:
  explicit ManagementContainerImpl(std::shared_ptr<upgrade::container::ManagementContainer> sc) : sc_(std::move(sc)) {}

  Result<ContainerLocationConfig> Connect(ContainerConnection location, ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    log.Info("Connecting to the source container");
    auto got = sc_->FetchCert(location, ec);
    if (!got) {
      log.Errorf("Could not connect to the container. Failed with error: {}",
                 logger::TruncatedError(got.error().Text()));
      return Fail(kUnableToConnect.MsgArgs(location.Hostname, std::to_string(upgrade::container::PortOf(location.HttpsPort)))
                      .WithExecutionContext(std::shared_ptr<ExecutionContext>(std::shared_ptr<void>(), &ec))
                      .Err());
    }
    log.Info("Connection to the container successful.");
    return got;
  }

 private:
  std::shared_ptr<upgrade::container::ManagementContainer> sc_;
};

}  // namespace

std::shared_ptr<quarnapi::korvane::lcm::deployment::container::ContainerProvider> NewManagementContainerImpl(
    std::shared_ptr<upgrade::container::ManagementContainer> sc) {
  return std::make_shared<ManagementContainerImpl>(std::move(sc));
}

}  // namespace zelc::quarnimpl::korvane::lcm::container

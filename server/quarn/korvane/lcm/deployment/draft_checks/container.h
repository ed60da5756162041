// The served container-connection interface
// "com.tarvik.korvane.lcm.deployment.container": the certificate and its
// thumbprint that a host presents on a TLS handshake, for the user to trust.
// No credentials are sent.
//
//   auto api = NewContainerApiInterface(provider);   // a DualInterface
//
// REST, below the router's prefix "/lcm/rest/":
//   "/korvane/lcm/deployment/container?action=connect"   POST 200 (the body: the connection)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::deployment::container {

using quarn::bindings::BindingTypePtr;
using quarn::core::ExecutionContext;

inline constexpr std::string_view kContainerInterface = "com.tarvik.korvane.lcm.deployment.container";

// "com.tarvik.korvane.lcm.deployment.container.connection".
struct ContainerConnection : common::Record<ContainerConnection> {
  std::string Hostname;
  std::optional<std::int64_t> HttpsPort;  // absent or 0: 443
  static BindingTypePtr Type__();
};
BindingTypePtr ContainerConnectionBindingType();

// "com.tarvik.korvane.lcm.deployment.container.location_config"; both set
// in every success.
struct ContainerLocationConfig : common::Record<ContainerLocationConfig> {
  std::optional<std::string> Certificate;  // PEM
  std::optional<std::string> Thumbprint;   // SHA-1, upper-case pairs joined by ":"
  static BindingTypePtr Type__();
};
BindingTypePtr ContainerLocationConfigBindingType();

class ContainerProvider {
 public:
  virtual ~ContainerProvider() = default;
  virtual Result<ContainerLocationConfig> Connect(ContainerConnection location, ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewContainerApiInterface(std::shared_ptr<ContainerProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::deployment::container

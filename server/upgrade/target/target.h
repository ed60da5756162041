// The target container as the upgrade wizard checks it before it accepts
// it: a pooled, logged-in session (handed back on every way out), the
// server's version against the minimum the release supports, its kind
// (managed server or hypervisor host) and the certificate it presents.
//
//   auto tc = target::NewTargetContainer({});           // the real collaborators
//   auto cfg = tc->ConnectToTargetContainer(location, ec);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/korvane/lcm/deployment/draft_checks/target.h"
#include "server/upgrade/container/container.h"
#include "server/upgrade/zor/client/client.h"

namespace zelc::upgrade::target {

using quarn::core::ExecutionContext;
using quarnapi::korvane::lcm::deployment::common::Connection;
using quarnapi::korvane::lcm::deployment::target::TargetLocationConfig;
using quarnapi::notifications::Notifications;

inline constexpr std::string_view kUnableToConnect = "korvane.deployment.upgrade.target.unable_to_connect";
inline constexpr std::string_view kNodrNotSupported = "korvane.deployment.upgrade.target.nodr_not_supported";
inline constexpr std::string_view kIncompatibleVersion = "korvane.deployment.upgrade.target.incompatible_version";
inline constexpr std::string_view kIncompatibleVersionResolution =
    "korvane.deployment.upgrade.target.incompatible_version_resolution";
inline constexpr std::string_view kKorvaneProduct = "Tarvik Korvane Server";
inline constexpr std::string_view kNodriProduct = "Tarvik Nodri";

// (request context, the server's reported version) -> no notifications when
// it is recent enough, one error notification when it is older than the
// minimum; an error when the comparison cannot be made.
using VersionCheck = std::function<Result<Notifications>(const Context& ctx, const std::string& reported)>;

// Against "MIN_HOST_VERSION" of the current operator's
// "min_supported_host_deployment.yaml", read on every call.
Result<Notifications> validateTargetContainerVersion(const Context& ctx, const std::string& reported);

// Every empty one takes the real one.
struct Deps {
  VersionCheck validateVersion;
  std::function<zor::client::ClientResult(const Context&, const std::optional<datamodels::Connection>&)> createClient;
  std::function<void(const Context&, const util::kaltoclient::ClientPtr&)> release;
  container::CertFetcher fetchCert;
  std::chrono::nanoseconds certDeadline{0};  // 0: container::kCertFetchDeadline
};

class TargetDeployment {
 public:
  virtual ~TargetDeployment() = default;
  virtual Result<TargetLocationConfig> ConnectToTargetContainer(const std::optional<Connection>& location,
                                                                ExecutionContext& ec) = 0;
};

std::shared_ptr<TargetDeployment> NewTargetContainer(Deps deps);

// The upgrade connection of a target location; none gives an empty one.
// A location that carries a certificate is verified against it.
datamodels::Connection ToUpgradeConnection(const Context& ctx, const std::optional<Connection>& location);

}  // namespace zelc::upgrade::target

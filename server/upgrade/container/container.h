// The source appliance's management container as the upgrade wizard checks
// it: the certificate and thumbprint a host presents, fetched without login
// and without verification, within a time limit over connect and
// handshake.
//
//   auto mc = container::NewManagementContainer();
//   auto cfg = mc->FetchCert({.Hostname = "kr.example"}, ec);   // port 443
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/draft_checks/container.h"

namespace zelc::upgrade::container {

using quarn::core::ExecutionContext;
using quarnapi::korvane::lcm::deployment::container::ContainerConnection;
using quarnapi::korvane::lcm::deployment::container::ContainerLocationConfig;

// The bound of one certificate fetch, connect and handshake together.
inline constexpr std::chrono::seconds kCertFetchDeadline{20};

// (request context, "host:port") -> (PEM, thumbprint).
using CertFetcher =
    std::function<Result<std::pair<std::string, std::string>>(const Context& ctx, const std::string& address)>;

// The port used for a given one: 443 when absent or 0.
std::int64_t PortOf(const std::optional<std::int64_t>& port);
// host ":" port.
std::string Address(const std::string& host, const std::optional<std::int64_t>& port);

// The fetch under its own deadline (also bounded by the context's); the
// deadline's expiry is the fetch's error.
Result<std::pair<std::string, std::string>> FetchWithin(const Context& ctx, const std::string& address,
                                                        std::chrono::nanoseconds deadline, const CertFetcher& fetch);

class ManagementContainer {
 public:
  virtual ~ManagementContainer() = default;
  // On failure the fetch's own error, unchanged.
  virtual Result<ContainerLocationConfig> FetchCert(const ContainerConnection& location, ExecutionContext& ec) = 0;
};

// Empty fetch: util::ssl::GetCertPEMAndThumbprint.
std::shared_ptr<ManagementContainer> NewManagementContainer(std::chrono::nanoseconds deadline = kCertFetchDeadline,
                                                            CertFetcher fetch = nullptr);

}  // namespace zelc::upgrade::container

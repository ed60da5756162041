/*
 * Fetches the certificate and thumbprint a host presents: its name and port are joined into one
 * address, a fetcher is called on it under a deadline, and the resulting pair is moved into a
 * config. FetchCert runs this whole path through Address and FetchWithin, which can also be called
 * alone. The container holds just its deadline and fetcher, both set at construction, so one fetch
 * leaves nothing behind for the next.
 */
#include "server/upgrade/container/container.h"

#include <fmt/format.h>

#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/util/ssl/ssl.h"

namespace zelc::upgrade::container {

std::int64_t PortOf(const std::optional<std::int64_t>& port) { return port && *port != 0 ? *port : 443; }

std::string Address(const std::string& host, const std::optional<std::int64_t>& port) {
  return fmt::format("{}:{}", host, PortOf(port));
}

Result<std::pair<std::string, std::string>> FetchWithin(const Context& ctx, const std::string& address,
                                                        std::chrono::nanoseconds deadline, const CertFetcher& fetch) {
  auto [bounded, cancel] = WithTimeout(ctx, deadline);
  // An empty std::function tests false, which selects the real TLS fetch; a caller's own function
  // takes its place otherwise.
  auto r = fetch ? fetch(bounded, address) : util::ssl::GetCertPEMAndThumbprint(bounded, address);
  cancel();
  return r;
}

namespace {

class managementContainer final : public ManagementContainer {
 public:
  managementContainer(std::chrono::nanoseconds deadline, CertFetcher fetch)
      : deadline_(deadline), fetch_(std::move(fetch)) {}

  Result<ContainerLocationConfig> FetchCert(const ContainerConnection& location, ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    log.Info("Fetch source container host certificate");
    const std::string address = Address(location.Hostname, location.HttpsPort);
    // The host name is the caller's and can be of any length, so the log gets a truncated form.
    log.Infof("Container host url is {} ", logger::Truncated(address));
    auto got = FetchWithin(ctx, address, deadline_, fetch_);
    if (!got) {
      log.Errorf("Failed to get the host certificate or thumbprint with error: {}", got.error().Text());
      return Fail(got.error());
    }
    ContainerLocationConfig out;
    out.Certificate = std::move(got->first);
    out.Thumbprint = std::move(got->second);
    return out;
  }

 private:
  std::chrono::nanoseconds deadline_;
  CertFetcher fetch_;
};

}  // namespace

std::shared_ptr<ManagementContainer> NewManagementContainer(std::chrono::nanoseconds deadline, CertFetcher fetch) {
  return std::make_shared<managementContainer>(deadline, std::move(fetch));
}

}  // namespace zelc::upgrade::container

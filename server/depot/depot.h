// Depot services: the external depot services registered with the
// appliance. A registration validates the configuration, adds every node's
// CA certificates to the server's trusted root chains, points the reverse
// proxy's sidecar listener at the depot, stores the configuration, and on
// the first registration of a depot clears the custom update URL of the
// appliance's update policy in a task of its own.
//
//   auto m = depot::NewServicesManager();   // certificates and listener as the service binds them
//   auto st = m->Set(ctx, spec);
//   auto one = m->GetServiceSpec(ctx, "HVFOLD_DEPOT");
//
// Errors are standard errors carrying the message and its resolution.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/quarn/korvane/lcm/depot/services.h"
#include "server/quarn/sdk/appliance/update/policy.h"
#include "server/util/certificates/certificates.h"

namespace zelc::depot {

using quarnapi::korvane::lcm::depot::ServicesService;
using quarnapi::korvane::lcm::depot::ServicesSetSpec;

inline constexpr std::string_view kDepotServiceType = "HVFOLD_DEPOT";
inline constexpr std::string_view kTrustedRootChainsPath =
    "/api/korvane/certificate-management/korvane/trusted-root-chains";

using UpdateCertificateFunc = std::function<Status(const Context&, const std::vector<ServicesService>&)>;
// The certificate step that tells what it added (the trusted root chain's
// identifier, empty for nothing), and its undoing for a set that fails later.
using AddCertificatesFunc = std::function<Result<std::string>(const Context&, const std::vector<ServicesService>&)>;
using RemoveCertificatesFunc = std::function<Status(const Context&, const std::string& chainID)>;
using ConfigureEnvoyFunc = std::function<Status(const Context&, const ServicesService&)>;
using PolicyClientFunc = std::function<Result<update::PolicyClientPtr>(const Context&)>;

class ServicesManager {
 public:
  ServicesManager(UpdateCertificateFunc updateCertificate, ConfigureEnvoyFunc configureEnvoy,
                  PolicyClientFunc policyClient);
  // A set that fails after the certificate step removes the chain it added.
  ServicesManager(AddCertificatesFunc addCertificates, RemoveCertificatesFunc removeCertificates,
                  ConfigureEnvoyFunc configureEnvoy, PolicyClientFunc policyClient);
  ~ServicesManager();
  ServicesManager(const ServicesManager&) = delete;
  ServicesManager& operator=(const ServicesManager&) = delete;

  Status Set(const Context& ctx, const ServicesSetSpec& spec);
  Result<std::vector<ServicesService>> Get(const Context& ctx);
  Result<ServicesService> GetServiceSpec(const Context& ctx, const std::string& serviceType);
  Status validateSetSpec(const Context& ctx, const ServicesSetSpec& spec) const;

  // For tests: waits for the clearing tasks started so far.
  void WaitForClearingForTest();

 private:
  std::shared_mutex mutex_;
  AddCertificatesFunc addCertificatesFunc_;
  RemoveCertificatesFunc removeCertificatesFunc_;
  ConfigureEnvoyFunc configureEnvoyFunc_;
  PolicyClientFunc policyClientFunc_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};
using ServicesManagerPtr = std::shared_ptr<ServicesManager>;

// The manager as the service builds it: ValidateCertsAndUpdateLUMBO,
// preld::ConfigureEnvoy and the appliance management's policy client.
ServicesManagerPtr NewServicesManager();

// Clears the custom update URL of the appliance's update policy, keeping
// its other settings; reports only in the log.
void clearCustomDepot(const Context& ctx, const PolicyClientFunc& policyClient);

// ---- certificates

// Validates every node's chain and adds the CA certificates of all nodes to
// the server's trusted root chains in one request.
Status ValidateCertsAndUpdateLUMBO(const Context& ctx, const std::vector<ServicesService>& services);
// The same, answering the identifier of the chain it added ("" for none).
Result<std::string> AddCertificates(const Context& ctx, const std::vector<ServicesService>& services);
// Removes one chain that AddCertificates added.
Status RemoveCertificates(const Context& ctx, const std::string& chainID);
// Whether an address has the form its type names: "Fqdn" a host name of
// labels of letters, digits and hyphens, "IPv4" and "IPv6" an address of
// that family; any other type is carried unchecked.
bool IsAddressOfType(std::string_view type, std::string_view value);

// The CA certificates of a node's chain, in chain order, once the chain is
// valid.
Result<std::vector<util::certificates::Certificate>> validateCertificateChain(
    const Context& ctx, const std::string& service, const std::string& node, const std::vector<std::string>& pems);
Result<std::vector<util::certificates::Certificate>> parseCertificates(const std::vector<std::string>& pems,
                                                                       const std::string& service,
                                                                       const std::string& node);
Status validateChainSignatures(const std::vector<util::certificates::Certificate>& certs, const std::string& service,
                               const std::string& node);
Status uploadCert(const Context& ctx, const std::vector<util::certificates::Certificate>& certs);
// The chain's identifier as the server answered it.
Result<std::string> uploadCertChain(const Context& ctx, const std::vector<util::certificates::Certificate>& certs);
// The upload's body: {"cert_chain":{"cert_chain":[PEM...]},"chain":""}.
std::string createCertificatePayload(const std::vector<util::certificates::Certificate>& certs);
std::vector<std::string> certsToPEMStrings(const std::vector<util::certificates::Certificate>& certs);

}  // namespace zelc::depot

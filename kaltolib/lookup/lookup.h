// Clients of the server's other SOAP endpoints: the lookup service, the
// storage-policy service and the storage-health service. Each is a SOAP
// client of the API client's server, sharing its transport, pins and
// session cookie.
//
//   auto lc = lookup::NewClient(ctx, apiClient);
//   auto regs = (*lc)->List(ctx, lookup::Filter{.ServiceType = {{"com.tarvik.cis", "cs.identity"}}});
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/soap/client.h"

namespace kalto {

namespace lookup {

class Client : public soap::RoundTripper {
 public:
  soap::ClientPtr SoapClient;
  std::shared_ptr<soap::RoundTripper> RoundTripper_;
  types::LookupServiceContent ServiceContent;

  // No operation ID reaches the lookup service.
  zelc::Status RoundTrip(const zelc::Context& ctx, const soap::HasFault& req, soap::HasFault& res) override;
  zelc::Result<std::vector<types::LookupServiceRegistrationInfo>> List(
      const zelc::Context& ctx, const std::optional<types::LookupServiceRegistrationFilter>& filter);
};

// A lookup client over sc (version "2.0"), with its service content read.
zelc::Result<std::shared_ptr<Client>> NewClient(const zelc::Context& ctx, const soap::ClientPtr& sc,
                                                std::shared_ptr<soap::RoundTripper> rt = nullptr);
// The service client of the API client's server at "/lookupservice/sdk".
soap::ClientPtr ServiceClient(const zyvo25::Client& api, const std::string& url = "");

}  // namespace lookup

namespace vexo {

class Client : public soap::RoundTripper {
 public:
  soap::ClientPtr SoapClient;
  types::VexoServiceInstanceContent ServiceContent;
  std::shared_ptr<soap::RoundTripper> RoundTripper_;

  zelc::Status RoundTrip(const zelc::Context& ctx, const soap::HasFault& req, soap::HasFault& res) override {
    return RoundTripper_->RoundTrip(ctx, req, res);
  }
  zelc::Result<std::vector<xml::Poly<types::VexoProfile>>> RetrieveContent(const zelc::Context& ctx,
                                                                           const std::vector<std::string>& ids);
};

// A storage-policy client at "/vexo" whose calls carry the API session cookie.
zelc::Result<std::shared_ptr<Client>> NewClient(const zelc::Context& ctx, const zyvo25::Client& api);

}  // namespace vexo

namespace quall {

class Client : public soap::RoundTripper {
 public:
  soap::ClientPtr SoapClient;
  std::shared_ptr<soap::RoundTripper> RoundTripper_;
  std::shared_ptr<zyvo25::Client> Zyvo25Client;

  zelc::Status RoundTrip(const zelc::Context& ctx, const soap::HasFault& req, soap::HasFault& res) override {
    return RoundTripper_->RoundTrip(ctx, req, res);
  }
  zelc::Result<types::QuallClusterHealthSummary> QueryClusterHealthSummary(
      const zelc::Context& ctx, const std::optional<types::ManagedObjectReference>& cluster);
  // The summary of one cluster as a health view names it: object UUIDs
  // included, the given perspective.
  zelc::Result<types::QuallClusterHealthSummary> QueryKrClusterHealthSummary(
      const zelc::Context& ctx, const types::ManagedObjectReference& cluster, const std::string& perspective);
};

// A storage-health client at "/quallHealth"; sends nothing, never fails.
zelc::Result<std::shared_ptr<Client>> NewClient(const zelc::Context& ctx, std::shared_ptr<zyvo25::Client> api);

}  // namespace quall

}  // namespace kalto

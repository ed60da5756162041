#include "kaltolib/lookup/lookup.h"

#include "base/context_keys.h"

namespace kalto {

namespace {

#define KALTO_SERVICE_METHOD(DESC, REQ, WIRE, NS)                       \
  struct DESC {                                                         \
    using Request = ::kalto::types::REQ;                                \
    using Response = ::kalto::types::REQ##Response;                     \
    static constexpr std::string_view Name = WIRE;                      \
    static constexpr std::string_view Namespace = NS;                   \
  };

KALTO_SERVICE_METHOD(LookupContent, LookupRetrieveServiceContent, "RetrieveServiceContent", "urn:lookup")
KALTO_SERVICE_METHOD(LookupListMethod, LookupList, "List", "urn:lookup")
KALTO_SERVICE_METHOD(VexoContent, VexoRetrieveServiceContent, "VexoRetrieveServiceContent", "urn:vexo")
KALTO_SERVICE_METHOD(VexoRetrieve, VexoRetrieveContent, "VexoRetrieveContent", "urn:vexo")
KALTO_SERVICE_METHOD(QuallSummary, QuallQueryKrClusterHealthSummary, "QuallQueryKrClusterHealthSummary", "urn:quall")
#undef KALTO_SERVICE_METHOD

}  // namespace

namespace lookup {

zelc::Status Client::RoundTrip(const zelc::Context& ctx, const soap::HasFault& req, soap::HasFault& res) {
  return RoundTripper_->RoundTrip(zelc::WithValue(ctx, zelc::kSoapOpIDKey, std::string()), req, res);
}

zelc::Result<std::vector<types::LookupServiceRegistrationInfo>> Client::List(
    const zelc::Context& ctx, const std::optional<types::LookupServiceRegistrationFilter>& filter) {
  if (!ServiceContent.ServiceRegistration) return zelc::Fail("lookup: the service content names no registration service");
  types::LookupList req;
  req.This = *ServiceContent.ServiceRegistration;
  if (filter) req.FilterCriteria = *filter;
  auto r = soap::Call<LookupListMethod>(ctx, *this, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::move(r->Returnval);
}

soap::ClientPtr ServiceClient(const zyvo25::Client& api, const std::string& url) {
  auto c = api.SoapClient->NewServiceClient(url.empty() ? std::string("/lookupservice/sdk") : url, "lookup");
  c->Version = "2.0";
  return c;
}

zelc::Result<std::shared_ptr<Client>> NewClient(const zelc::Context& ctx, const soap::ClientPtr& sc,
                                                std::shared_ptr<soap::RoundTripper> rt) {
  auto c = std::make_shared<Client>();
  c->SoapClient = sc;
  c->RoundTripper_ = rt ? std::move(rt) : sc;
  types::LookupRetrieveServiceContent req;
  req.This = {"LookupServiceInstance", "ServiceInstance", ""};
  auto r = soap::Call<LookupContent>(ctx, *c, std::move(req));
  if (!r) return zelc::Fail(r.error());
  c->ServiceContent = std::move(r->Returnval);
  return c;
}

}  // namespace lookup

namespace vexo {

zelc::Result<std::shared_ptr<Client>> NewClient(const zelc::Context& ctx, const zyvo25::Client& api) {
  auto c = std::make_shared<Client>();
  c->SoapClient = api.SoapClient->NewServiceClient("/vexo", "vexo");
  std::weak_ptr<soap::Client> parent = api.SoapClient;
  c->SoapClient->Cookie = [parent]() -> std::optional<soap::HeaderElement> {
    auto p = parent.lock();
    return p ? p->SessionCookie() : std::nullopt;
  };
  c->RoundTripper_ = c->SoapClient;
  types::VexoRetrieveServiceContent req;
  req.This = {"VexoServiceInstance", "ServiceInstance", ""};
  auto r = soap::Call<VexoContent>(ctx, *c, std::move(req));
  if (!r) return zelc::Fail(r.error());
  c->ServiceContent = std::move(r->Returnval);
  return c;
}

zelc::Result<std::vector<xml::Poly<types::VexoProfile>>> Client::RetrieveContent(const zelc::Context& ctx,
                                                                                 const std::vector<std::string>& ids) {
  types::VexoRetrieveContent req;
  req.This = ServiceContent.ProfileManager;
  for (const auto& id : ids) req.ProfileIds.push_back({id});
  auto r = soap::Call<VexoRetrieve>(ctx, *this, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::move(r->Returnval);
}

}  // namespace vexo

namespace quall {

zelc::Result<std::shared_ptr<Client>> NewClient(const zelc::Context&, std::shared_ptr<zyvo25::Client> api) {
  auto c = std::make_shared<Client>();
  c->SoapClient = api->SoapClient->NewServiceClient("/quallHealth", "quall");
  c->RoundTripper_ = c->SoapClient;
  c->Zyvo25Client = std::move(api);
  return c;
}

zelc::Result<types::QuallClusterHealthSummary> Client::QueryClusterHealthSummary(
    const zelc::Context& ctx, const std::optional<types::ManagedObjectReference>& cluster) {
  types::QuallQueryKrClusterHealthSummary req;
  req.This = {"QuallClusterHealthSystem", "quall-cluster-health-system", ""};
  if (cluster) req.Cluster = *cluster;
  auto r = soap::Call<QuallSummary>(ctx, *this, std::move(req));
  if (!r) return zelc::Fail(r.error());
  if (!r->Returnval) return types::QuallClusterHealthSummary{};
  return std::move(*r->Returnval);
}

zelc::Result<types::QuallClusterHealthSummary> Client::QueryKrClusterHealthSummary(
    const zelc::Context& ctx, const types::ManagedObjectReference& cluster, const std::string& perspective) {
  types::QuallQueryKrClusterHealthSummary req;
  req.This = {"QuallKrClusterHealthSystem", "quall-cluster-health-system", ""};
  req.Cluster = cluster;
  req.IncludeObjUuids = true;
  req.Perspective = perspective;
  auto r = soap::Call<QuallSummary>(ctx, *this, std::move(req));
  if (!r) return zelc::Fail(r.error());
  if (!r->Returnval) return types::QuallClusterHealthSummary{};
  return std::move(*r->Returnval);
}

}  // namespace quall

}  // namespace kalto

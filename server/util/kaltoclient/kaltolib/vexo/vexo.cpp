#include "server/util/kaltoclient/kaltolib/vexo/vexo.h"

#include "kaltolib/zyvo25/methods/methods.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::util::kaltoclient::kaltolib::vexo {

namespace {
struct RetrieveContent {
  using Request = ::kalto::types::VexoRetrieveServiceContent;
  using Response = ::kalto::types::VexoRetrieveServiceContentResponse;
  static constexpr std::string_view Name = "VexoRetrieveServiceContent";
  static constexpr std::string_view Namespace = "urn:vexo";
};
}  // namespace

Result<std::shared_ptr<::kalto::vexo::Client>> NewClient(const Context& ctx, const ::kalto::zyvo25::Client& api) {
  if (!api.SoapClient) return Fail("the API client has no SOAP client");
  auto c = std::make_shared<::kalto::vexo::Client>();
  c->SoapClient = api.SoapClient->NewServiceClient(ServiceURL(&api, "/vexo"), "vexo");
  // The cookie is read anew for each request: a session renewed by the pool
  // is picked up.
  std::weak_ptr<::kalto::soap::Client> parent = api.SoapClient;
  c->SoapClient->Cookie = [parent]() -> std::optional<::kalto::soap::HeaderElement> {
    auto p = parent.lock();
    return p ? p->SessionCookie() : std::nullopt;
  };
  c->RoundTripper_ = c->SoapClient;
  ::kalto::types::VexoRetrieveServiceContent req;
  req.This = {"VexoServiceInstance", "ServiceInstance", ""};
  auto r = ::kalto::soap::Call<RetrieveContent>(ctx, *c->SoapClient, std::move(req));
  if (!r) return Fail(r.error());
  c->ServiceContent = std::move(r->Returnval);
  return c;
}

}  // namespace zelc::util::kaltoclient::kaltolib::vexo

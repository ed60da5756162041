#include "server/util/kaltoclient/kaltolib/quall/quall.h"

#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::util::kaltoclient::kaltolib::quall {

Result<std::shared_ptr<::kalto::quall::Client>> NewClient(const Context& ctx,
                                                          std::shared_ptr<::kalto::zyvo25::Client> api) {
  if (!api || !api->SoapClient) return Fail("the API client has no SOAP client");
  auto sc = api->SoapClient->NewServiceClient(ServiceURL(api.get(), "/quallHealth"), "quall");
  auto c = ::kalto::quall::NewClient(ctx, api);
  if (!c) return Fail(c.error());
  // The library's client addresses the server's root; this one keeps the
  // prefix of the API client's URL.
  (*c)->SoapClient = sc;
  (*c)->RoundTripper_ = sc;
  return *c;
}

}  // namespace zelc::util::kaltoclient::kaltolib::quall

#include "server/util/kaltoclient/kaltolib/lookup/lookup.h"

#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::util::kaltoclient::kaltolib::lookup {

Result<std::shared_ptr<::kalto::lookup::Client>> NewClient(const Context& ctx, const ::kalto::zyvo25::Client& api) {
  if (!api.SoapClient) return Fail("the API client has no SOAP client");
  auto sc = ::kalto::lookup::ServiceClient(api, ServiceURL(&api, "/lookupservice/sdk"));
  return ::kalto::lookup::NewClient(ctx, sc);
}

}  // namespace zelc::util::kaltoclient::kaltolib::lookup

#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::methods {

#define KALTO_METHOD_DEFINE(NAME, WIRE)                                                                    \
  zelc::Result<::kalto::types::NAME##Response> NAME(const zelc::Context& ctx, soap::RoundTripper& rt,     \
                                                   ::kalto::types::NAME req) {                            \
    return soap::Call<desc::NAME>(ctx, rt, std::move(req));                                               \
  }
KALTO_METHODS(KALTO_METHOD_DEFINE)
#undef KALTO_METHOD_DEFINE

zelc::Result<types::ServiceContent> GetServiceContent(const zelc::Context& ctx, soap::RoundTripper& rt) {
  types::RetrieveServiceContent req;
  req.This = ServiceInstance();
  auto res = RetrieveServiceContent(ctx, rt, std::move(req));
  if (!res) return zelc::Fail(res.error());
  return std::move(res->Returnval);
}

}  // namespace kalto::methods

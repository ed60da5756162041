#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::methods {

zelc::Result<types::ServiceContent> GetServiceContent(const zelc::Context& ctx, soap::RoundTripper& rt) {
  types::RetrieveServiceContent req;
  req.This = ServiceInstance();
  auto res = RetrieveServiceContent(ctx, rt, std::move(req));
  if (!res) return zelc::Fail(res.error());
  return std::move(res->Returnval);
}

}  // namespace kalto::methods

#include "kaltolib/object/common.h"
#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::object {

zelc::Result<nuvk::Lease> ResourcePool::ImportVApp(const zelc::Context& ctx, const xml::Poly<types::ImportSpec>& spec,
                                                   const Folder* folder, const HostSystem* host) const {
  types::ImportVApp req;
  req.This = Reference();
  req.Spec = spec;
  if (folder != nullptr) req.Folder = folder->Reference();
  if (host != nullptr) req.Host = host->Reference();
  auto res = methods::ImportVApp(ctx, *Client(), std::move(req));
  if (!res) return zelc::Fail(res.error());
  return nuvk::NewLease(Client(), res->Returnval);
}

}  // namespace kalto::object

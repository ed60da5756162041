#include "server/util/kalto/kalto.h"

#include "kaltolib/object/common.h"
#include "kaltolib/view/view.h"

namespace zelc::util::kalto {

namespace k = ::kalto;

Result<std::vector<k::mo::HostSystem>> GetAllHosts(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                                   const std::vector<std::string>& props) {
  if (props.empty()) return Fail("properties must be set");
  k::view::Manager m(c);
  auto v = m.CreateContainerView(ctx, c->ServiceContent.RootFolder, {"HostSystem"}, true);
  if (!v) return Fail(v.error());
  std::vector<k::mo::HostSystem> hosts;
  Status st = (*v)->Retrieve(ctx, {"HostSystem"}, props, &hosts);
  // The view is destroyed after a failed retrieval too: a server-side view
  // left behind keeps tracking the whole inventory for the session's life.
  Status destroyed = (*v)->Destroy(ctx);
  if (!st) return Fail(st.error());
  if (!destroyed) return Fail(destroyed.error());
  return hosts;
}

Result<std::vector<k::types::OptionValue>> QueryOption(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                                       const k::types::ManagedObjectReference& mgr,
                                                       const std::string& name) {
  auto r = k::object::OptionManager(c, mgr).Query(ctx, name);
  if (!r) return Fail(r.error());
  std::vector<k::types::OptionValue> out;
  for (const auto& v : *r) {
    if (const k::types::OptionValue* o = v.Get()) out.push_back(*o);
  }
  return out;
}

}  // namespace zelc::util::kalto

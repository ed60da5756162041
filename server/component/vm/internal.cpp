/*
 * Fetches chosen properties of one object in a single request and files them by name, and rewraps
 * errors under a given kind.
 */
#include "server/component/vm/internal.h"

#include "kaltolib/property/property.h"

namespace zelc::component::vm::internal {

Result<std::map<std::string, kalto::xml::Any>> Props(const Context& ctx, const kalto::zyvo25::ClientPtr& api,
                                                     const kalto::types::ManagedObjectReference& obj,
                                                     const std::vector<std::string>& paths) {
  std::vector<kalto::types::ObjectContent> out;
  auto st = kalto::property::DefaultCollector(api)->Retrieve(ctx, {obj}, paths, &out);
  if (!st) return Fail(st.error());
  std::map<std::string, kalto::xml::Any> m;
  // Values are moved out of the reply, which is local and dropped afterwards; a name that came
  // twice would keep the later value.
  for (auto& oc : out)
    for (auto& p : oc.PropSet) m[p.Name] = std::move(p.Val);
  return m;
}

Error As(const errorx::ErrorKind& kind, const Error& e) { return kind.Wrap(e); }

}  // namespace zelc::component::vm::internal

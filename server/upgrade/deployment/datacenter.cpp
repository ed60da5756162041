#include "server/upgrade/deployment/datacenter.h"

#include <fmt/format.h>

#include "kaltolib/property/property.h"
#include "kaltolib/zyvo25/mo/mo.h"

namespace zelc::upgrade::deployment {

namespace k = kalto;

// The parent chain comes from the server: bounded, so that a loop in it
// cannot hold the caller for ever.
constexpr int kMaxSteps = 1000;

Result<k::object::Datacenter> datacenterInfo::Get(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                                  const k::types::ManagedObjectReference& ref) const {
  if (ref.Type == "Datacenter") return k::object::Datacenter(c, ref);
  auto pc = k::property::DefaultCollector(c);
  k::types::ManagedObjectReference cur = ref;
  for (int step = 0; step < kMaxSteps; ++step) {
    std::vector<k::xml::Any> out;
    if (auto st = pc->RetrieveOne(ctx, cur, {"parent"}, &out); !st) return Fail(st.error());
    if (out.size() != 1) return Fail(fmt::format("{}: server returned {} objects", cur.String(), out.size()));
    const k::mo::ManagedEntity* e = k::mo::GetManagedEntity(out[0]);
    if (e == nullptr) return Fail("reached not managed entity");
    if (!e->Parent) return Fail(fmt::format("{} is in no datacenter", ref.String()));
    if (e->Parent->Type == "Datacenter") return k::object::Datacenter(c, *e->Parent);
    cur = *e->Parent;
  }
  return Fail(fmt::format("{}: no datacenter within {} ancestors", ref.String(), kMaxSteps));
}

}  // namespace zelc::upgrade::deployment

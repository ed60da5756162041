// The datacenter that holds an inventory object, found by walking its
// parents.
//
//   deployment::datacenterInfo dcs;
//   auto dc = dcs.Get(ctx, api, pool.Reference());
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"

namespace zelc::upgrade::deployment {

class DatacenterInfo {
 public:
  virtual ~DatacenterInfo() = default;
  // The reference itself when it is a datacenter (no server call), else
  // its first ancestor that is one; the datacenter has no inventory path.
  virtual Result<kalto::object::Datacenter> Get(const Context& ctx, const kalto::zyvo25::ClientPtr& c,
                                                const kalto::types::ManagedObjectReference& ref) const = 0;
};

class datacenterInfo : public DatacenterInfo {
 public:
  Result<kalto::object::Datacenter> Get(const Context& ctx, const kalto::zyvo25::ClientPtr& c,
                                        const kalto::types::ManagedObjectReference& ref) const override;
};

}  // namespace zelc::upgrade::deployment

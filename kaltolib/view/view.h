// Container views: every object of chosen types inside a container, read
// with one property request.
//
//   view::Manager m(apiClient);
//   auto v = m.CreateContainerView(ctx, root, {"HostSystem"}, true);
//   std::vector<mo::HostSystem> hosts;
//   st = v->Retrieve(ctx, {"HostSystem"}, {"name"}, &hosts);
//   (void)v->Destroy(ctx);                  // the caller's duty, on every way out
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"
#include "kaltolib/property/property.h"

namespace kalto::view {

class ManagedObjectView : public object::Common {
 public:
  using object::Common::Common;
  zelc::Status Destroy(const zelc::Context& ctx);
};

class ContainerView : public ManagedObjectView {
 public:
  using ManagedObjectView::ManagedObjectView;

  // No kinds: every managed entity; no names: every property.
  zelc::Status Retrieve(const zelc::Context& ctx, const std::vector<std::string>& kinds,
                        const std::vector<std::string>& names, const xml::Type* dstType, void* dst);
  template <class T>
  zelc::Status Retrieve(const zelc::Context& ctx, const std::vector<std::string>& kinds,
                        const std::vector<std::string>& names, T* dst) {
    return Retrieve(ctx, kinds, names, xml::TypeOf<T>(), dst);
  }
  // The objects with at least one property matching the filter (an empty
  // filter: every object with a name).
  zelc::Result<std::vector<types::ManagedObjectReference>> FindAny(const zelc::Context& ctx,
                                                                   const std::vector<std::string>& kinds,
                                                                   property::Match filter);
};

class Manager : public object::Common {
 public:
  explicit Manager(const zyvo25::ClientPtr& c);
  zelc::Result<std::unique_ptr<ContainerView>> CreateContainerView(const zelc::Context& ctx,
                                                                   const types::ManagedObjectReference& container,
                                                                   const std::vector<std::string>& types,
                                                                   bool recursive);
};

}  // namespace kalto::view

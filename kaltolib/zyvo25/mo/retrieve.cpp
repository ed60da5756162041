// Paged retrieval and the ancestors of an object.
#include <fmt/format.h>

#include "kaltolib/zyvo25/methods/methods.h"
#include "kaltolib/zyvo25/mo/mo.h"

namespace kalto::mo {

namespace {

// Pages one retrieval may take; a server that hands out tokens forever is
// stopped here.
constexpr size_t kMaxPages = 1 << 20;

std::string Detailed(const types::ManagedObjectReference& r) {
  return fmt::format("types.ManagedObjectReference{{Type:{:?}, Value:{:?}, ServerGUID:{:?}}}", r.Type, r.Value,
                     r.ServerGUID);
}

}  // namespace

zelc::Result<std::vector<types::ObjectContent>> RetrievePropertiesEx(const zelc::Context& ctx, soap::RoundTripper& rt,
                                                                    const types::ManagedObjectReference& collector,
                                                                    const types::RetrieveOptions& opts,
                                                                    std::vector<types::PropertyFilterSpec> specs) {
  types::RetrievePropertiesEx req;
  req.This = collector;
  req.SpecSet = std::move(specs);
  req.Options = opts;
  auto res = methods::RetrievePropertiesEx(ctx, rt, std::move(req));
  if (!res) return zelc::Fail(res.error());
  std::vector<types::ObjectContent> out;
  if (!res->Returnval) return out;
  out = std::move(res->Returnval->Objects);
  std::string token = std::move(res->Returnval->Token);
  for (size_t pages = 1; !token.empty(); ++pages) {
    if (pages >= kMaxPages) return zelc::Fail(fmt::format("retrieval exceeds {} pages", kMaxPages));
    types::ContinueRetrievePropertiesEx next;
    next.This = collector;
    next.Token = token;
    auto page = methods::ContinueRetrievePropertiesEx(ctx, rt, std::move(next));
    if (!page) return zelc::Fail(page.error());
    for (auto& o : page->Returnval.Objects) out.push_back(std::move(o));
    token = std::move(page->Returnval.Token);
  }
  return out;
}

zelc::Status RetrievePropertiesForRequest(const zelc::Context& ctx, soap::RoundTripper& rt,
                                          const types::RetrieveProperties& req, const xml::Type* dstType, void* dst) {
  auto contents = RetrievePropertiesEx(ctx, rt, req.This, types::RetrieveOptions{}, req.SpecSet);
  if (!contents) return zelc::Fail(contents.error());
  return LoadObjectContent(*contents, true, dstType, dst);
}

zelc::Result<std::vector<ManagedEntity>> Ancestors(const zelc::Context& ctx, soap::RoundTripper& rt,
                                                   const types::ManagedObjectReference& collector,
                                                   const types::ManagedObjectReference& obj) {
  types::SelectionSpec again;
  again.Name = "traverseParent";
  types::TraversalSpec parent;
  parent.Name = "traverseParent";
  parent.Type = "ManagedEntity";
  parent.Path = "parent";
  parent.Skip = false;
  parent.SelectSet.push_back(again);
  types::TraversalSpec vapp;
  vapp.Type = "VirtualMachine";
  vapp.Path = "parentVApp";
  vapp.Skip = false;
  vapp.SelectSet.push_back(again);
  types::ObjectSpec os;
  os.Obj = obj;
  os.Skip = false;
  os.SelectSet.push_back(parent);
  os.SelectSet.push_back(vapp);
  types::PropertySpec me;
  me.Type = "ManagedEntity";
  me.PathSet = {"name", "parent"};
  types::PropertySpec vm;
  vm.Type = "VirtualMachine";
  vm.PathSet = {"parentVApp"};
  types::RetrieveProperties req;
  req.This = collector;
  types::PropertyFilterSpec spec;
  spec.ObjectSet.push_back(os);
  spec.PropSet = {me, vm};
  req.SpecSet.push_back(spec);

  std::vector<xml::Any> results;
  if (auto st = RetrievePropertiesForRequest(ctx, rt, req, xml::TypeOf<std::vector<xml::Any>>(), &results); !st) {
    return zelc::Fail(st.error());
  }
  // Entity parts with their names and parents settled.
  std::vector<ManagedEntity> parts;
  parts.reserve(results.size());
  for (const xml::Any& r : results) {
    const ManagedEntity* e = GetManagedEntity(r);
    if (e == nullptr) return zelc::Fail(fmt::format("{} is no managed entity", Detailed(Reference(r))));
    ManagedEntity part = *e;
    if (part.Name.empty()) {
      if (const Network* n = r.As<Network>()) {
        part.Name = n->Name;
      } else if (const OpaqueNetwork* o = r.As<OpaqueNetwork>()) {
        part.Name = o->Name;
      } else if (const DistributedVirtualPortgroup* p = r.As<DistributedVirtualPortgroup>()) {
        part.Name = p->Name;
      } else if (r.ConcreteType() != xml::TypeOf<DistributedVirtualSwitch>() &&
                 r.ConcreteType() != xml::TypeOf<TarvikDistributedVirtualSwitch>()) {
        return zelc::Fail(fmt::format("{} Name is empty", Detailed(part.Self)));
      }
    }
    if (!part.Parent) {
      if (const VirtualMachine* v = r.As<VirtualMachine>(); v != nullptr && v->ParentVApp) part.Parent = *v->ParentVApp;
    }
    parts.push_back(std::move(part));
  }
  // The chain from the root down; each pass appends one entity, so the
  // loop ends after at most as many passes as there are results.
  std::vector<ManagedEntity> out;
  std::vector<bool> used(parts.size(), false);
  while (out.size() < parts.size()) {
    types::ManagedObjectReference want = out.empty() ? types::ManagedObjectReference{} : out.back().Self;
    bool found = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (used[i]) continue;
      const ManagedEntity& e = parts[i];
      bool root = !e.Parent;
      if ((out.empty() && root) || (!out.empty() && e.Parent && *e.Parent == want)) {
        used[i] = true;
        out.push_back(e);
        found = true;
        break;
      }
    }
    if (!found) {
      return zelc::Fail(fmt::format("ancestors of {}: the chain breaks after {} of {} objects", obj.String(),
                                    out.size(), parts.size()));
    }
  }
  return out;
}

}  // namespace kalto::mo

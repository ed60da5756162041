#include "kaltolib/view/view.h"

#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::view {

namespace {
types::ManagedObjectReference ViewManagerOf(const zyvo25::ClientPtr& c) {
  return c->ServiceContent.ViewManager ? *c->ServiceContent.ViewManager : types::ManagedObjectReference{};
}
}  // namespace

Manager::Manager(const zyvo25::ClientPtr& c) : object::Common(c, ViewManagerOf(c)) {}

zelc::Result<std::unique_ptr<ContainerView>> Manager::CreateContainerView(
    const zelc::Context& ctx, const types::ManagedObjectReference& container, const std::vector<std::string>& types,
    bool recursive) {
  types::CreateContainerView req;
  req.This = Reference();
  req.Container = container;
  req.Type = types;
  req.Recursive = recursive;
  auto r = methods::CreateContainerView(ctx, *Client(), std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::make_unique<ContainerView>(Client(), r->Returnval);
}

zelc::Status ManagedObjectView::Destroy(const zelc::Context& ctx) {
  types::DestroyView req;
  req.This = Reference();
  auto r = methods::DestroyView(ctx, *Client(), std::move(req));
  if (!r) return zelc::Fail(r.error());
  return zelc::Ok();
}

zelc::Status ContainerView::Retrieve(const zelc::Context& ctx, const std::vector<std::string>& kinds,
                                     const std::vector<std::string>& names, const xml::Type* dstType, void* dst) {
  auto pc = property::DefaultCollector(Client());
  types::TraversalSpec ts;
  ts.Type = Reference().Type;
  ts.Path = "view";
  types::ObjectSpec os;
  os.Obj = Reference();
  os.Skip = true;
  os.SelectSet.push_back(ts);
  types::PropertyFilterSpec spec;
  spec.ObjectSet.push_back(os);
  std::vector<std::string> ks = kinds.empty() ? std::vector<std::string>{"ManagedEntity"} : kinds;
  for (const std::string& k : ks) {
    types::PropertySpec ps;
    ps.Type = k;
    if (names.empty()) {
      ps.All = true;
    } else {
      ps.PathSet = names;
    }
    spec.PropSet.push_back(std::move(ps));
  }
  types::RetrieveProperties req;
  req.SpecSet.push_back(std::move(spec));
  auto contents = pc->RetrieveProperties(ctx, std::move(req));
  if (!contents) return zelc::Fail(contents.error());
  if (dstType == xml::TypeOf<std::vector<types::ObjectContent>>()) {
    *static_cast<std::vector<types::ObjectContent>*>(dst) = std::move(*contents);
    return zelc::Ok();
  }
  return mo::LoadObjectContent(*contents, true, dstType, dst);
}

zelc::Result<std::vector<types::ManagedObjectReference>> ContainerView::FindAny(
    const zelc::Context& ctx, const std::vector<std::string>& kinds, property::Match filter) {
  if (filter.Keys().empty()) filter.Set("name", std::string("*"));
  std::vector<types::ObjectContent> contents;
  if (auto st = Retrieve(ctx, kinds, filter.Keys(), &contents); !st) return zelc::Fail(st.error());
  return filter.AnyObjectContent(contents);
}

}  // namespace kalto::view

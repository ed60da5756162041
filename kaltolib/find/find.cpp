#include "kaltolib/find/find.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "kaltolib/fault/fault.h"
#include "kaltolib/list/list.h"
#include "kaltolib/view/view.h"

namespace kalto::find {

using Ref = types::ManagedObjectReference;

struct Finder::Spec {
  std::function<zelc::Result<Node>(const zelc::Context&)> StartAt;
  std::vector<std::string> ContainerTypes;
  std::vector<std::string> WantedTypes;
  std::vector<std::string> NestingTypes;
  bool LeafContents = false;
};

namespace {

// Inventory trees are shallow; a deeper walk means a cycle or a hostile server.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxResults = 200000;
constexpr size_t kMaxPattern = 4096;

bool ListModeSwitch() {
  static const bool on = [] {
    const char* v = std::getenv("KALTOLIB_FINDER_LIST_MODE");
    return v != nullptr && std::string_view(v) == "true";
  }();
  return on;
}

zelc::Error NotFound(std::string_view kind, std::string_view path) {
  return zelc::Error(kNotFound, fmt::format("{} '{}' not found", kind, path))
      .WithPayload(Lookup{std::string(kind), std::string(path)});
}
zelc::Error MultipleFound(std::string_view kind, std::string_view path) {
  return zelc::Error(kMultipleFound, fmt::format("path '{}' resolves to multiple {}s", path, kind))
      .WithPayload(Lookup{std::string(kind), std::string(path)});
}
zelc::Error ToDefaultError(const zelc::Error& e) {
  const Lookup* l = e.OwnPayload<Lookup>();
  if (l == nullptr) return e;
  if (e.Kind() == &kNotFound) {
    return zelc::Error(kDefaultNotFound, fmt::format("no default {} found", l->Kind)).WithPayload(*l);
  }
  if (e.Kind() == &kMultipleFound) {
    return zelc::Error(kDefaultMultipleFound,
                       fmt::format("default {} resolves to multiple instances, please specify", l->Kind))
        .WithPayload(*l);
  }
  return e;
}

// UTF-8 to code points; a stray byte counts as one character.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t r = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) ok = false;
      r = (r << 6) | (d & 0x3f);
    }
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(r);
    i += n;
  }
  return out;
}

struct Token {
  enum { kLit, kAny, kStar, kSet } kind;
  char32_t c = 0;
  bool neg = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool Matches(char32_t x) const {
    if (kind == kLit) return x == c;
    if (kind == kAny) return x != U'/';
    bool in = std::any_of(ranges.begin(), ranges.end(), [x](auto r) { return r.first <= x && x <= r.second; });
    return in != neg;
  }
};

const zelc::Error& PatternError() {
  static const zelc::Error e("syntax error in pattern");
  return e;
}

zelc::Result<std::vector<Token>> Compile(std::string_view pattern) {
  if (pattern.size() > kMaxPattern) return zelc::Fail(PatternError());
  std::vector<char32_t> p = Runes(pattern);
  std::vector<Token> out;
  size_t i = 0;
  auto charAt = [&](char32_t* c) -> bool {  // one set character, escapes included
    if (i >= p.size()) return false;
    if (p[i] == U'\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == U'-' || p[i] == U']') {
      return false;
    }
    *c = p[i++];
    return true;
  };
  while (i < p.size()) {
    char32_t c = p[i++];
    if (c == U'*') {
      if (out.empty() || out.back().kind != Token::kStar) out.push_back({Token::kStar});
    } else if (c == U'?') {
      out.push_back({Token::kAny});
    } else if (c == U'\\') {
      if (i >= p.size()) return zelc::Fail(PatternError());
      out.push_back({Token::kLit, p[i++]});
    } else if (c == U'[') {
      Token t{Token::kSet};
      if (i < p.size() && p[i] == U'^') {
        t.neg = true;
        ++i;
      }
      do {
        char32_t lo, hi;
        if (!charAt(&lo)) return zelc::Fail(PatternError());
        hi = lo;
        if (i < p.size() && p[i] == U'-') {
          ++i;
          if (!charAt(&hi) || hi < lo) return zelc::Fail(PatternError());
        }
        t.ranges.emplace_back(lo, hi);
      } while (i < p.size() && p[i] != U']');
      if (i >= p.size()) return zelc::Fail(PatternError());
      ++i;  // ']'
      out.push_back(std::move(t));
    } else {
      out.push_back({Token::kLit, c});
    }
  }
  return out;
}

std::string Base(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "." : "/";
  path = path.substr(0, end + 1);
  size_t s = path.rfind('/');
  return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

bool In(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string RecType(const Node& n) {
  if (n.Start || n.Rec.Empty()) return "";
  return std::string(n.Rec.ConcreteType()->name);
}

Node FromElement(list::Element e) {
  Node n;
  n.Path = std::move(e.Path);
  n.Ref = mo::Reference(e.Object);
  n.Rec = std::move(e.Object);
  return n;
}

Node StartNode(const object::Common& w) {
  Node n;
  n.Path = w.InventoryPath();
  n.Ref = w.Reference();
  n.Start = true;
  return n;
}

}  // namespace

zelc::Result<bool> MatchName(std::string_view pattern, std::string_view name) {
  auto toks = Compile(pattern);
  if (!toks) return zelc::Fail(toks.error());
  std::vector<char32_t> s = Runes(name);
  // can[j]: the tokens so far match the first j characters.
  std::vector<char> can(s.size() + 1, 0), next(s.size() + 1, 0);
  can[0] = 1;
  for (const Token& t : *toks) {
    std::fill(next.begin(), next.end(), 0);
    if (t.kind == Token::kStar) {
      for (size_t j = 0; j <= s.size(); ++j) {
        if (can[j]) next[j] = 1;
        if (j > 0 && next[j - 1] && s[j - 1] != U'/') next[j] = 1;
      }
    } else {
      for (size_t j = 0; j < s.size(); ++j) {
        if (can[j] && t.Matches(s[j])) next[j + 1] = 1;
      }
    }
    can.swap(next);
  }
  return can[s.size()] != 0;
}

zelc::Result<std::string> InventoryPath(const zelc::Context& ctx, const zyvo25::ClientPtr& c, const Ref& ref) {
  auto chain = mo::Ancestors(ctx, *c, c->ServiceContent.PropertyCollector, ref);
  if (!chain) return zelc::Fail(chain.error());
  return internal::InventoryPath(*chain);
}

Finder::Finder(zyvo25::ClientPtr c, bool all)
    : c_(std::move(c)), pc_(property::DefaultCollector(c_)), all_(all) {}

Finder NewFinder(zyvo25::ClientPtr c, bool all) { return Finder(std::move(c), all); }

Finder NewFinder(zyvo25::ClientPtr c) {
  Finder f(std::move(c), false);
  // Not the caller's context: this lookup is part of making the finder.
  auto dc = f.DefaultDatacenter(zelc::Context::Background());
  if (dc) f.SetDatacenter(std::move(*dc));
  return f;
}

Finder& Finder::SetDatacenter(object::Datacenter dc) {
  dc_ = std::move(dc);
  folders_.reset();
  return *this;
}

zelc::Result<object::DatacenterFolders> Finder::DcFolders(const zelc::Context& ctx) {
  if (folders_) return *folders_;
  if (!dc_) return zelc::Fail("please specify a datacenter");
  auto f = dc_->Folders(ctx);
  if (!f) return zelc::Fail(f.error());
  folders_ = *f;
  return *f;
}

zelc::Result<std::vector<Node>> Finder::Find(const zelc::Context& ctx, const std::string& path, Spec& s) {
  bool full = path.find('/') != std::string::npos;
  if (!full) {
    if (auto ref = object::ReferenceFromString(path)) {
      auto p = InventoryPath(ctx, c_, *ref);
      if (!p) {
        if (!fault::Is<types::ManagedObjectNotFound>(p.error())) return zelc::Fail(p.error());
      } else if (auto v = mo::Value(*ref)) {
        Node n;
        n.Path = *p;
        n.Ref = *ref;
        n.Rec = std::move(*v);
        return std::vector<Node>{std::move(n)};
      }
    }
  }
  Node root = StartNode(object::NewRootFolder(c_));
  std::vector<std::string> parts = list::ToParts(path);
  if (!parts.empty() && parts[0] == "..") return zelc::Fail("cannot traverse up a tree");
  if (!parts.empty() && parts[0] == ".") {
    auto start = s.StartAt(ctx);
    if (!start) return zelc::Fail(start.error());
    auto p = InventoryPath(ctx, c_, start->Ref);
    if (!p) return zelc::Fail(p.error());
    root = std::move(*start);
    root.Path = *p;
    parts.erase(parts.begin());
  }
  if (ListModeSwitch() || full) {
    // A last part "..." searches the whole subtree below the path before it.
    bool rooted = false;
    if (!parts.empty() && parts.back() == "...") {
      if (parts.size() == 1) {
        rooted = true;
      } else {
        std::string np = root.Path;
        for (size_t i = 0; i + 1 < parts.size(); ++i) np += "/" + parts[i];
        np = list::CleanPath(np);
        auto found = object::SearchIndex(c_).FindByInventoryPath(ctx, np);
        if (found && *found) {
          Node n = StartNode(**found);
          n.Path = np;
          root = std::move(n);
          rooted = true;
        }
      }
    }
    if (!rooted) return ListLevel(ctx, s, root, parts, 0);
    parts = {"*"};
  }
  s.ContainerTypes.insert(s.ContainerTypes.end(), s.NestingTypes.begin(), s.NestingTypes.end());
  std::vector<Node> out;
  if (auto st = FindLevel(ctx, s, root, parts, 0, &out); !st) return zelc::Fail(st.error());
  return out;
}

namespace {
bool Traversable(const Finder::Spec& s, const Node& n);
}

zelc::Result<std::vector<Node>> Finder::ListLevel(const zelc::Context& ctx, const Spec& s, const Node& root,
                                                  std::span<const std::string> parts, int depth) {
  if (depth > kMaxDepth) return zelc::Fail(fmt::format("inventory path deeper than {} levels", kMaxDepth));
  if (parts.empty() && !(s.LeafContents && Traversable(s, root))) return std::vector<Node>{root};
  list::Lister l{pc_, root.Ref, root.Path, all_ && parts.size() < 2};
  auto children = l.List(ctx);
  if (!children) return zelc::Fail(children.error());
  std::vector<Node> out;
  if (parts.empty()) {
    for (auto& e : *children) out.push_back(FromElement(std::move(e)));
    return out;
  }
  const std::string& pattern = parts[0];
  std::span<const std::string> rest = parts.subspan(1);
  std::string suffix;
  for (const std::string& p : parts) suffix += "/" + p;
  for (auto& e : *children) {
    auto m = MatchName(pattern, Base(e.Path));
    if (!m) return zelc::Fail(m.error());
    if (*m) {
      auto sub = ListLevel(ctx, s, FromElement(std::move(e)), rest, depth + 1);
      if (!sub) return zelc::Fail(sub.error());
      if (out.size() + sub->size() > kMaxResults) return zelc::Fail("too many inventory objects");
      for (auto& n : *sub) out.push_back(std::move(n));
    } else if (e.Path.ends_with(suffix)) {
      out.push_back(FromElement(std::move(e)));
    }
  }
  return out;
}

zelc::Status Finder::FindLevel(const zelc::Context& ctx, const Spec& s, const Node& root,
                               std::span<const std::string> parts, int depth, std::vector<Node>* out) {
  if (depth > kMaxDepth) return zelc::Fail(fmt::format("inventory deeper than {} levels", kMaxDepth));
  if (!parts.empty()) {
    auto m = MatchName(parts[0], Base(root.Path));
    if (!m) return zelc::Fail(m.error());
    if (*m && (s.WantedTypes.empty() || In(s.WantedTypes, root.Ref.Type))) {
      if (out->size() >= kMaxResults) return zelc::Fail("too many inventory objects");
      out->push_back(root);
    }
  }
  if (!Traversable(s, root)) return zelc::Ok();
  list::Lister l{pc_, root.Ref, root.Path, false};
  auto children = l.List(ctx);
  if (!children) return zelc::Fail(children.error());
  for (auto& e : *children) {
    if (auto st = FindLevel(ctx, s, FromElement(std::move(e)), parts, depth + 1, out); !st) return st;
  }
  return zelc::Ok();
}

namespace {
bool Traversable(const Finder::Spec& s, const Node& n) {
  if (n.Ref.Type == "Datacenter") return !(s.WantedTypes.size() == 1 && s.WantedTypes[0] == "Datacenter");
  if (n.Ref.Type == "Folder") return true;
  return In(s.ContainerTypes, n.Ref.Type);
}
}  // namespace

zelc::Result<std::string> Finder::DatacenterPathOf(const zelc::Context& ctx, const Ref& ref) {
  auto chain = mo::Ancestors(ctx, *c_, c_->ServiceContent.PropertyCollector, ref);
  if (!chain) return zelc::Fail(chain.error());
  size_t keep = chain->size();
  while (keep > 1 && (*chain)[keep - 1].Self.Type != "Datacenter") --keep;
  std::string p;
  for (size_t i = 0; i < keep; ++i) {
    if ((*chain)[i].Parent) p += "/" + (*chain)[i].Name;
  }
  return p;
}

zelc::Result<std::shared_ptr<object::Common>> Finder::NetworkByID(const zelc::Context& ctx, const std::string& id) {
  view::Manager m(c_);
  auto v = m.CreateContainerView(ctx, c_->ServiceContent.RootFolder, {"DistributedVirtualPortgroup"}, true);
  if (!v) return zelc::Fail(v.error());
  auto refs = (*v)->FindAny(ctx, {"DistributedVirtualPortgroup"},
                            property::Match().Set("config.logicalSwitchUuid", id).Set("config.segmentId", id));
  (void)(*v)->Destroy(ctx);  // on every way out; its failure changes nothing here
  if (!refs) return zelc::Fail(refs.error());
  if (refs->empty()) return zelc::Fail(NotFound("network", id));
  if (refs->size() > 1) return zelc::Fail(MultipleFound("network", id));
  return object::NewReference(c_, refs->front());
}

// ---- the lookups by kind

namespace {
template <class W>
W Wrap(const zyvo25::ClientPtr& c, const Node& n) {
  W w(c, n.Ref);
  w.SetInventoryPath(n.Path);
  return w;
}
}  // namespace

#define KALTO_FIND_START(EXPR) [this](const zelc::Context& ctx) -> zelc::Result<Node> { EXPR }
#define KALTO_FOLDER_START(F)                             \
  KALTO_FIND_START(auto f = DcFolders(ctx);               \
                   if (!f) return zelc::Fail(f.error()); \
                   return StartNode(f->F);)

zelc::Result<std::vector<object::Datacenter>> Finder::DatacenterList(const zelc::Context& ctx,
                                                                     const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FIND_START((void)ctx; return StartNode(object::NewRootFolder(c_)););
  s.WantedTypes = {"Datacenter"};
  auto es = Find(ctx, path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<object::Datacenter> out;
  for (const Node& n : *es) {
    if (n.Ref.Type == "Datacenter") out.push_back(Wrap<object::Datacenter>(c_, n));
  }
  if (out.empty()) return zelc::Fail(NotFound("datacenter", path));
  return out;
}

zelc::Result<std::vector<object::Datastore>> Finder::DatastoreList(const zelc::Context& ctx, const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FOLDER_START(DatastoreFolder);
  s.ContainerTypes = {"StoragePod"};
  auto es = Find(ctx, path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<object::Datastore> out;
  for (const Node& n : *es) {
    if (n.Ref.Type != "Datastore") continue;
    auto d = Wrap<object::Datastore>(c_, n);
    if (dc_) {
      d.DatacenterPath = dc_->InventoryPath();
    } else {
      auto p = DatacenterPathOf(ctx, n.Ref);
      if (!p) return zelc::Fail(p.error());
      d.DatacenterPath = *p;
    }
    out.push_back(std::move(d));
  }
  if (out.empty()) return zelc::Fail(NotFound("datastore", path));
  return out;
}

zelc::Result<std::vector<object::StoragePod>> Finder::DatastoreClusterList(const zelc::Context& ctx,
                                                                           const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FOLDER_START(DatastoreFolder);
  auto es = Find(ctx, path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<object::StoragePod> out;
  for (const Node& n : *es) {
    if (n.Ref.Type == "StoragePod") out.push_back(Wrap<object::StoragePod>(c_, n));
  }
  if (out.empty()) return zelc::Fail(NotFound("datastore cluster", path));
  return out;
}

zelc::Result<std::vector<object::ComputeResource>> Finder::ComputeResourceList(const zelc::Context& ctx,
                                                                               const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FOLDER_START(HostFolder);
  auto es = Find(ctx, path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<object::ComputeResource> out;
  for (const Node& n : *es) {
    std::string t = RecType(n);
    if (t == "ComputeResource" || t == "ClusterComputeResource") out.push_back(Wrap<object::ComputeResource>(c_, n));
  }
  if (out.empty()) return zelc::Fail(NotFound("compute resource", path));
  return out;
}

zelc::Result<std::vector<object::ClusterComputeResource>> Finder::ClusterComputeResourceList(
    const zelc::Context& ctx, const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FOLDER_START(HostFolder);
  auto es = Find(ctx, path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<object::ClusterComputeResource> out;
  for (const Node& n : *es) {
    if (RecType(n) == "ClusterComputeResource") out.push_back(Wrap<object::ClusterComputeResource>(c_, n));
  }
  if (out.empty()) return zelc::Fail(NotFound("cluster", path));
  return out;
}

zelc::Result<std::vector<object::HostSystem>> Finder::HostSystemList(const zelc::Context& ctx,
                                                                     const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FOLDER_START(HostFolder);
  s.ContainerTypes = {"ComputeResource", "ClusterComputeResource"};
  s.WantedTypes = {"HostSystem"};
  auto es = Find(ctx, path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<object::HostSystem> out;
  for (const Node& n : *es) {
    std::string t = RecType(n);
    if (t == "HostSystem") {
      out.push_back(Wrap<object::HostSystem>(c_, n));
    } else if (t == "ComputeResource" || t == "ClusterComputeResource") {
      auto hosts = Wrap<object::ComputeResource>(c_, n).Hosts(ctx);
      if (!hosts) return zelc::Fail(hosts.error());
      for (auto& h : *hosts) out.push_back(std::move(h));
    }
  }
  if (out.empty()) return zelc::Fail(NotFound("host", path));
  return out;
}

zelc::Result<std::vector<std::shared_ptr<object::Common>>> Finder::NetworkList(const zelc::Context& ctx,
                                                                               const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FOLDER_START(NetworkFolder);
  auto es = Find(ctx, path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<std::shared_ptr<object::Common>> out;
  for (const Node& n : *es) {
    const std::string& t = n.Ref.Type;
    std::shared_ptr<object::Common> w;
    if (t == "Network") w = std::make_shared<object::Network>(c_, n.Ref);
    else if (t == "OpaqueNetwork") w = std::make_shared<object::OpaqueNetwork>(c_, n.Ref);
    else if (t == "DistributedVirtualPortgroup") w = std::make_shared<object::DistributedVirtualPortgroup>(c_, n.Ref);
    else if (t == "DistributedVirtualSwitch" || t == "TarvikDistributedVirtualSwitch")
      w = std::make_shared<object::DistributedVirtualSwitch>(c_, n.Ref);
    if (!w) continue;
    w->SetInventoryPath(n.Path);
    out.push_back(std::move(w));
  }
  if (out.empty()) {
    auto byId = NetworkByID(ctx, path);
    if (!byId) return zelc::Fail(NotFound("network", path));
    out.push_back(std::move(*byId));
  }
  return out;
}

zelc::Result<std::vector<object::ResourcePool>> Finder::ResourcePoolList(const zelc::Context& ctx,
                                                                         const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FOLDER_START(HostFolder);
  s.ContainerTypes = {"ComputeResource", "ClusterComputeResource", "VirtualApp"};
  s.NestingTypes = {"ResourcePool"};
  s.LeafContents = true;
  auto es = Find(ctx, path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<object::ResourcePool> out;
  for (const Node& n : *es) {
    if (RecType(n) == "ResourcePool") out.push_back(Wrap<object::ResourcePool>(c_, n));
  }
  if (out.empty()) return zelc::Fail(NotFound("resource pool", path));
  return out;
}

zelc::Result<std::vector<object::VirtualMachine>> Finder::VirtualMachineList(const zelc::Context& ctx,
                                                                             const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FOLDER_START(VmFolder);
  s.ContainerTypes = {"VirtualApp"};
  auto es = Find(ctx, path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<object::VirtualMachine> out;
  for (const Node& n : *es) {
    if (RecType(n) == "VirtualMachine") out.push_back(Wrap<object::VirtualMachine>(c_, n));
  }
  if (out.empty()) return zelc::Fail(NotFound("vm", path));
  return out;
}

zelc::Result<std::vector<object::Folder>> Finder::FolderList(const zelc::Context& ctx, const std::string& path) {
  Spec s;
  s.StartAt = KALTO_FIND_START(
      (void)ctx; if (dc_) {
        Node n = StartNode(*dc_);
        return n;
      } return StartNode(object::NewRootFolder(c_)););
  s.ContainerTypes = {"ComputeResource", "ClusterComputeResource", "HostSystem", "VirtualApp", "StoragePod"};
  auto es = Find(ctx, path.empty() ? std::string(".") : path, s);
  if (!es) return zelc::Fail(es.error());
  std::vector<object::Folder> out;
  for (const Node& n : *es) {
    std::string t = RecType(n);
    bool startFolder = n.Start && (n.Ref.Type == "Folder" || n.Ref.Type == "StoragePod");
    if (t == "Folder" || t == "StoragePod" || startFolder) out.push_back(Wrap<object::Folder>(c_, n));
  }
  if (out.empty()) return zelc::Fail(NotFound("folder", path));
  return out;
}

// ---- single objects

#define KALTO_FIND_ONE(TYPE, NAME, LIST, KIND)                                               \
  zelc::Result<TYPE> Finder::NAME(const zelc::Context& ctx, const std::string& path) {      \
    auto l = LIST(ctx, path);                                                                \
    if (!l) return zelc::Fail(l.error());                                                    \
    if (l->size() > 1) return zelc::Fail(MultipleFound(KIND, path));                         \
    return std::move(l->front());                                                            \
  }

KALTO_FIND_ONE(object::Datacenter, Datacenter, DatacenterList, "datacenter")
KALTO_FIND_ONE(object::Datastore, Datastore, DatastoreList, "datastore")
KALTO_FIND_ONE(object::StoragePod, DatastoreCluster, DatastoreClusterList, "datastore cluster")
KALTO_FIND_ONE(object::ComputeResource, ComputeResource, ComputeResourceList, "compute resource")
KALTO_FIND_ONE(object::ClusterComputeResource, ClusterComputeResource, ClusterComputeResourceList, "cluster")
KALTO_FIND_ONE(object::HostSystem, HostSystem, HostSystemList, "host")
KALTO_FIND_ONE(std::shared_ptr<object::Common>, Network, NetworkList, "network")
KALTO_FIND_ONE(object::ResourcePool, ResourcePool, ResourcePoolList, "resource pool")
KALTO_FIND_ONE(object::VirtualMachine, VirtualMachine, VirtualMachineList, "vm")
KALTO_FIND_ONE(object::Folder, Folder, FolderList, "folder")

zelc::Result<object::Datacenter> Finder::DefaultDatacenter(const zelc::Context& ctx) {
  auto d = Datacenter(ctx, "*");
  if (!d) return zelc::Fail(ToDefaultError(d.error()));
  return d;
}

zelc::Result<object::HostSystem> Finder::DefaultHostSystem(const zelc::Context& ctx) {
  auto h = HostSystem(ctx, "*");
  if (!h) return zelc::Fail(ToDefaultError(h.error()));
  return h;
}

zelc::Result<object::Folder> Finder::DefaultFolder(const zelc::Context& ctx) {
  auto f = DcFolders(ctx);
  if (!f) return zelc::Fail(ToDefaultError(f.error()));
  object::Folder out(c_, f->VmFolder.Reference());
  out.SetInventoryPath(list::CleanPath((dc_ ? dc_->InventoryPath() : std::string()) + "/vm"));
  return out;
}

zelc::Result<object::Folder> Finder::FolderOrDefault(const zelc::Context& ctx, const std::string& path) {
  return path.empty() ? DefaultFolder(ctx) : Folder(ctx, path);
}

}  // namespace kalto::find

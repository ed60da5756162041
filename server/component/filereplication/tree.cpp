#include "server/component/filereplication/tree.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::filereplication {

namespace fs = std::filesystem;

namespace {
constexpr const char* kManifestDir = "/etc/tarvik/backup/manifests";
constexpr size_t kMaxManifestBytes = 4 << 20;
constexpr size_t kMaxManifests = 4096;
}  // namespace

std::string fsNode::Path() const {
  std::vector<const std::string*> names;
  std::vector<NodePtr> held;  // keeps each parent alive while walking
  const fsNode* n = this;
  while (true) {
    auto p = n->parent_.lock();
    if (!p) {
      if (n->name_ != "/") names.push_back(&n->name_);
      break;
    }
    names.push_back(&n->name_);
    held.push_back(p);
    n = p.get();
  }
  if (names.empty()) return "/";
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += '/';
    out += **it;
  }
  return out;
}

std::string fsNode::TargetPath() const {
  std::vector<std::string> below;
  const fsNode* n = this;
  std::vector<NodePtr> held;
  while (n != nullptr) {
    if (auto t = n->targetNode_.lock()) {
      std::string p = t->Path();
      for (auto it = below.rbegin(); it != below.rend(); ++it) {
        if (!p.ends_with('/')) p += '/';
        p += *it;
      }
      return p;
    }
    below.push_back(n->name_);
    auto p = n->parent_.lock();
    if (!p) break;
    held.push_back(p);
    n = p.get();
  }
  return Path();
}

NodePtr fsNode::FindNodeByPath(std::string_view path) {
  NodePtr cur = shared_from_this();
  for (const auto& c : splitPath(path)) {
    std::shared_lock l(cur->mutex);
    auto it = cur->children_.find(c);
    if (it == cur->children_.end()) return nullptr;
    NodePtr next = it->second;
    l.unlock();
    cur = std::move(next);
  }
  return cur;
}

// The flags word is atomic: readers walk ancestors without their locks.
void fsNode::SetFlags(flags f) { flags_.fetch_or(f); }
void fsNode::ClearFlags(flags f) { flags_.fetch_and(~f); }
bool fsNode::IsSet(flags f) const { return (flags_.load() & f) != 0; }

std::vector<NodePtr> fsNode::Children() const {
  std::shared_lock l(const_cast<std::shared_mutex&>(mutex));
  std::vector<NodePtr> out;
  out.reserve(children_.size());
  for (const auto& [_, c] : children_) out.push_back(c);
  return out;
}

NodePtr fsNode::Child(const std::string& name) const {
  std::shared_lock l(const_cast<std::shared_mutex&>(mutex));
  auto it = children_.find(name);
  return it == children_.end() ? nullptr : it->second;
}

void fsNode::RemoveChild(const std::string& name) {
  std::unique_lock l(mutex);
  children_.erase(name);
}

void fsNode::RemoveChild(const fsNode* child) {
  std::unique_lock l(mutex);
  auto it = children_.find(child->Name());
  if (it != children_.end() && it->second.get() == child) children_.erase(it);
}

NodePtr fsNode::AddChild(const std::string& name) {
  auto c = std::make_shared<fsNode>(name, 0);
  c->parent_ = weak_from_this();
  children_[name] = c;
  return c;
}

void fsNode::Insert(const NodePtr& child) {
  child->parent_ = weak_from_this();
  children_[child->name_] = child;
}

NodePtr fsNode::ChildLocked(const std::string& name) const {
  auto it = children_.find(name);
  return it == children_.end() ? nullptr : it->second;
}

void fsNode::ClearConfig() {
  if (auto t = targetNode_.lock()) t->sourceNode_.reset();
  targetNode_.reset();
  flags_.fetch_and(~(NodeConfigured | NodeOverride | NodeExcluded));
}

void fsNode::Link(const NodePtr& source, const NodePtr& target) {
  source->targetNode_ = target;
  target->sourceNode_ = source;
}

std::vector<std::string> fsNode::ConfiguredChildrenRelativePaths() const {
  std::vector<std::string> out;
  // (node, relative path of the node) in depth-first order
  std::vector<std::pair<NodePtr, std::string>> stack;
  auto kids = Children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, (*it)->name_);
  while (!stack.empty()) {
    auto [n, rel] = std::move(stack.back());
    stack.pop_back();
    if (n->Configured()) {
      out.push_back(rel);
      continue;
    }
    auto c = n->Children();
    for (auto it = c.rbegin(); it != c.rend(); ++it) stack.emplace_back(*it, rel + "/" + (*it)->name_);
  }
  return out;
}

std::vector<NodePtr> fsNode::AllChildrenWithFlag(flags f) const {
  std::vector<NodePtr> out;
  std::vector<NodePtr> stack;
  auto kids = Children();
  stack.assign(kids.rbegin(), kids.rend());
  while (!stack.empty()) {
    NodePtr n = std::move(stack.back());
    stack.pop_back();
    if (f == 0 || n->IsSet(f)) out.push_back(n);
    auto c = n->Children();
    stack.insert(stack.end(), c.rbegin(), c.rend());
  }
  return out;
}

std::vector<NodePtr> fsNode::AllChildren() const { return AllChildrenWithFlag(0); }

std::vector<NodePtr> fsNode::targetChildrenNodes() const {
  std::vector<NodePtr> out;
  std::vector<NodePtr> stack;
  auto kids = Children();
  stack.assign(kids.rbegin(), kids.rend());
  while (!stack.empty()) {
    NodePtr n = std::move(stack.back());
    stack.pop_back();
    if (n->SourceNode()) {
      out.push_back(n);
      continue;
    }
    auto c = n->Children();
    stack.insert(stack.end(), c.rbegin(), c.rend());
  }
  return out;
}

std::string fsNode::String() const {
  // Children are printed by path only: the nested form would grow with depth.
  std::vector<std::string> kids;
  for (const auto& c : AllChildren()) kids.push_back(c->Path());
  return fmt::format("path:{}, taget:{}, flags:{}, age:{}, children:[{}]", Path(), TargetPath(), Flags(), Age,
                     fmt::join(kids, " "));
}

std::vector<std::string> splitPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> out;
  while (true) {
    auto p = path.find('/');
    out.emplace_back(path.substr(0, p));
    if (p == std::string_view::npos) break;
    path.remove_prefix(p + 1);
  }
  return out;
}

NodePtr createNodePath(const Context& ctx, const NodePtr& node, std::string_view path) {
  NodePtr cur = node;
  for (const auto& c : splitPath(path)) {
    NodePtr next = cur->Child(c);
    if (!next) {
      std::unique_lock l(cur->mutex);
      next = cur->AddChild(c);
      l.unlock();
      logger::WithCtxOpID(ctx).Debugf("Created node for {}", next->Path());
    }
    cur = std::move(next);
  }
  return cur;
}

bool isLogFile(std::string_view p) {
  if (p.ends_with("zelc.log") || p.ends_with("zelc-controller.log")) return false;
  return p.ends_with(".log") && (p.starts_with("/storage/log/tarvik") || p.starts_with("/var/log/tarvik"));
}

std::string cleanPathSuffix(std::string_view p) {
  if (p.ends_with('*')) p.remove_suffix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p);
}

namespace {
bool HasDotDot(std::string_view p) {
  for (const auto& c : splitPath(p)) {
    if (c == "..") return true;
  }
  return false;
}
}  // namespace

Result<std::pair<std::string, std::string>> cleanPaths(std::string_view source, std::string_view target) {
  std::string s(source), t(target);
  if (s.ends_with('/')) s.pop_back();
  if (t.ends_with('/')) t.pop_back();
  bool ok = !s.empty() && s.starts_with('/') && (t.empty() || t.starts_with('/'));
  // A ".." would let an entry name a place outside the path it shows, on
  // either appliance.
  if (ok && (HasDotDot(s) || HasDotDot(t) || s.size() > kMaxPathLength || t.size() > kMaxPathLength)) ok = false;
  if (!ok) return Fail(fmt::format("only absolute paths are supported for replication configuration: {}:{}", s, t));
  return std::pair{s, t};
}

Status standardizeConfig(const Context& ctx, const std::vector<ReplicationConfig*>& configs) {
  for (ReplicationConfig* m : configs) {
    ReplicationConfig out;
    for (const auto& [src, dst] : *m) {
      auto c = cleanPaths(src, dst);
      if (!c) {
        // Entries not reached yet stay as given.
        for (const auto& [k, v] : *m) {
          if (!out.contains(k)) out.emplace(k, v);
        }
        *m = std::move(out);
        return Fail(c.error());
      }
      if (src.find("/log/tarvik") != std::string::npos) {
        logger::WithCtxOpID(ctx).Infof("Logs dirs for replication found: {}", src);
      }
      out[c->first] = c->second;
    }
    *m = std::move(out);
  }
  return Ok();
}

namespace {

NodePtr createNode(const Context& ctx, const NodePtr& root, const std::string& src, const std::string& dst) {
  auto log = logger::WithCtxOpID(ctx);
  NodePtr s = createNodePath(ctx, root, src);
  if (auto t = s->TargetNode()) s->ClearConfig();
  s->ClearFlags(NodeConfigured | NodeOverride | NodeExcluded);
  s->SetFlags(NodeConfigured);
  if (!dst.empty()) {
    NodePtr t = createNodePath(ctx, root, dst);
    if (auto other = t->SourceNode(); other && other != s) other->ClearConfig();
    fsNode::Link(s, t);
    log.Debugf("Created targetNode config node {}", t->String());
  } else {
    s->SetFlags(NodeExcluded);
  }
  log.Debugf("Created sourceNode config node {}", s->String());
  return s;
}

void removeOverlappingSourceDefaultConfig(const NodePtr& root, const std::string& src) {
  NodePtr n = root->FindNodeByPath(src);
  if (!n) return;
  for (const auto& c : n->AllChildren()) {
    if (c->Configured() && !c->IsSet(NodeOverride)) c->ClearConfig();
  }
}

void removeOverlappingTargetDefaultConfig(const NodePtr& root, const std::string& dst) {
  NodePtr n = root->FindNodeByPath(dst);
  if (!n) return;
  for (const auto& t : n->targetChildrenNodes()) {
    auto s = t->SourceNode();
    if (s && s->Configured() && !s->IsSet(NodeOverride)) s->ClearConfig();
  }
}

void skipOverlappingTargetConfig(const Context& ctx, const NodePtr& t) {
  NodePtr s = t->SourceNode();
  if (!s) return;
  const std::string tp = t->Path();
  for (const auto& u : t->targetChildrenNodes()) {
    std::string rel = u->Path().substr(tp.size());
    NodePtr k = createNodePath(ctx, s, rel);
    if (!k->Configured()) k->SetFlags(NodeConfigured | NodeOverride | NodeExcluded);
  }
}

// Depth is bounded by the path length limit of the configuration.
void clearRedundantConfig(const Context& ctx, const NodePtr& n, const NodePtr& g) {
  auto log = logger::WithCtxOpID(ctx);
  if (g && ((g->Excluded() && n->Excluded()) || (g->Identity() && n->Identity()))) {
    log.Debugf("Node({}) is already configured, cleaning configuration", n->Path());
    n->ClearConfig();
  }
  if (!g && n->Excluded()) {
    log.Debugf("No node to skip, remove config from :{}", n->Path());
    n->ClearConfig();
  }
  for (const auto& c : n->Children()) {
    clearRedundantConfig(ctx, c, n->Configured() ? n : g);
    if (c->Children().empty() && !c->Configured() && !c->SourceNode()) {
      log.Debugf("Leaf node({}) with no config, removing it", c->Path());
      n->RemoveChild(c->Name());
    }
  }
}

}  // namespace

NodePtr createConfigNodes(const Context& ctx, const ReplicationConfig& def, const ReplicationConfig& over) {
  auto log = logger::WithCtxOpID(ctx);
  auto root = std::make_shared<fsNode>("/", NodeDir);
  for (const auto& [src, dst] : def) {
    log.Debugf("Creating config nodes for {}:{}(default config)", src, dst);
    NodePtr s = createNode(ctx, root, src, dst);
    if (isLogFile(src)) {
      log.Debugf("Setting node {} as log file so replicated on interval and copy-link", src);
      s->SetFlags(NodeInterval | NodeCopyLinks | NodeSkipFinal);
    }
  }
  for (const auto& [src, dst] : over) {
    log.Debugf("Creating config nodes for {}:{}(override config)", src, dst);
    NodePtr s = createNode(ctx, root, src, dst);
    s->SetFlags(NodeOverride);
    if (!dst.empty()) {
      removeOverlappingTargetDefaultConfig(root, dst);
    } else {
      removeOverlappingSourceDefaultConfig(root, src);
    }
  }
  log.Debugf("Replication config applied: {}", root->String());
  for (const auto& n : root->AllChildren()) {
    if (n->SourceNode()) skipOverlappingTargetConfig(ctx, n);
  }
  log.Debugf("Skip nodes added: {}", root->String());
  clearRedundantConfig(ctx, root, nullptr);
  log.Debugf("Redundant nodes are removed: {}", root->String());
  return root;
}

Result<ReplicationConfig> GetDefaultConfig(const Context& ctx, const ReplicationConfig& overrides) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string dir = util::file::Name(kManifestDir);
  log.Infof("Loading backup configurations from: {}", kManifestDir);
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (entries.size() >= kMaxManifests) {
      ec = std::make_error_code(std::errc::value_too_large);
      break;
    }
    entries.push_back(*it);
  }
  if (ec) {
    auto err = Error::FromErrno("open", dir, ec.value());
    log.Errorf("Failed to read manifest directory {} with err: {}", kManifestDir, err.Text());
    return Fail(err);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  log.Info("Successfully Loaded backup configurations");
  log.Info("Creating default ZOR replication based on the Backup & Restore manifests");
  ReplicationConfig out;
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".json") {
      log.Warnf("{} file is not backup manifest,hence not reading", name);
      continue;
    }
    const std::string path = e.path().string();
    log.Infof("Reading {} backup manifest File", path);
    auto fail = [&](const std::string& why) -> Result<ReplicationConfig> {
      log.Errorf("Failed to read the manifest {} with err: {}", path, why);
      return Fail(fmt::format("read manifest {}: {}", path, why));
    };
    std::error_code sec;
    auto size = fs::file_size(e.path(), sec);
    if (sec) return fail(sec.message());
    if (size > kMaxManifestBytes) return fail(fmt::format("larger than {} bytes", kMaxManifestBytes));
    auto text = util::file::ReadBytes(path);
    if (!text) return fail(text.error().Text());
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("invalid JSON manifest");
    auto parts = j.find("parts");
    if (parts == j.end()) continue;
    if (!parts->is_array()) return fail("\"parts\" is not an array");
    for (const auto& part : *parts) {
      if (!part.is_object()) return fail("a part is not an object");
      for (const char* key : {"locations", "exclude-locations"}) {
        auto arr = part.find(key);
        if (arr == part.end() || arr->is_null()) continue;
        if (!arr->is_array()) return fail(fmt::format("\"{}\" is not an array", key));
        const bool exclude = std::string_view(key) == "exclude-locations";
        for (const auto& loc : *arr) {
          if (!loc.is_string()) return fail(fmt::format("an entry of \"{}\" is not a string", key));
          std::string k = cleanPathSuffix(loc.get<std::string>());
          if (exclude) {
            out[k] = "";
            log.Debugf("Exclude loaded {} from {} backup manifest", k, path);
          } else {
            out[k] = k;
            log.Debugf("Loaded {} from {} backup manifest", k, path);
          }
        }
      }
    }
  }
  log.Info("Successfully created default ZOR replication based on the Backup&Restore manifests.");
  for (const auto& [k, v] : overrides) out[k] = v;
  return out;
}

}  // namespace zelc::component::filereplication

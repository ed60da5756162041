// The replication tree: one node per replicated path, with its flags and
// the links between a configured source and its target, shared by the
// change watcher, the queue, the scan and the rsync loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::component::filereplication {

// Source path to target path; an empty target excludes the source.
using ReplicationConfig = std::map<std::string, std::string>;

using flags = uint32_t;
inline constexpr flags NodeConfigured = 0x1;
inline constexpr flags NodeOverride = 0x2;
inline constexpr flags NodeExcluded = 0x4;
inline constexpr flags NodeDir = 0x8;
inline constexpr flags NodeFile = 0x10;
inline constexpr flags NodePresent = 0x40;
inline constexpr flags NodeRuntime = 0x80;
inline constexpr flags NodeDeleted = 0x100;
inline constexpr flags NodeInitialCopy = 0x200;
inline constexpr flags NodeMarker = 0x400;
inline constexpr flags NodeInterval = 0x800;
inline constexpr flags NodeCopyLinks = 0x1000;
inline constexpr flags NodeSkipFinal = 0x2000;

// Paths longer than this are refused; it also bounds the depth of the tree.
inline constexpr size_t kMaxPathLength = 4096;

class fsNode;
using NodePtr = std::shared_ptr<fsNode>;

class fsNode : public std::enable_shared_from_this<fsNode> {
 public:
  fsNode(std::string name, flags f) : name_(std::move(name)), flags_(f) {}

  const std::string& Name() const { return name_; }
  std::string Path() const;
  std::string TargetPath() const;
  NodePtr FindNodeByPath(std::string_view path);
  void SetFlags(flags f);
  void ClearFlags(flags f);
  bool IsSet(flags f) const;
  flags Flags() const { return flags_.load(); }
  std::vector<NodePtr> Children() const;
  NodePtr Child(const std::string& name) const;
  void RemoveChild(const std::string& name);
  // Removes this very child; a newer node under the same name stays.
  void RemoveChild(const fsNode* child);
  std::vector<std::string> ConfiguredChildrenRelativePaths() const;
  std::vector<NodePtr> AllChildren() const;
  std::vector<NodePtr> AllChildrenWithFlag(flags f) const;
  std::vector<NodePtr> targetChildrenNodes() const;
  std::string String() const;

  NodePtr Parent() const { return parent_.lock(); }
  NodePtr SourceNode() const { return sourceNode_.lock(); }
  NodePtr TargetNode() const { return targetNode_.lock(); }
  bool Configured() const { return IsSet(NodeConfigured); }
  bool Excluded() const { return IsSet(NodeExcluded); }
  bool Identity() const { return TargetNode().get() == this; }

  // Tree building (single-threaded, before the tasks start).
  NodePtr AddChild(const std::string& name);
  void Insert(const NodePtr& child);  // with the lock held for writing by the caller
  // With the node's lock held by the caller:
  NodePtr ChildLocked(const std::string& name) const;
  bool NoChildrenLocked() const { return children_.empty(); }
  void RemoveChildLocked(const std::string& name) { children_.erase(name); }
  // The parent of a node not inserted yet, so that its path reads right.
  void AttachParent(const NodePtr& p) { parent_ = p; }
  void ClearConfig();
  static void Link(const NodePtr& source, const NodePtr& target);

  std::shared_mutex mutex;
  int64_t Age = 0;  // guarded by the queue's lock

 private:
  std::string name_;
  std::atomic<flags> flags_;
  std::weak_ptr<fsNode> parent_;
  std::map<std::string, NodePtr> children_;
  std::weak_ptr<fsNode> sourceNode_;
  std::weak_ptr<fsNode> targetNode_;
};

// A path's components below the root ("/" gives one empty component).
std::vector<std::string> splitPath(std::string_view path);
NodePtr createNodePath(const Context& ctx, const NodePtr& node, std::string_view path);
bool isLogFile(std::string_view path);
std::string cleanPathSuffix(std::string_view path);
Result<std::pair<std::string, std::string>> cleanPaths(std::string_view source, std::string_view target);
Status standardizeConfig(const Context& ctx, const std::vector<ReplicationConfig*>& configs);
NodePtr createConfigNodes(const Context& ctx, const ReplicationConfig& def, const ReplicationConfig& over);
// The default configuration from the backup-and-restore manifests, with
// the overrides laid over it.
Result<ReplicationConfig> GetDefaultConfig(const Context& ctx, const ReplicationConfig& overrides);

}  // namespace zelc::component::filereplication

// The change watcher (inotify, one watch per directory) and the runtime
// scan that adds what is on disk below the configured paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "server/component/filereplication/queue.h"
#include "server/component/filereplication/tree.h"

namespace zelc::component::filereplication {

class watcher {
 public:
  virtual ~watcher() = default;
  virtual zelc::Status Close() = 0;
  virtual void Complete() = 0;
  virtual zelc::Status Register(const Context& ctx, const NodePtr& dir) = 0;
  virtual zelc::Status Run(const Context& ctx, const NodePtr& root) = 0;
  virtual void Stop() = 0;
};

Result<std::unique_ptr<watcher>> newWatcher(std::shared_ptr<replicationQueue> queue,
                                            std::chrono::nanoseconds interval = std::chrono::seconds(120));

zelc::Status createRuntimeNodes(const Context& ctx, const NodePtr& dir, watcher* w);
Result<NodePtr> createRuntimeNode(const Context& ctx, const std::string& name, const NodePtr& parent, watcher* w);

Result<uint64_t> calculateNodesSize(const Context& ctx, const std::vector<NodePtr>& nodes);
Result<uint64_t> calculateNodeSize(const Context& ctx, const NodePtr& node);
// Size in bytes and whether the path exists. Node paths are the
// appliance's names, below the root prefix on disk; calculateDirSize takes
// the real path.
std::pair<uint64_t, bool> calculatePathSize(const std::string& appliancePath);
uint64_t calculateDirSize(const std::string& realPath);

}  // namespace zelc::component::filereplication

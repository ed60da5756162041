// The served topology nodes interface: the server nodes linked with this
// appliance, each with its address and version. One table of the generic
// skeleton.
//
//   auto api = NewNodesApiInterface(std::make_shared<MyNodes>());
//
// REST, below the router's prefix: "/korvane/lcm/topology/nodes" GET 200.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::topology {

using quarn::bindings::BindingTypePtr;
using quarn::core::ExecutionContext;
namespace common = deployment::common;

inline constexpr std::string_view kNodesInterface = "com.tarvik.korvane.lcm.topology.nodes";

// "com.tarvik.korvane.lcm.topology.nodes.kr_node"
struct NodesKrNode : common::Record<NodesKrNode> {
  std::string Address;
  std::string Version;
  static BindingTypePtr Type__();
};

BindingTypePtr NodesKrNodeBindingType();

class NodesProvider {
 public:
  virtual ~NodesProvider() = default;
  virtual Result<std::vector<NodesKrNode>> List(ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewNodesApiInterface(std::shared_ptr<NodesProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::topology

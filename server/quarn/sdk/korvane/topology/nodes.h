// Client of the server's topology nodes interface
// "com.tarvik.korvane.topology.nodes": one node's domain, type and
// replication partners.
//
//   auto c = topology::NewNodesClient(connector);   // makes no call
//   auto n = c->GetWithContext(ctx, "kr.example.com");
//   bool linked = n && !n->ReplicationPartners.empty();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::topology {

inline constexpr std::string_view kNodesInterface = "com.tarvik.korvane.topology.nodes";

struct NodesInfo {
  std::string Domain;                              // "domain"
  std::string Type_;                               // "type"
  std::vector<std::string> ReplicationPartners;    // "replication_partners"
  std::optional<std::vector<std::string>> ClientAffinity;  // "client_affinity"
};

class NodesClient {
 public:
  virtual ~NodesClient() = default;
  virtual Result<NodesInfo> GetWithContext(const Context& ctx, const std::string& node) = 0;
};
using NodesClientPtr = std::shared_ptr<NodesClient>;

NodesClientPtr NewNodesClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::topology

// Client of the server's topology nodes interface
// "com.tarvik.korvane.topology.nodes": one node's domain, type and
// replication partners. The node's type selects its fields: an embedded or
// external server has replication partners, an external appliance of the
// other kind a client affinity instead; a type outside these has neither.
//
//   auto c = topology::NewNodesClient(connector);   // makes no call
//   auto n = c->GetWithContext(ctx, "kr.example.com");
//   bool linked = n && topology::Linked(*n);
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::topology {

inline constexpr std::string_view kNodesInterface = "com.tarvik.korvane.topology.nodes";
inline constexpr std::string_view kNodeResource = "com.tarvik.korvane.Korvane.name";

// "com.tarvik.korvane.topology.nodes.appliance_type": "KRSA_EMBEDDED",
// "PZQ_EXTERNAL", "KRSA_EXTERNAL"; any other text passes unchanged.
struct NodesApplianceTypeEnum : quarn::bindings::Enum {
  using Enum::Enum;
};

// "com.tarvik.korvane.topology.nodes.info"
struct NodesInfo : quarn::bindings::StructureOf<NodesInfo> {
  std::string Domain;                                           // "domain"
  NodesApplianceTypeEnum Type_;                                 // "type"
  std::optional<std::vector<std::string>> ReplicationPartners;  // "replication_partners"
  std::optional<std::string> ClientAffinity;                    // "client_affinity"
  static quarn::bindings::BindingTypePtr Type__();
};

// "com.tarvik.korvane.topology.nodes.summary"
struct NodesSummary : quarn::bindings::StructureOf<NodesSummary> {
  std::string Node;                                             // "node"
  NodesApplianceTypeEnum Type_;                                 // "type"
  std::optional<std::vector<std::string>> ReplicationPartners;  // "replication_partners"
  std::optional<std::string> ClientAffinity;                    // "client_affinity"
  static quarn::bindings::BindingTypePtr Type__();
};

// "com.tarvik.korvane.topology.nodes.filter_spec"
struct NodesFilterSpec : quarn::bindings::StructureOf<NodesFilterSpec> {
  std::optional<std::set<NodesApplianceTypeEnum>> Types;  // "types"
  static quarn::bindings::BindingTypePtr Type__();
};

quarn::bindings::BindingTypePtr NodesInfoBindingType();
quarn::bindings::BindingTypePtr NodesSummaryBindingType();
quarn::bindings::BindingTypePtr NodesFilterSpecBindingType();

// Linked mode: the node has at least one replication partner.
inline bool Linked(const NodesInfo& n) { return n.ReplicationPartners && !n.ReplicationPartners->empty(); }

class NodesClient {
 public:
  virtual ~NodesClient() = default;
  // The node's record; one that breaks its type's rule fails to convert.
  virtual Result<NodesInfo> GetWithContext(const Context& ctx, const std::string& node) = 0;
};
using NodesClientPtr = std::shared_ptr<NodesClient>;

// Makes no call and cannot fail.
NodesClientPtr NewNodesClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::topology

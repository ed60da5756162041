#include "server/quarn/sdk/korvane/topology/nodes.h"

#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::topology {
namespace {

using namespace quarn::bindings;
using quarn::protocol::OperationRestMetadata;

// The wire record; the header's plain one is what callers see.
struct Info : StructureOf<Info> {
  std::string Domain;
  std::string Type_;
  std::vector<std::string> ReplicationPartners;
  std::optional<std::vector<std::string>> ClientAffinity;
  static BindingTypePtr Type__() {
    static const auto t =
        RecordBuilder<Info>("com.tarvik.korvane.topology.nodes.info")
            .Field("domain", QUARN_MEMBER(Info, Domain), NewStringType())
            .Field("type", QUARN_MEMBER(Info, Type_), NewStringType())
            .Field("replication_partners", QUARN_MEMBER(Info, ReplicationPartners), NewListType(NewStringType()))
            .Field("client_affinity", QUARN_MEMBER(Info, ClientAffinity),
                   NewOptionalType(NewListType(NewStringType())))
            .Struct();
    return t;
  }
};

std::shared_ptr<const StructType> GetInputType() {
  static const auto t = NewStructType("operation-input", {{"node", NewStringType()}},
                                      &NativeTypeOf<quarn::data::StructValuePtr>(), {{"node", "Node"}});
  return t;
}

const OperationRestMetadata& GetRest() {
  static const OperationRestMetadata m = [] {
    OperationRestMetadata r;
    for (const auto& f : GetInputType()->Fields()) {
      r.fields[f.name] = f.type;
      r.fieldNameMap[f.name] = f.nativeName;
    }
    r.pathParamsNameMap = {{"node", "node"}};
    r.urlTemplate = "/korvane/topology/nodes/{node}";
    r.httpMethod = "GET";
    r.successCode = 200;
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500},
                      {"com.tarvik.quarn.std.errors.not_found", 404},
                      {"com.tarvik.quarn.std.errors.unauthenticated", 401},
                      {"com.tarvik.quarn.std.errors.unauthorized", 403}};
    return r;
  }();
  return m;
}

class nodesClient final : public NodesClient {
 public:
  explicit nodesClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}
  Result<NodesInfo> GetWithContext(const Context& ctx, const std::string& node) override {
    StructValueBuilder b(GetInputType(), connector_->TypeConverter());
    b.AddStructField("Node", node);
    auto out = quarnsdk::Call(ctx, *connector_, kNodesInterface, "get", GetRest(), b);
    if (!out) return Fail(out.error());
    auto info = quarnsdk::Output<Info>(*connector_, *out, Info::Type__());
    if (!info) return Fail(info.error());
    return NodesInfo{std::move(info->Domain), std::move(info->Type_), std::move(info->ReplicationPartners),
                     std::move(info->ClientAffinity)};
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

NodesClientPtr NewNodesClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<nodesClient>(std::move(connector));
}

}  // namespace zelc::topology

#include "server/quarn/sdk/korvane/topology/nodes.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::topology {

using namespace quarn::bindings;

namespace {

BindingTypePtr NodeType() {
  static const auto t = NewIdType({std::string(kNodeResource)});
  return t;
}

BindingTypePtr ApplianceType() {
  static const auto t = NewEnumType<NodesApplianceTypeEnum>("com.tarvik.korvane.topology.nodes.appliance_type");
  return t;
}

ValidatorPtr TypeUnion() {
  return NewUnionValidator("type", {{"KRSA_EMBEDDED", {{"replication_partners", true}}},
                                    {"PZQ_EXTERNAL", {{"replication_partners", true}}},
                                    {"KRSA_EXTERNAL", {{"client_affinity", true}}}});
}

}  // namespace

BindingTypePtr NodesInfo::Type__() {
  using N = NodesInfo;
  static const auto t = RecordBuilder<N>("com.tarvik.korvane.topology.nodes.info")
                            .Field("domain", QUARN_MEMBER(N, Domain), NewStringType())
                            .Field("type", QUARN_MEMBER(N, Type_), ApplianceType())
                            .Field("replication_partners", QUARN_MEMBER(N, ReplicationPartners),
                                   NewOptionalType(NewListType(NodeType())))
                            .Field("client_affinity", QUARN_MEMBER(N, ClientAffinity), NewOptionalType(NodeType()))
                            .Validator(TypeUnion())
                            .Struct();
  return t;
}

BindingTypePtr NodesSummary::Type__() {
  using N = NodesSummary;
  static const auto t = RecordBuilder<N>("com.tarvik.korvane.topology.nodes.summary")
                            .Field("node", QUARN_MEMBER(N, Node), NodeType())
                            .Field("type", QUARN_MEMBER(N, Type_), ApplianceType())
                            .Field("replication_partners", QUARN_MEMBER(N, ReplicationPartners),
                                   NewOptionalType(NewListType(NodeType())))
                            .Field("client_affinity", QUARN_MEMBER(N, ClientAffinity), NewOptionalType(NodeType()))
                            .Validator(TypeUnion())
                            .Struct();
  return t;
}

BindingTypePtr NodesFilterSpec::Type__() {
  static const auto t = RecordBuilder<NodesFilterSpec>("com.tarvik.korvane.topology.nodes.filter_spec")
                            .Field("types", QUARN_MEMBER(NodesFilterSpec, Types),
                                   NewOptionalType(NewSetType(ApplianceType())))
                            .Struct();
  return t;
}

BindingTypePtr NodesInfoBindingType() { return NodesInfo::Type__(); }
BindingTypePtr NodesSummaryBindingType() { return NodesSummary::Type__(); }
BindingTypePtr NodesFilterSpecBindingType() { return NodesFilterSpec::Type__(); }

namespace {

using quarn::protocol::OperationRestMetadata;

std::shared_ptr<const StructType> GetInputType() {
  static const auto t = NewStructType("operation-input", {{"node", NodeType()}},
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
    r.paramsTypeMap = {{"node", NodeType()}};
    r.pathParamsNameMap = {{"node", "node"}};
    r.urlTemplate = "/korvane/topology/nodes/{node}";
    r.httpMethod = "GET";
    r.successCode = 200;
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.unauthenticated", 401},
                      {"com.tarvik.quarn.std.errors.unauthorized", 403},
                      {"com.tarvik.quarn.std.errors.not_found", 404}};
    r.errorHeadersNameMap = {{"com.tarvik.quarn.std.errors.unauthenticated", {{"challenge", "WWW-Authenticate"}}},
                             {"com.tarvik.quarn.std.errors.unauthorized", {{"challenge", "WWW-Authenticate"}}}};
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
    return quarnsdk::Output<NodesInfo>(*connector_, *out, NodesInfo::Type__());
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

NodesClientPtr NewNodesClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<nodesClient>(std::move(connector));
}

}  // namespace zelc::topology

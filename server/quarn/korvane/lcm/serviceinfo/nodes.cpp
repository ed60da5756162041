#include "server/quarn/korvane/lcm/serviceinfo/nodes.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::topology {

using namespace quarn::bindings;
namespace sk = skeleton;

BindingTypePtr NodesKrNodeBindingType() {
  using R = NodesKrNode;
  return RecordBuilder<R>(std::string(kNodesInterface) + ".kr_node")
      .Field("address", QUARN_MEMBER(R, Address), NewStringType())
      .Field("version", QUARN_MEMBER(R, Version), NewStringType())
      .Struct();
}

BindingTypePtr NodesKrNode::Type__() {
  static const BindingTypePtr t = NodesKrNodeBindingType();
  return t;
}

sk::ApiInterfacePtr NewNodesApiInterface(std::shared_ptr<NodesProvider> provider) {
  using P = NodesProvider;
  sk::Table<P> t{"Nodes", std::string(kNodesInterface), {}};
  t.operations = {{.wire = "list",
                   .invokeName = "list",
                   .output = NewListType(NewReferenceType(&NodesKrNodeBindingType)),
                   .errors = {sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "GET",
                   .urlTemplate = "/korvane/lcm/topology/nodes",
                   .call = sk::Call(&P::List)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::topology

#include "server/quarn/sdk/korvane/datastore/default_policy.h"

#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::datastore {
namespace {

using namespace quarn::bindings;
using quarn::protocol::OperationRestMetadata;

std::shared_ptr<const StructType> GetInputType() {
  static const auto t = NewStructType("operation-input", {{"datastore", NewIdType({std::string(kDatastoreResource)})}},
                                      &NativeTypeOf<quarn::data::StructValuePtr>(), {{"datastore", "Datastore"}});
  return t;
}

BindingTypePtr GetOutputType() {
  static const auto t = NewOptionalType(NewIdType({std::string(kStoragePolicyResource)}));
  return t;
}

const OperationRestMetadata& GetRest() {
  static const OperationRestMetadata m = [] {
    OperationRestMetadata r;
    for (const auto& f : GetInputType()->Fields()) {
      r.fields[f.name] = f.type;
      r.fieldNameMap[f.name] = f.nativeName;
    }
    r.pathParamsNameMap = {{"datastore", "datastore"}};
    r.urlTemplate = "/korvane/datastore/{datastore}/default-policy";
    r.httpMethod = "GET";
    r.successCode = 200;
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.error", 500},
                      {"com.tarvik.quarn.std.errors.not_found", 404},
                      {"com.tarvik.quarn.std.errors.service_unavailable", 503},
                      {"com.tarvik.quarn.std.errors.unauthenticated", 401},
                      {"com.tarvik.quarn.std.errors.unauthorized", 403}};
    r.errorHeadersNameMap = {{"com.tarvik.quarn.std.errors.unauthenticated", {{"challenge", "WWW-Authenticate"}}},
                             {"com.tarvik.quarn.std.errors.unauthorized", {{"challenge", "WWW-Authenticate"}}}};
    r.paramsTypeMap = {{"datastore", NewIdType({std::string(kDatastoreResource)})}};
    return r;
  }();
  return m;
}

class defaultPolicyClient final : public DefaultPolicyClient {
 public:
  explicit defaultPolicyClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}
  Result<std::optional<std::string>> GetWithContext(const Context& ctx, const std::string& datastore) override {
    StructValueBuilder b(GetInputType(), connector_->TypeConverter());
    b.AddStructField("Datastore", datastore);
    auto out = quarnsdk::Call(ctx, *connector_, kDefaultPolicyInterface, "get", GetRest(), b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<std::optional<std::string>>(*connector_, *out, GetOutputType());
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

DefaultPolicyClientPtr NewDefaultPolicyClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<defaultPolicyClient>(std::move(connector));
}

}  // namespace zelc::datastore

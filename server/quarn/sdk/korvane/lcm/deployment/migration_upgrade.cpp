#include "server/quarn/sdk/korvane/lcm/deployment/migration_upgrade.h"

#include "quarnrt/bindings/struct_value_builder.h"
#include "server/quarn/sdk/call.h"

namespace zelc::quarnsdk::lcm::deployment {

using namespace quarn::bindings;

namespace {

std::shared_ptr<const StructType> CheckInputType() {
  static const auto t = NewStructType("operation-input", {{"spec", NewOptionalType(NewOpaqueType())}},
                                      &NativeTypeOf<quarn::data::StructValuePtr>(), {{"spec", "Spec"}});
  return t;
}

const quarn::protocol::OperationRestMetadata& CheckRest() {
  static const quarn::protocol::OperationRestMetadata m = [] {
    quarn::protocol::OperationRestMetadata r;
    for (const auto& f : CheckInputType()->Fields()) {
      r.fields[f.name] = f.type;
      r.fieldNameMap[f.name] = f.nativeName;
    }
    r.httpMethod = "POST";
    r.urlTemplate = "/korvane/lcm/deployment/migration-upgrade";
    r.successCode = 202;
    r.errorCodeMap = {{"com.tarvik.quarn.std.errors.unauthorized", 403},
                      {"com.tarvik.quarn.std.errors.unauthenticated", 401},
                      {"com.tarvik.quarn.std.errors.invalid_argument", 400},
                      {"com.tarvik.quarn.std.errors.not_allowed_in_current_state", 400},
                      {"com.tarvik.quarn.std.errors.error", 500}};
    return r;
  }();
  return m;
}

class migrationUpgradeClient final : public MigrationUpgradeClient {
 public:
  explicit migrationUpgradeClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}
  Result<std::string> Check_TaskWithContext(const Context& ctx, const quarn::data::DataValuePtr& spec) override {
    StructValueBuilder b(CheckInputType(), connector_->TypeConverter());
    b.AddStructField("Spec", spec ? std::optional<quarn::data::DataValuePtr>(spec) : std::nullopt);
    auto out = quarnsdk::Call(ctx, *connector_, kMigrationUpgradeInterface, "check$task", CheckRest(), b);
    if (!out) return Fail(out.error());
    return quarnsdk::Output<std::string>(*connector_, *out, NewStringType());
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

MigrationUpgradeClientPtr NewMigrationUpgradeClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<migrationUpgradeClient>(std::move(connector));
}

}  // namespace zelc::quarnsdk::lcm::deployment

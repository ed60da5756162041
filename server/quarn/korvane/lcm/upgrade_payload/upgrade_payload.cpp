#include "server/quarn/korvane/lcm/upgrade_payload/upgrade_payload.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::upgrade_payload {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {
const std::string kName = "com.tarvik.korvane.lcm.upgrade_payload";
BindingTypePtr Optional(BindingTypePtr t) { return NewOptionalType(std::move(t)); }
}  // namespace

BindingTypePtr UpgradePayloadStageInfoBindingType() {
  using R = UpgradePayloadStageInfo;
  return RecordBuilder<R>(kName + ".stage_info")
      .Field("version", QUARN_MEMBER(R, Version), Optional(NewStringType()))
      .Field("build", QUARN_MEMBER(R, Build), Optional(NewStringType()))
      .Field("upgrader_repo", QUARN_MEMBER(R, UpgraderRepo), Optional(NewUriType()))
      .Field("ova_path", QUARN_MEMBER(R, OvaPath), Optional(NewUriType()))
      .Field("notifications", QUARN_MEMBER(R, Notifications),
             NewReferenceType(&notifications::NotificationsBindingType))
      .Struct();
}

BindingTypePtr UpgradePayloadStageInfo::Type__() {
  static const BindingTypePtr t = UpgradePayloadStageInfoBindingType();
  return t;
}

sk::ApiInterfacePtr NewUpgradePayloadApiInterface(std::shared_ptr<UpgradePayloadProvider> provider) {
  using P = UpgradePayloadProvider;
  const std::string path = "/korvane/lcm/upgrade-payload";
  sk::Table<P> t{"UpgradePayload", std::string(kUpgradePayloadInterface), {}};
  t.operations = {
      {.wire = "stage",
       .invokeName = "stage",
       .inputs = {{"type", "Type_", NewEnumType<UpgradePayloadPayloadTypeEnum>(kName + ".payload_type"),
                   sk::Placement::kQuery},
                  {"version", "Version", Optional(NewStringType()), sk::Placement::kQuery}},
       .output = NewReferenceType(&UpgradePayloadStageInfoBindingType),
       .errors = {sk::ErrorKind(), sk::Unauthenticated(), sk::Unauthorized(), sk::InvalidArgument()},
       .httpMethod = "POST",
       .urlTemplate = path,
       .dispatch = "stage",
       .successCode = 200,
       .call = sk::Call(&P::Stage)},
      {.wire = "unstage",
       .invokeName = "unstage",
       .output = NewVoidType(),
       .errors = {sk::ErrorKind(), sk::Unauthenticated(), sk::Unauthorized(), sk::NotFound()},
       .httpMethod = "POST",
       .urlTemplate = path,
       .dispatch = "unstage",
       .successCode = 204,
       .call = sk::Call(&P::Unstage)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::upgrade_payload

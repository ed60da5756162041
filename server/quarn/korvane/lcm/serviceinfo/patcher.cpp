#include "server/quarn/korvane/lcm/serviceinfo/patcher.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/common/std_errors.h"

namespace zelc::quarnapi::korvane::lcm::patcher {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {
const std::string kName = "com.tarvik.korvane.lcm.patcher";
BindingTypePtr Optional(BindingTypePtr t) { return NewOptionalType(std::move(t)); }
BindingTypePtr NotificationsRef() { return NewReferenceType(&notifications::NotificationsBindingType); }
sk::DeclaredError Unsupported() {
  return {"unsupported", "Unsupported", 400, &quarn::common::Unsupported::Type__};
}
}  // namespace

BindingTypePtr PatcherVersionSpecBindingType() {
  using R = PatcherVersionSpec;
  return RecordBuilder<R>(kName + ".version_spec").Field("version", QUARN_MEMBER(R, Version), NewStringType()).Struct();
}

BindingTypePtr PatcherVersionInfoBindingType() {
  using R = PatcherVersionInfo;
  return RecordBuilder<R>(kName + ".version_info")
      .Field("version", QUARN_MEMBER(R, Version), NewStringType())
      .Field("build_number", QUARN_MEMBER(R, BuildNumber), NewStringType())
      .Struct();
}

BindingTypePtr PatcherRepositorySettingsBindingType() {
  using R = PatcherRepositorySettings;
  return RecordBuilder<R>(kName + ".repository_settings")
      .Field("repository_url", QUARN_MEMBER(R, RepositoryUrl), Optional(NewUriType()))
      .Field("username", QUARN_MEMBER(R, Username), Optional(NewStringType()))
      .Field("password", QUARN_MEMBER(R, Password), Optional(NewSecretType()))
      .Struct();
}

BindingTypePtr PatcherRepositorySettingsInfoBindingType() {
  using R = PatcherRepositorySettingsInfo;
  return RecordBuilder<R>(kName + ".repository_settings_info")
      .Field("repository_url", QUARN_MEMBER(R, RepositoryUrl), NewUriType())
      .Field("username", QUARN_MEMBER(R, Username), Optional(NewStringType()))
      .Struct();
}

BindingTypePtr PatcherUpgradeSpecBindingType() {
  using R = PatcherUpgradeSpec;
  return RecordBuilder<R>(kName + ".upgrade_spec")
      .Field("target_patcher_version", QUARN_MEMBER(R, TargetPatcherVersion),
             NewReferenceType(&PatcherVersionSpecBindingType))
      .Field("repository_settings", QUARN_MEMBER(R, RepositorySettings),
             Optional(NewReferenceType(&PatcherRepositorySettingsBindingType)))
      .Field("check_certificate", QUARN_MEMBER(R, CheckCertificate), Optional(NewBooleanType()))
      .Struct();
}

BindingTypePtr PatcherUpgradeInfoBindingType() {
  using R = PatcherUpgradeInfo;
  return RecordBuilder<R>(kName + ".upgrade_info")
      .Field("target_patcher_version", QUARN_MEMBER(R, TargetPatcherVersion),
             NewReferenceType(&PatcherVersionSpecBindingType))
      .Field("repository_settings_info", QUARN_MEMBER(R, RepositorySettingsInfo),
             Optional(NewReferenceType(&PatcherRepositorySettingsInfoBindingType)))
      .Field("check_certificate", QUARN_MEMBER(R, CheckCertificate), Optional(NewBooleanType()))
      .Struct();
}

BindingTypePtr PatcherCheckResultBindingType() {
  using R = PatcherCheckResult;
  return RecordBuilder<R>(kName + ".check_result")
      .Field("source_patcher_version", QUARN_MEMBER(R, SourcePatcherVersion), NewStringType())
      .Field("target_patcher_version", QUARN_MEMBER(R, TargetPatcherVersion), NewStringType())
      .Field("is_compatible", QUARN_MEMBER(R, IsCompatible), NewBooleanType())
      .Field("is_upgradable", QUARN_MEMBER(R, IsUpgradable), NewBooleanType())
      .Field("status", QUARN_MEMBER(R, Status), NewBooleanType())
      .Field("notifications", QUARN_MEMBER(R, Notifications), Optional(NotificationsRef()))
      .Struct();
}

BindingTypePtr PatcherUpgradeResultBindingType() {
  using R = PatcherUpgradeResult;
  return RecordBuilder<R>(kName + ".upgrade_result")
      .Field("status", QUARN_MEMBER(R, Status), NewEnumType<PatcherStatusEnum>(kName + ".status"))
      .Field("start_time", QUARN_MEMBER(R, StartTime), Optional(NewDateTimeType()))
      .Field("end_time", QUARN_MEMBER(R, EndTime), Optional(NewDateTimeType()))
      .Field("result", QUARN_MEMBER(R, Result), Optional(NotificationsRef()))
      .Validator(NewUnionValidator("status", {{"IN_PROGRESS", {{"start_time", true}}},
                                              {"SUCCESS", {{"start_time", true}, {"end_time", false}, {"result", false}}},
                                              {"FAILED", {{"start_time", true}, {"end_time", false}, {"result", false}}},
                                              {"NOT_FOUND", {}}}))
      .Struct();
}

#define ZELC_KEPT_TYPE(R)                             \
  BindingTypePtr R::Type__() {                        \
    static const BindingTypePtr t = R##BindingType(); \
    return t;                                         \
  }
ZELC_KEPT_TYPE(PatcherVersionSpec)
ZELC_KEPT_TYPE(PatcherVersionInfo)
ZELC_KEPT_TYPE(PatcherRepositorySettings)
ZELC_KEPT_TYPE(PatcherRepositorySettingsInfo)
ZELC_KEPT_TYPE(PatcherUpgradeSpec)
ZELC_KEPT_TYPE(PatcherUpgradeInfo)
ZELC_KEPT_TYPE(PatcherCheckResult)
ZELC_KEPT_TYPE(PatcherUpgradeResult)
#undef ZELC_KEPT_TYPE

sk::ApiInterfacePtr NewPatcherApiInterface(std::shared_ptr<PatcherProvider> provider) {
  using P = PatcherProvider;
  const std::string path = "/korvane/lcm/patcher";
  const std::vector<sk::DeclaredError> base = {sk::ErrorKind(), sk::Unauthenticated(), sk::Unauthorized()};
  auto with = [&](std::vector<sk::DeclaredError> more) {
    std::vector<sk::DeclaredError> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const sk::Input spec{"spec", "Spec", NewReferenceType(&PatcherUpgradeSpecBindingType), sk::Placement::kBody};
  sk::Table<P> t{"Patcher", std::string(kPatcherInterface), {}};
  // Definition order; the skeleton registers the two dispatched POST routes
  // first.
  t.operations = {{.wire = "get_version",
                   .invokeName = "getVersion",
                   .output = NewReferenceType(&PatcherVersionInfoBindingType),
                   .errors = base,
                   .httpMethod = "GET",
                   .urlTemplate = path + "/version",
                   .call = sk::Call(&P::GetVersion)},
                  {.wire = "check",
                   .invokeName = "check",
                   .inputs = {spec},
                   .output = NewReferenceType(&PatcherCheckResultBindingType),
                   .errors = with({sk::InvalidArgument()}),
                   .httpMethod = "POST",
                   .urlTemplate = path,
                   .dispatch = "check",
                   .call = sk::Call(&P::Check)},
                  {.wire = "upgrade",
                   .invokeName = "upgrade",
                   .inputs = {spec},
                   .output = NewVoidType(),
                   .errors = with({sk::InvalidArgument()}),
                   .httpMethod = "POST",
                   .urlTemplate = path,
                   .dispatch = "upgrade",
                   .call = sk::Call(&P::Upgrade)},
                  {.wire = "get",
                   .invokeName = "get",
                   .output = NewReferenceType(&PatcherUpgradeInfoBindingType),
                   .errors = with({sk::InvalidArgument(), Unsupported()}),
                   .httpMethod = "GET",
                   .urlTemplate = path,
                   .call = sk::Call(&P::Get)},
                  {.wire = "get_status",
                   .invokeName = "getStatus",
                   .output = NewReferenceType(&PatcherUpgradeResultBindingType),
                   .errors = with({sk::InvalidArgument(), Unsupported()}),
                   .httpMethod = "GET",
                   .urlTemplate = path + "/status",
                   .call = sk::Call(&P::GetStatus)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::patcher

#include "server/quarn/korvane/lcm/deployment/migration_upgrade_internal/migration_upgrade_internal.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

using namespace quarn::bindings;

namespace {

std::string Name(std::string_view shortName) {
  return "com.tarvik.korvane.lcm.deployment.migration_upgrade_internal." + std::string(shortName);
}
BindingTypePtr NotificationsRef() { return NewReferenceType(&notifications::NotificationsBindingType); }

}  // namespace

BindingTypePtr MigrationUpgradeInternalUpgradeReadinessSpecBindingType() {
  using R = MigrationUpgradeInternalUpgradeReadinessSpec;
  return RecordBuilder<R>(Name("upgrade_readiness_spec"))
      .Field("repository", QUARN_MEMBER(R, Repository), NewOptionalType(NewReferenceType(&RepositorySpecBindingType)))
      .Field("answers", QUARN_MEMBER(R, Answers),
             NewOptionalType(NewMapType(NewIdType({"com.tarvik.korvane.lcm.deployment.common.dataitem"}), NewStringType())))
      .Struct();
}

BindingTypePtr MigrationUpgradeInternalPrecheckResultBindingType() {
  using R = MigrationUpgradeInternalPrecheckResult;
  return RecordBuilder<R>(Name("precheck_result"))
      .Field("id", QUARN_MEMBER(R, Id), NewStringType())
      .Field("state", QUARN_MEMBER(R, State),
             NewEnumType<common::PrecheckStateEnum>(std::string(common::kPrecheckStateEnumName)))
      .Field("notifications", QUARN_MEMBER(R, Notifications), NewOptionalType(NotificationsRef()))
      .Field("error", QUARN_MEMBER(R, Error_), NewOptionalType(NewAnyErrorType()))
      .Struct();
}

BindingTypePtr MigrationUpgradeInternalValidationResultBindingType() {
  using R = MigrationUpgradeInternalValidationResult;
  return RecordBuilder<R>(Name("validation_result"))
      .Field("notifications", QUARN_MEMBER(R, Notifications), NewOptionalType(NotificationsRef()))
      .Field("details", QUARN_MEMBER(R, Details),
             NewOptionalType(NewListType(NewReferenceType(&MigrationUpgradeInternalPrecheckResultBindingType))))
      .Struct();
}

#define ZELC_KEPT_TYPE(R)                             \
  BindingTypePtr R::Type__() {                        \
    static const BindingTypePtr t = R##BindingType(); \
    return t;                                         \
  }
ZELC_KEPT_TYPE(MigrationUpgradeInternalUpgradeReadinessSpec)
ZELC_KEPT_TYPE(MigrationUpgradeInternalPrecheckResult)
ZELC_KEPT_TYPE(MigrationUpgradeInternalValidationResult)
#undef ZELC_KEPT_TYPE

skeleton::ApiInterfacePtr NewMigrationUpgradeInternalApiInterface(std::shared_ptr<MigrationUpgradeInternalProvider> impl) {
  using P = MigrationUpgradeInternalProvider;
  skeleton::Operation<P> check{
      .wire = "upgrade_readiness_check",
      .invokeName = "upgradeReadinessCheck",
      .task = true,
      .inputs = {{"spec", "Spec",
                  NewOptionalType(NewReferenceType(&MigrationUpgradeInternalUpgradeReadinessSpecBindingType)),
                  skeleton::Placement::kBody}},
      .output = NewStringType(),
      .taskResult = NewReferenceType(&MigrationUpgradeInternalValidationResultBindingType),
      .errors = {skeleton::ErrorKind(), skeleton::Unauthenticated(), skeleton::Unauthorized(),
                 skeleton::NotAllowedInCurrentState(), skeleton::ServiceUnavailable()},
      .httpMethod = "POST",
      .urlTemplate = "/korvane/lcm/deployment/migration-upgrade-internal",
      .dispatch = "check-upgrade-readiness",
      .successCode = 202,
      .call = skeleton::Call(&P::UpgradeReadinessCheck)};
  return skeleton::NewApiInterface(
      skeleton::Table<P>{"MigrationUpgradeInternal", std::string(kMigrationUpgradeInternalInterface), {std::move(check)}},
      std::move(impl));
}

}  // namespace zelc::quarnapi::korvane::lcm::deployment

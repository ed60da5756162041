#include "server/quarn/korvane/lcm/deployment/migration_upgrade_api.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {

constexpr const char* kPath = "/korvane/lcm/deployment/migration-upgrade";

sk::Input Spec(BindingTypeFunction type, bool optional) {
  BindingTypePtr t = NewReferenceType(type);
  return {"spec", "Spec", optional ? NewOptionalType(t) : t, sk::Placement::kBody};
}

}  // namespace

sk::Table<MigrationUpgradeProvider> MigrationUpgradeTable() {
  using P = MigrationUpgradeProvider;
  using sk::ErrorKind, sk::InvalidArgument, sk::NotAllowedInCurrentState, sk::NotFound, sk::ServiceUnavailable,
      sk::Unauthenticated, sk::Unauthorized;
  sk::Table<P> t{"MigrationUpgrade", std::string(kMigrationUpgradeInterface), {}};
  t.operations = {
      {.wire = "upgrade_operator",
       .invokeName = "upgradeOperator",
       .inputs = {{"version", "Version", NewOptionalType(NewStringType()), sk::Placement::kQuery},
                  Spec(&MigrationUpgradeUpgradeOperatorSpecBindingType, true)},
       .output = NewVoidType(),
       .errors = {Unauthorized(), Unauthenticated(), NotAllowedInCurrentState(), InvalidArgument(), ErrorKind()},
       .httpMethod = "POST",
       .urlTemplate = kPath,
       .dispatch = "upgrade-operator",
       .successCode = 204,
       .call = sk::Call(&P::UpgradeOperator)},
      {.wire = "set",
       .invokeName = "set",
       .inputs = {Spec(&MigrationUpgradeInitSpecBindingType, false)},
       .output = NewVoidType(),
       .errors = {Unauthorized(), Unauthenticated(), NotAllowedInCurrentState(), InvalidArgument(), ErrorKind()},
       .httpMethod = "PUT",
       .urlTemplate = kPath,
       .successCode = 204,
       .call = sk::Call(&P::Set)},
      {.wire = "get",
       .invokeName = "get",
       .output = NewReferenceType(&MigrationUpgradeInitSpecBindingType),
       .errors = {Unauthorized(), Unauthenticated(), NotFound(), ErrorKind()},
       .httpMethod = "GET",
       .urlTemplate = kPath,
       .successCode = 200,
       .call = sk::Call(&P::Get)},
      {.wire = "check",
       .invokeName = "check",
       .task = true,
       .inputs = {Spec(&MigrationUpgradeInitSpecBindingType, true)},
       .output = NewStringType(),
       .taskResult = NewReferenceType(&MigrationUpgradeValidationResultBindingType),
       .errors = {Unauthorized(), Unauthenticated(), InvalidArgument(), NotAllowedInCurrentState(), ErrorKind(),
                  ServiceUnavailable()},
       .httpMethod = "POST",
       .urlTemplate = kPath,
       .dispatch = "check",
       .successCode = 202,
       .call = sk::Call(&P::Check)},
      {.wire = "apply",
       .invokeName = "apply",
       .inputs = {Spec(&MigrationUpgradeApplySpecBindingType, true)},
       .output = NewVoidType(),
       .errors = {Unauthorized(), Unauthenticated(), InvalidArgument(), NotAllowedInCurrentState(), ErrorKind()},
       .httpMethod = "POST",
       .urlTemplate = kPath,
       .dispatch = "apply",
       .successCode = 204,
       .call = sk::Call(&P::Apply)},
      {.wire = "cancel",
       .invokeName = "cancel",
       .output = NewVoidType(),
       .errors = {Unauthorized(), Unauthenticated(), NotAllowedInCurrentState(), ErrorKind()},
       .httpMethod = "POST",
       .urlTemplate = kPath,
       .dispatch = "cancel",
       .successCode = 204,
       .call = sk::Call(&P::Cancel)},
      {.wire = "populate_upgrade_defaults",
       .invokeName = "populateUpgradeDefaults",
       .task = true,
       .inputs = {Spec(&MigrationUpgradeUpgradeDefaultsRequestBindingType, false)},
       .output = NewStringType(),
       .taskResult = NewReferenceType(&MigrationUpgradeUpgradeDefaultsResultBindingType),
       .errors = {Unauthorized(), Unauthenticated(), InvalidArgument(), NotAllowedInCurrentState(), ErrorKind(),
                  ServiceUnavailable()},
       .httpMethod = "POST",
       .urlTemplate = kPath,
       .dispatch = "populate-upgrade-defaults",
       .successCode = 202,
       .call = sk::Call(&P::PopulateUpgradeDefaults)},
  };
  return t;
}

sk::ApiInterfacePtr NewMigrationUpgradeApiInterface(std::shared_ptr<MigrationUpgradeProvider> provider) {
  return sk::NewApiInterface(MigrationUpgradeTable(), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::deployment

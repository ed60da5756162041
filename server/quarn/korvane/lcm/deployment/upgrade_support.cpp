#include "server/quarn/korvane/lcm/deployment/upgrade_support.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {

const std::string kDeployment = "com.tarvik.korvane.lcm.deployment.";
const std::string kZor = kDeployment + "ZOR_upgrade_controller.";
BindingTypePtr Optional(BindingTypePtr t) { return NewOptionalType(std::move(t)); }

sk::Input Body(std::string wire, std::string native, BindingTypeFunction type) {
  return {std::move(wire), std::move(native), NewReferenceType(type), sk::Placement::kBody};
}

}  // namespace

BindingTypePtr PrechecksInPlaceUpgradeSpecBindingType() {
  using R = PrechecksInPlaceUpgradeSpec;
  return RecordBuilder<R>(kDeployment + "prechecks.in_place_upgrade_spec")
      .Field("version", QUARN_MEMBER(R, Version), NewStringType())
      .Field("repository_url", QUARN_MEMBER(R, RepositoryUrl), Optional(NewUriType()))
      .Struct();
}

BindingTypePtr PrechecksPrecheckSpecBindingType() {
  using R = PrechecksPrecheckSpec;
  return RecordBuilder<R>(kDeployment + "prechecks.precheck_spec")
      .Field("perspective", QUARN_MEMBER(R, Perspective),
             NewEnumType<common::PerspectiveEnum>(std::string(common::kPerspectiveEnumName)))
      .Field("upgrade_mechanism", QUARN_MEMBER(R, UpgradeMechanism),
             Optional(NewEnumType<PrechecksUpgradeMechanismEnum>(std::string(kPrechecksUpgradeMechanismEnumName))))
      .Field("migration_upgrade_spec", QUARN_MEMBER(R, MigrationUpgradeSpec),
             Optional(NewReferenceType(&MigrationUpgradeInitSpecBindingType)))
      .Field("in_place_upgrade_spec", QUARN_MEMBER(R, InPlaceUpgradeSpec),
             Optional(NewReferenceType(&PrechecksInPlaceUpgradeSpecBindingType)))
      .Validator(NewUnionValidator("perspective", {{"UPGRADE_COMMIT", {{"upgrade_mechanism", true}}},
                                                   {"GENERAL_UPGRADE_READINESS", {}},
                                                   {"UPGRADE_PLANNING", {}},
                                                   {"UPGRADE_REALIZE_PRE_FLIGHT", {}},
                                                   {"UPGRADE_REALIZE_POST_FLIGHT", {}}}))
      .Validator(NewUnionValidator("upgrade_mechanism", {{"MIGRATION_UPGRADE", {{"migration_upgrade_spec", true}}},
                                                         {"IN_PLACE_UPGRADE", {{"in_place_upgrade_spec", true}}}}))
      .Struct();
}

BindingTypePtr PrechecksPrecheckResultBindingType() {
  using R = PrechecksPrecheckResult;
  return RecordBuilder<R>(kDeployment + "prechecks.precheck_result")
      .Field("id", QUARN_MEMBER(R, Id), NewStringType())
      .Field("state", QUARN_MEMBER(R, State),
             NewEnumType<common::PrecheckStateEnum>(std::string(common::kPrecheckStateEnumName)))
      .Field("notifications", QUARN_MEMBER(R, Notifications),
             Optional(NewReferenceType(&notifications::NotificationsBindingType)))
      .Field("error", QUARN_MEMBER(R, Error_), Optional(NewAnyErrorType()))
      .Struct();
}

BindingTypePtr PrechecksValidationResultBindingType() {
  using R = PrechecksValidationResult;
  return RecordBuilder<R>(kDeployment + "prechecks.validation_result")
      .Field("prechecks_results", QUARN_MEMBER(R, PrechecksResults),
             Optional(NewListType(NewReferenceType(&PrechecksPrecheckResultBindingType))))
      .Struct();
}

BindingTypePtr PrecheckListPrecheckBindingType() {
  using R = PrecheckListPrecheck;
  return RecordBuilder<R>(kDeployment + "precheck_list.precheck")
      .Field("id", QUARN_MEMBER(R, Id), NewStringType())
      .Field("enabled", QUARN_MEMBER(R, Enabled), NewBooleanType())
      .Struct();
}

BindingTypePtr PrecheckListInfoBindingType() {
  using R = PrecheckListInfo;
  return RecordBuilder<R>(kDeployment + "precheck_list.info")
      .Field("prechecks", QUARN_MEMBER(R, Prechecks), NewListType(NewReferenceType(&PrecheckListPrecheckBindingType)))
      .Struct();
}

BindingTypePtr PrecheckListUpdateSpecBindingType() {
  using R = PrecheckListUpdateSpec;
  return RecordBuilder<R>(kDeployment + "precheck_list.update_spec")
      .Field("enabled", QUARN_MEMBER(R, Enabled), NewListType(NewStringType()))
      .Field("disabled", QUARN_MEMBER(R, Disabled), NewListType(NewStringType()))
      .Struct();
}

BindingTypePtr RepositoryInfoBindingType() {
  using R = RepositoryInfo;
  return RecordBuilder<R>(kDeployment + "repository.info")
      .Field("address", QUARN_MEMBER(R, Address), NewUriType())
      .Field("username", QUARN_MEMBER(R, Username), Optional(NewStringType()))
      .Field("ssl_verify", QUARN_MEMBER(R, SslVerify), Optional(NewBooleanType()))
      .Field("certificate", QUARN_MEMBER(R, Certificate), Optional(NewStringType()))
      .Struct();
}

BindingTypePtr DesiredStateUpdateSpecBindingType() {
  using R = DesiredStateUpdateSpec;
  return RecordBuilder<R>(kDeployment + "desired_state.update_spec")
      .Field("ha_resource_optimised_deployment_enabled", QUARN_MEMBER(R, HaResourceOptimisedDeploymentEnabled),
             Optional(NewBooleanType()))
      .Struct();
}

BindingTypePtr DesiredStateInfoBindingType() {
  using R = DesiredStateInfo;
  return RecordBuilder<R>(kDeployment + "desired_state.info")
      .Field("ha_resource_optimised_deployment_enabled", QUARN_MEMBER(R, HaResourceOptimisedDeploymentEnabled),
             NewBooleanType())
      .Struct();
}

BindingTypePtr CapabilitiesInfoBindingType() {
  using R = CapabilitiesInfo;
  return RecordBuilder<R>(kDeployment + "capabilities.info")
      .Field("HA_resource_optimised_deployment_enabled", QUARN_MEMBER(R, HAResourceOptimisedDeploymentEnabled),
             Optional(NewBooleanType()))
      .Field("notifications", QUARN_MEMBER(R, Notifications),
             Optional(NewReferenceType(&notifications::NotificationsBindingType)))
      .Struct();
}

BindingTypePtr CapabilitiesSetInfoBindingType() {
  using R = CapabilitiesSetInfo;
  return RecordBuilder<R>(kDeployment + "capabilities.set_info")
      .Field("HA_resource_optimised_deployment_enabled", QUARN_MEMBER(R, HAResourceOptimisedDeploymentEnabled),
             NewBooleanType())
      .Struct();
}

BindingTypePtr ZORUpgradeControllerUpgradeConfigurationBindingType() {
  using R = ZORUpgradeControllerUpgradeConfiguration;
  return RecordBuilder<R>(kZor + "upgrade_configuration")
      .Field("version", QUARN_MEMBER(R, Version), NewStringType())
      .Field("public_key", QUARN_MEMBER(R, PublicKey), NewStringType())
      .Field("known_host_entries", QUARN_MEMBER(R, KnownHostEntries), NewListType(NewStringType()))
      .Field("address", QUARN_MEMBER(R, Address), NewStringType())
      .Field("database_version", QUARN_MEMBER(R, DatabaseVersion), Optional(NewIntegerType()))
      .Struct();
}

BindingTypePtr ZORUpgradeControllerFileReplicationConfigBindingType() {
  using R = ZORUpgradeControllerFileReplicationConfig;
  return RecordBuilder<R>(kZor + "file_replication_config")
      .Field("configuration", QUARN_MEMBER(R, Configuration), NewMapType(NewStringType(), NewStringType()))
      .Struct();
}

BindingTypePtr ZORUpgradeControllerReplicationInfoBindingType() {
  using R = ZORUpgradeControllerReplicationInfo;
  return RecordBuilder<R>(kZor + "replication_info")
      .Field("setup_status", QUARN_MEMBER(R, SetupStatus), NewEnumType<TaskStatusEnum>(std::string(kTaskStatusEnumName)))
      .Field("setup_error", QUARN_MEMBER(R, SetupError), Optional(NewAnyErrorType()))
      .Field("replicated_database_size", QUARN_MEMBER(R, ReplicatedDatabaseSize), NewIntegerType())
      .Validator(NewUnionValidator("setup_status", {{"FAILED", {{"setup_error", false}}},
                                                    {"PENDING", {}},
                                                    {"RUNNING", {}},
                                                    {"BLOCKED", {}},
                                                    {"SUCCEEDED", {}}}))
      .Struct();
}

BindingTypePtr ZORUpgradeControllerInfoBindingType() {
  using R = ZORUpgradeControllerInfo;
  return RecordBuilder<R>(kZor + "info")
      .Field("is_healthy", QUARN_MEMBER(R, IsHealthy), NewBooleanType())
      .Field("is_target", QUARN_MEMBER(R, IsTarget), NewBooleanType())
      .Struct();
}

BindingTypePtr ZORUpgradeControllerIPStackBindingType() {
  using R = ZORUpgradeControllerIPStack;
  return RecordBuilder<R>(kZor + "IP_stack")
      .Field("address", QUARN_MEMBER(R, Address), NewStringType())
      .Field("prefix", QUARN_MEMBER(R, Prefix), NewStringType())
      .Field("default_gateway", QUARN_MEMBER(R, DefaultGateway), NewStringType())
      .Struct();
}

BindingTypePtr ZORUpgradeControllerNetworkInterfaceBindingType() {
  using R = ZORUpgradeControllerNetworkInterface;
  BindingTypePtr stack = Optional(NewReferenceType(&ZORUpgradeControllerIPStackBindingType));
  return RecordBuilder<R>(kZor + "network_interface")
      .Field("ID", QUARN_MEMBER(R, ID), NewStringType())
      .Field("network_type", QUARN_MEMBER(R, NetworkType), NewStringType())
      .Field("unsupported_network_type", QUARN_MEMBER(R, UnsupportedNetworkType), NewStringType())
      .Field("MAC", QUARN_MEMBER(R, MAC), NewStringType())
      .Field("DUID", QUARN_MEMBER(R, DUID), NewStringType())
      .Field("IAID", QUARN_MEMBER(R, IAID), NewStringType())
      .Field("I_pv4", QUARN_MEMBER(R, IPv4), stack)
      .Field("I_pv6", QUARN_MEMBER(R, IPv6), stack)
      .Field("is_active", QUARN_MEMBER(R, IsActive), NewBooleanType())
      .Struct();
}

#define ZELC_KEPT_TYPE(R)                             \
  BindingTypePtr R::Type__() {                        \
    static const BindingTypePtr t = R##BindingType(); \
    return t;                                         \
  }
ZELC_KEPT_TYPE(PrechecksInPlaceUpgradeSpec)
ZELC_KEPT_TYPE(PrechecksPrecheckSpec)
ZELC_KEPT_TYPE(PrechecksPrecheckResult)
ZELC_KEPT_TYPE(PrechecksValidationResult)
ZELC_KEPT_TYPE(PrecheckListPrecheck)
ZELC_KEPT_TYPE(PrecheckListInfo)
ZELC_KEPT_TYPE(PrecheckListUpdateSpec)
ZELC_KEPT_TYPE(RepositoryInfo)
ZELC_KEPT_TYPE(DesiredStateUpdateSpec)
ZELC_KEPT_TYPE(DesiredStateInfo)
ZELC_KEPT_TYPE(CapabilitiesInfo)
ZELC_KEPT_TYPE(CapabilitiesSetInfo)
ZELC_KEPT_TYPE(ZORUpgradeControllerUpgradeConfiguration)
ZELC_KEPT_TYPE(ZORUpgradeControllerFileReplicationConfig)
ZELC_KEPT_TYPE(ZORUpgradeControllerReplicationInfo)
ZELC_KEPT_TYPE(ZORUpgradeControllerInfo)
ZELC_KEPT_TYPE(ZORUpgradeControllerIPStack)
ZELC_KEPT_TYPE(ZORUpgradeControllerNetworkInterface)
#undef ZELC_KEPT_TYPE

sk::ApiInterfacePtr NewPrechecksApiInterface(std::shared_ptr<PrechecksProvider> provider) {
  using P = PrechecksProvider;
  sk::Table<P> t{"Prechecks", std::string(kPrechecksInterface), {}};
  t.operations = {{.wire = "validate",
                   .invokeName = "validate",
                   .task = true,
                   .inputs = {Body("spec", "Spec", &PrechecksPrecheckSpecBindingType)},
                   .output = NewStringType(),
                   .taskResult = NewReferenceType(&PrechecksValidationResultBindingType),
                   .errors = {sk::ErrorKind(), sk::Unauthenticated(), sk::Unauthorized(), sk::NotAllowedInCurrentState(),
                              sk::ServiceUnavailable()},
                   .httpMethod = "POST",
                   .urlTemplate = "/korvane/lcm/deployment/prechecks",
                   .successCode = 202,
                   .call = sk::Call(&P::Validate)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

sk::ApiInterfacePtr NewPrecheckListApiInterface(std::shared_ptr<PrecheckListProvider> provider) {
  using P = PrecheckListProvider;
  const std::string path = "/korvane/lcm/deployment/precheck-list";
  sk::Table<P> t{"PrecheckList", std::string(kPrecheckListInterface), {}};
  t.operations = {{.wire = "get",
                   .invokeName = "get",
                   .output = NewReferenceType(&PrecheckListInfoBindingType),
                   .errors = {sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "GET",
                   .urlTemplate = path,
                   .successCode = 200,
                   .call = sk::Call(&P::Get)},
                  {.wire = "update",
                   .invokeName = "update",
                   .inputs = {Body("spec", "Spec", &PrecheckListUpdateSpecBindingType)},
                   .output = NewVoidType(),
                   .errors = {sk::Unauthenticated(), sk::ErrorKind(), sk::InvalidArgument()},
                   .httpMethod = "PATCH",
                   .urlTemplate = path,
                   .successCode = 204,
                   .call = sk::Call(&P::Update)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

sk::ApiInterfacePtr NewRepositoryApiInterface(std::shared_ptr<RepositoryProvider> provider) {
  using P = RepositoryProvider;
  const std::string path = "/korvane/lcm/deployment/repository";
  sk::Table<P> t{"Repository", std::string(kRepositoryInterface), {}};
  t.operations = {{.wire = "set",
                   .invokeName = "set",
                   .inputs = {Body("spec", "Spec", &RepositorySpecBindingType)},
                   .output = NewVoidType(),
                   .errors = {sk::Unauthorized(), sk::Unauthenticated(), sk::InvalidArgument(), sk::ErrorKind()},
                   .httpMethod = "PUT",
                   .urlTemplate = path,
                   .successCode = 204,
                   .call = sk::Call(&P::Set)},
                  {.wire = "get",
                   .invokeName = "get",
                   .output = NewReferenceType(&RepositoryInfoBindingType),
                   .errors = {sk::Unauthorized(), sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "GET",
                   .urlTemplate = path,
                   .successCode = 200,
                   .call = sk::Call(&P::Get)},
                  {.wire = "delete",
                   .invokeName = "delete",
                   .output = NewVoidType(),
                   .errors = {sk::Unauthorized(), sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "DELETE",
                   .urlTemplate = path,
                   .successCode = 204,
                   .call = sk::Call(&P::Delete)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

sk::ApiInterfacePtr NewDesiredStateApiInterface(std::shared_ptr<DesiredStateProvider> provider) {
  using P = DesiredStateProvider;
  const std::string path = "/korvane/lcm/deployment/desired-state";
  sk::Table<P> t{"DesiredState", std::string(kDesiredStateInterface), {}};
  t.operations = {{.wire = "update",
                   .invokeName = "update",
                   .inputs = {Body("spec", "Spec", &DesiredStateUpdateSpecBindingType)},
                   .output = NewVoidType(),
                   .errors = {sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "PATCH",
                   .urlTemplate = path,
                   .successCode = 204,
                   .call = sk::Call(&P::Update)},
                  {.wire = "get",
                   .invokeName = "get",
                   .output = NewReferenceType(&DesiredStateInfoBindingType),
                   .errors = {sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "GET",
                   .urlTemplate = path,
                   .successCode = 200,
                   .call = sk::Call(&P::Get)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

sk::ApiInterfacePtr NewCapabilitiesApiInterface(std::shared_ptr<CapabilitiesProvider> provider) {
  using P = CapabilitiesProvider;
  const std::string path = "/korvane/lcm/deployment/capabilities";
  sk::Table<P> t{"Capabilities", std::string(kCapabilitiesInterface), {}};
  t.operations = {{.wire = "get",
                   .invokeName = "get",
                   .output = NewReferenceType(&CapabilitiesInfoBindingType),
                   .errors = {sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "GET",
                   .urlTemplate = path,
                   .successCode = 200,
                   .call = sk::Call(&P::Get)},
                  {.wire = "set",
                   .invokeName = "set",
                   .inputs = {Body("spec", "Spec", &CapabilitiesSetInfoBindingType)},
                   .output = NewVoidType(),
                   .errors = {sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "PUT",
                   .urlTemplate = path,
                   .successCode = 204,
                   .call = sk::Call(&P::Set)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

sk::Table<ZORUpgradeControllerProvider> ZORUpgradeControllerTable() {
  using P = ZORUpgradeControllerProvider;
  const std::string path = "/korvane/lcm/deployment/zor-upgrade-controller";
  const std::vector<sk::DeclaredError> three = {sk::Unauthenticated(), sk::NotAllowedInCurrentState(), sk::ErrorKind()};
  sk::Table<P> t{"ZORUpgradeController", std::string(kZORUpgradeControllerInterface), {}};
  t.operations = {
      {.wire = "get_default_replication_config",
       .invokeName = "getDefaultReplicationConfig",
       .output = NewReferenceType(&ZORUpgradeControllerFileReplicationConfigBindingType),
       .errors = three,
       .httpMethod = "GET",
       .urlTemplate = path,
       .dispatch = "default-replication-config",
       .successCode = 200,
       .call = sk::Call(&P::GetDefaultReplicationConfig)},
      {.wire = "configure_for_upgrade",
       .invokeName = "configureForUpgrade",
       .inputs = {Body("config", "Config", &ZORUpgradeControllerUpgradeConfigurationBindingType)},
       .output = NewReferenceType(&ZORUpgradeControllerUpgradeConfigurationBindingType),
       .errors = three,
       .httpMethod = "POST",
       .urlTemplate = path,
       .dispatch = "configure",
       .successCode = 200,
       .call = sk::Call(&P::ConfigureForUpgrade)},
      {.wire = "setup_passive_replication_node",
       .invokeName = "setupPassiveReplicationNode",
       .inputs = {{"active_node_address", "ActiveNodeAddress", NewStringType(), sk::Placement::kBodyField},
                  {"source_postgres_version", "SourcePostgresVersion", NewIntegerType(), sk::Placement::kBodyField}},
       .output = NewVoidType(),
       .errors = {sk::Unauthenticated(), sk::ErrorKind()},
       .httpMethod = "POST",
       .urlTemplate = path,
       .dispatch = "setup-passive-replication-node",
       .successCode = 204,
       .call = sk::Call(&P::SetupPassiveReplicationNode)},
      {.wire = "setup_secondary_network",
       .invokeName = "setupSecondaryNetwork",
       .inputs = {{"interfaces", "Interfaces",
                   NewListType(NewReferenceType(&ZORUpgradeControllerNetworkInterfaceBindingType)),
                   sk::Placement::kBodyField}},
       .output = NewVoidType(),
       .errors = three,
       .httpMethod = "POST",
       .urlTemplate = path,
       .dispatch = "prepare-secondary-network",
       .successCode = 204,
       .call = sk::Call(&P::SetupSecondaryNetwork)},
      {.wire = "pre_start_services",
       .invokeName = "preStartServices",
       .task = true,
       .output = NewStringType(),
       .taskResult = NewVoidType(),
       .errors = three,
       .httpMethod = "POST",
       .urlTemplate = path,
       .dispatch = "pre-start-services",
       .successCode = 202,
       .call = sk::Call(&P::PreStartServices)},
      {.wire = "switchover",
       .invokeName = "switchover",
       .output = NewVoidType(),
       .errors = three,
       .httpMethod = "POST",
       .urlTemplate = path,
       .dispatch = "switchover",
       .successCode = 204,
       .call = sk::Call(&P::Switchover)},
      {.wire = "get_replication_info",
       .invokeName = "getReplicationInfo",
       .output = NewReferenceType(&ZORUpgradeControllerReplicationInfoBindingType),
       .errors = three,
       .httpMethod = "GET",
       .urlTemplate = path,
       .dispatch = "replication-info",
       .successCode = 200,
       .call = sk::Call(&P::GetReplicationInfo)},
      {.wire = "get",
       .invokeName = "get",
       .output = NewReferenceType(&ZORUpgradeControllerInfoBindingType),
       .errors = three,
       .httpMethod = "GET",
       .urlTemplate = path,
       .successCode = 200,
       .call = sk::Call(&P::Get),
       .otherActions = true},
  };
  return t;
}

sk::ApiInterfacePtr NewZORUpgradeControllerApiInterface(std::shared_ptr<ZORUpgradeControllerProvider> provider) {
  return sk::NewApiInterface(ZORUpgradeControllerTable(), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::deployment

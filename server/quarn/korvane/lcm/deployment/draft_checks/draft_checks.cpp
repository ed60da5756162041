// The records and skeleton tables of the source-configuration, container-
// connection and target-location interfaces.
#include "quarnrt/bindings/record.h"
#include "server/quarn/korvane/lcm/deployment/draft_checks/container.h"
#include "server/quarn/korvane/lcm/deployment/draft_checks/source_config.h"
#include "server/quarn/korvane/lcm/deployment/draft_checks/target.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace source_config {

BindingTypePtr SourceConfigSourceKRConfigBindingType() {
  using R = SourceConfigSourceKRConfig;
  return RecordBuilder<R>("com.tarvik.korvane.lcm.deployment.source_config.source_KR_config")
      .Field("self_managed", QUARN_MEMBER(R, SelfManaged), NewBooleanType())
      .Field("krha_manual", QUARN_MEMBER(R, KrhaManual), NewOptionalType(NewBooleanType()))
      .Struct();
}
BindingTypePtr SourceConfigSourceKRConfig::Type__() {
  static const BindingTypePtr t = SourceConfigSourceKRConfigBindingType();
  return t;
}

sk::ApiInterfacePtr NewSourceConfigApiInterface(std::shared_ptr<SourceConfigProvider> provider) {
  using P = SourceConfigProvider;
  sk::Table<P> t{"SourceConfig", std::string(kSourceConfigInterface), {}};
  t.operations = {{.wire = "get",
                   .invokeName = "get",
                   .output = NewReferenceType(&SourceConfigSourceKRConfigBindingType),
                   .errors = {sk::ErrorKind(), sk::Unauthenticated(), sk::Unauthorized()},
                   .httpMethod = "GET",
                   .urlTemplate = "/korvane/lcm/deployment/source-config",
                   .successCode = 200,
                   .call = sk::Call(&P::Get)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace source_config

namespace container {

BindingTypePtr ContainerConnectionBindingType() {
  using R = ContainerConnection;
  return RecordBuilder<R>("com.tarvik.korvane.lcm.deployment.container.connection")
      .Field("hostname", QUARN_MEMBER(R, Hostname), NewStringType())
      .Field("https_port", QUARN_MEMBER(R, HttpsPort), NewOptionalType(NewIntegerType()))
      .Struct();
}
BindingTypePtr ContainerConnection::Type__() {
  static const BindingTypePtr t = ContainerConnectionBindingType();
  return t;
}

BindingTypePtr ContainerLocationConfigBindingType() {
  using R = ContainerLocationConfig;
  return RecordBuilder<R>("com.tarvik.korvane.lcm.deployment.container.location_config")
      .Field("certificate", QUARN_MEMBER(R, Certificate), NewOptionalType(NewStringType()))
      .Field("thumbprint", QUARN_MEMBER(R, Thumbprint), NewOptionalType(NewStringType()))
      .Struct();
}
BindingTypePtr ContainerLocationConfig::Type__() {
  static const BindingTypePtr t = ContainerLocationConfigBindingType();
  return t;
}

sk::ApiInterfacePtr NewContainerApiInterface(std::shared_ptr<ContainerProvider> provider) {
  using P = ContainerProvider;
  sk::Table<P> t{"Container", std::string(kContainerInterface), {}};
  t.operations = {{.wire = "connect",
                   .invokeName = "connect",
                   .inputs = {{"location", "Location", NewReferenceType(&ContainerConnectionBindingType),
                               sk::Placement::kBody, {}}},
                   .output = NewReferenceType(&ContainerLocationConfigBindingType),
                   .errors = {sk::Unauthenticated(), sk::Unauthorized(), sk::ErrorKind()},
                   .httpMethod = "POST",
                   .urlTemplate = "/korvane/lcm/deployment/container",
                   .dispatch = "connect",
                   .successCode = 200,
                   .call = sk::Call(&P::Connect)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace container

namespace target {

BindingTypePtr TargetLocationConfigBindingType() {
  using R = TargetLocationConfig;
  return RecordBuilder<R>("com.tarvik.korvane.lcm.deployment.target.location_config")
      .Field("host_type", QUARN_MEMBER(R, HostType), NewEnumType<TargetHostTypeEnum>(std::string(kHostTypeEnumName)))
      .Field("is_managed", QUARN_MEMBER(R, IsManaged), NewBooleanType())
      .Field("notifications", QUARN_MEMBER(R, Notifications),
             NewReferenceType(&notifications::NotificationsBindingType))
      .Field("thumb_print", QUARN_MEMBER(R, ThumbPrint), NewStringType())
      .Field("certificate", QUARN_MEMBER(R, Certificate), NewOptionalType(NewStringType()))
      .Struct();
}
BindingTypePtr TargetLocationConfig::Type__() {
  static const BindingTypePtr t = TargetLocationConfigBindingType();
  return t;
}

sk::ApiInterfacePtr NewTargetApiInterface(std::shared_ptr<TargetProvider> provider) {
  using P = TargetProvider;
  sk::Table<P> t{"Target", std::string(kTargetInterface), {}};
  t.operations = {{.wire = "target_deployment_location",
                   .invokeName = "targetDeploymentLocation",
                   .inputs = {{"location", "Location", NewOptionalType(NewReferenceType(&common::ConnectionBindingType)),
                               sk::Placement::kBodyField, {}}},
                   .output = NewReferenceType(&TargetLocationConfigBindingType),
                   .errors = {sk::Unauthenticated(), sk::Unauthorized(), sk::NotFound(), sk::ErrorKind()},
                   .httpMethod = "POST",
                   .urlTemplate = "/korvane/lcm/deployment/target/location",
                   .successCode = 200,
                   .call = sk::Call(&P::TargetDeploymentLocation)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace target

}  // namespace zelc::quarnapi::korvane::lcm::deployment

#include "server/quarn/korvane/lcm/serviceinfo/depot_services.h"

namespace zelc::quarnapi::korvane::lcm::depot {

using namespace quarn::bindings;
namespace sk = skeleton;

sk::ApiInterfacePtr NewServicesApiInterface(std::shared_ptr<ServicesProvider> provider) {
  using P = ServicesProvider;
  const std::string path = "/korvane/lcm/depot/services";
  sk::Table<P> t{"Services", std::string(kServicesInterface), {}};
  t.operations = {
      {.wire = "set",
       .invokeName = "set",
       .inputs = {{"config", "Config", NewReferenceType<ServicesSetSpec>(), sk::Placement::kBody}},
       .output = NewVoidType(),
       .errors = {sk::Unauthorized(), sk::Unauthenticated(), sk::InvalidArgument(), sk::ErrorKind()},
       .httpMethod = "PUT",
       .urlTemplate = path,
       .successCode = 204,
       .call = sk::Call(&P::Set)},
      {.wire = "get",
       .invokeName = "get",
       .output = NewReferenceType<ServicesInfo>(),
       .errors = {sk::Unauthorized(), sk::Unauthenticated(), sk::ErrorKind()},
       .httpMethod = "GET",
       .urlTemplate = path,
       .call = sk::Call(&P::Get)},
      // The path's variable carries the input's wire name.
      {.wire = "get_service_spec",
       .invokeName = "getServiceSpec",
       .inputs = {{"service_type", "ServiceType", NewIdType({"SERVICEID"}), sk::Placement::kPath}},
       .output = NewReferenceType<ServicesService>(),
       .errors = {sk::ErrorKind(), sk::NotFound(), sk::Unauthenticated(), sk::Unauthorized()},
       .httpMethod = "GET",
       .urlTemplate = path + "/{service_type}",
       .call = sk::Call(&P::GetServiceSpec)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::depot

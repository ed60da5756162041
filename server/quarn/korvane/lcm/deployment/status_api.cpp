#include "server/quarn/korvane/lcm/deployment/status_api.h"

namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade {

using namespace quarn::bindings;
namespace sk = skeleton;

sk::Table<StatusProvider> StatusTable() {
  sk::Table<StatusProvider> t{"Status", std::string(kStatusInterface), {}};
  t.operations = {{.wire = "get",
                   .invokeName = "get",
                   .output = NewReferenceType(&StatusInfoBindingType),
                   .errors = {sk::Unauthenticated(), sk::Unauthorized(), sk::ErrorKind()},
                   .httpMethod = "GET",
                   .urlTemplate = "/korvane/lcm/deployment/migration-upgrade/status",
                   .successCode = 200,
                   .call = sk::Call(&StatusProvider::Get)}};
  return t;
}

sk::ApiInterfacePtr NewStatusApiInterface(std::shared_ptr<StatusProvider> provider) {
  return sk::NewApiInterface(StatusTable(), std::move(provider));
}

sk::ApiInterfacePtr NewPlannedDowntimeApiInterface(std::shared_ptr<PlannedDowntimeProvider> provider) {
  sk::Table<PlannedDowntimeProvider> t{"PlannedDowntime", std::string(kPlannedDowntimeInterface), {}};
  t.operations = {{.wire = "get",
                   .invokeName = "get",
                   .inputs = {{"duration", "Duration", NewIntegerType(), sk::Placement::kQuery}},
                   .output = NewReferenceType(&PlannedDowntimeInfoBindingType),
                   .errors = {sk::Unauthorized(), sk::Unauthenticated(), sk::ErrorKind()},
                   .httpMethod = "GET",
                   .urlTemplate = "/korvane/lcm/deployment/migration-upgrade/planned-downtime",
                   .successCode = 200,
                   .call = sk::Call(&PlannedDowntimeProvider::Get)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade

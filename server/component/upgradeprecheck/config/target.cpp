/*
 * Builds a target precheck from its type name and fills in the function members that the header
 * leaves without a default. The other types are ready once constructed.
 */
#include "server/component/upgradeprecheck/config/target.h"

#include "server/component/deployment/planning.h"
#include "server/krlib/vm_client.h"

namespace zelc::component::upgradeprecheck::config {

// The match is exact and case-sensitive, against the same strings the classes return from
// TypeName().
PrecheckPtr makeTargetPrecheck(std::string_view type) {
  if (type == "ContainerTypeValidator") return std::make_shared<ContainerTypeValidator>();
  if (type == "TargetHostManagement") return std::make_shared<TargetHostManagement>();
  if (type == "Alarms") return std::make_shared<Alarms>();
  if (type == "QuallHealthValidator") return std::make_shared<QuallHealthValidator>();
  if (type == "TargetHealthValidator") return std::make_shared<TargetHealthValidator>();
  if (type == "TargetVMNameValidator") {
    auto v = std::make_shared<TargetVMNameValidator>();
    // An empty std::function throws when called, so this must be set before Validate uses it. The
    // lambda captures nothing and makes a fresh finder on each call.
    v->findByName = [](const Context& ctx, const std::string& name, kalto::find::Finder& f) {
      return krlib::vmFinder{}.FindByName(ctx, name, f);
    };
    return v;
  }
  if (type == "DeploymentSizeValidator") {
    auto v = std::make_shared<DeploymentSizeValidator>();
    v->validateTargetVMResources = deployment::GetTargetVMResourcesWithValidation;
    return v;
  }
  if (type == "ResourcesValidator") {
    auto v = std::make_shared<ResourcesValidator>();
    // The same sizing function as in DeploymentSizeValidator, so both prechecks size the target
    // alike.
    v->getTargetVMResourcesWithValidation = deployment::GetTargetVMResourcesWithValidation;
    v->collectTargetResourcesData = deployment::CollectTargetResourcesData;
    v->validateDRSResources = deployment::ValidateDRSResources;
    v->validateNonDRSResources = deployment::ValidateNonDRSResources;
    v->validateDatastore = deployment::ValidateDatastoreResources;
    return v;
  }
  // An unknown type gives a null pointer, which callers must test for.
  return nullptr;
}

}  // namespace zelc::component::upgradeprecheck::config

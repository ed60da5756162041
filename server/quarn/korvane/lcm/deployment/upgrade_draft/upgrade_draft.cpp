#include "server/quarn/korvane/lcm/deployment/upgrade_draft/upgrade_draft.h"

#include <vector>

namespace zelc::quarnapi::korvane::lcm::deployment::upgrade_draft {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {

const std::string kPath = "/korvane/lcm/deployment/draft";

BindingTypePtr DraftID() { return NewIdType({std::string(ud::kDraftResourceType)}); }

sk::Input Spec(BindingTypeFunction type) {
  return {"spec", "Spec", NewReferenceType(type), sk::Placement::kBody, {}};
}

// "parent_info" of get_folder and get_compute_resource: its two fields are
// the query parameters "id" and "type".
template <class Enum>
sk::Input ParentInfo(BindingTypeFunction ref, std::string_view enumName) {
  return {"parent_info",
          "ParentInfo",
          NewOptionalType(NewReferenceType(ref)),
          sk::Placement::kQueryFields,
          {{"id", "id", NewStringType()}, {"type", "type", NewEnumType<Enum>(std::string(enumName))}}};
}

}  // namespace

sk::ApiInterfacePtr NewUpgradeDraftApiInterface(std::shared_ptr<UpgradeDraftProvider> provider) {
  using P = UpgradeDraftProvider;
  const std::vector<sk::DeclaredError> lifecycle = {sk::ErrorKind(), sk::Unauthenticated(), sk::Unauthorized(),
                                                    sk::NotFound()};
  const std::vector<sk::DeclaredError> browsing = {sk::Unauthenticated(), sk::Unauthorized(), sk::NotFound(),
                                                   sk::ErrorKind()};
  const std::vector<sk::DeclaredError> inventory = {sk::Unauthenticated(), sk::Unauthorized(), sk::ErrorKind()};
  auto get = [&](std::string wire, std::string invokeName, BindingTypeFunction output, std::string path,
                 const std::vector<sk::DeclaredError>& errors, sk::Invoker<P> call,
                 std::vector<sk::Input> inputs = {}) {
    return sk::Operation<P>{.wire = std::move(wire),
                            .invokeName = std::move(invokeName),
                            .inputs = std::move(inputs),
                            .output = NewReferenceType(output),
                            .errors = errors,
                            .httpMethod = "GET",
                            .urlTemplate = kPath + path,
                            .successCode = 200,
                            .call = std::move(call)};
  };
  sk::Table<P> t{"UpgradeDraft", std::string(kUpgradeDraftInterface), {}};
  t.operations = {
      {.wire = "create",
       .invokeName = "create",
       .inputs = {Spec(&ud::UpgradeDraftCreateSpecBindingType)},
       .output = DraftID(),
       .errors = {sk::ErrorKind(), sk::Unauthenticated(), sk::Unauthorized(), sk::InvalidArgument(),
                  sk::AlreadyExists()},
       .httpMethod = "POST",
       .urlTemplate = kPath,
       .successCode = 201,
       .call = sk::Call(&P::Create)},
      {.wire = "get",
       .invokeName = "get",
       .inputs = {{"draft_version", "DraftVersion", NewOptionalType(DraftID()), sk::Placement::kQuery, {}}},
       .output = NewReferenceType(&ud::UpgradeDraftInfoBindingType),
       .errors = lifecycle,
       .httpMethod = "GET",
       .urlTemplate = kPath,
       .successCode = 200,
       .call = sk::Call(&P::Get)},
      {.wire = "update",
       .invokeName = "update",
       .inputs = {Spec(&ud::UpgradeDraftUpdateSpecBindingType)},
       .output = NewReferenceType(&ud::UpgradeDraftAppliancePlacementValidationBindingType),
       .errors = {sk::ErrorKind(), sk::Unauthenticated(), sk::Unauthorized(), sk::InvalidArgument(), sk::NotFound()},
       .httpMethod = "PATCH",
       .urlTemplate = kPath,
       .successCode = 200,
       .call = sk::Call(&P::Update)},
      {.wire = "delete",
       .invokeName = "delete",
       .inputs = {{"draft", "Draft", DraftID(), sk::Placement::kPath, {}}},
       .output = NewVoidType(),
       .errors = lifecycle,
       .httpMethod = "DELETE",
       .urlTemplate = kPath + "/{draft}",
       .successCode = 204,
       .call = sk::Call(&P::Delete)},
      get("get_eula", "getEula", &ud::UpgradeDraftEulaBindingType, "/target/eula", browsing, sk::Call(&P::GetEula)),
      get("get_ceip", "getCeip", &ud::UpgradeDraftCeipBindingType, "/target/ceip", browsing, sk::Call(&P::GetCeip)),
      get("get_source_config", "getSourceConfig", &ud::UpgradeDraftSourceDeploymentConfigBindingType,
          "/target/config", browsing, sk::Call(&P::GetSourceConfig)),
      get("get_folder", "getFolder", &ud::UpgradeDraftFolderBindingType, "/target/container/folder", browsing,
          sk::Call(&P::GetFolder),
          {ParentInfo<ud::UpgradeDraftFolderTypeEnum>(&ud::UpgradeDraftFolderMoRefBindingType,
                                                      ud::kFolderTypeEnumName)}),
      get("get_compute_resource", "getComputeResource", &ud::UpgradeDraftResourceBindingType,
          "/target/container/compute-resource", browsing, sk::Call(&P::GetComputeResource),
          {ParentInfo<ud::UpgradeDraftResourceTypeEnum>(&ud::UpgradeDraftResourceMoRefBindingType,
                                                        ud::kResourceTypeEnumName)}),
      get("get_deployment_size", "getDeploymentSize", &ud::UpgradeDraftDeploymentSizeSummaryBindingType,
          "/target/size", inventory, sk::Call(&P::GetDeploymentSize)),
      get("get_datastore", "getDatastore", &ud::UpgradeDraftDatastoreBindingType, "/target/container/datastore",
          inventory, sk::Call(&P::GetDatastore)),
      get("get_network", "getNetwork", &ud::UpgradeDraftNetworkInfoBindingType, "/target/container/network",
          inventory, sk::Call(&P::GetNetwork)),
      {.wire = "validate",
       .invokeName = "validate",
       .output = NewReferenceType(&ud::UpgradeDraftAppliancePlacementValidationBindingType),
       .errors = lifecycle,
       .httpMethod = "GET",
       .urlTemplate = kPath,
       .dispatch = "validate",
       .successCode = 200,
       .call = sk::Call(&P::Validate)},
  };
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::deployment::upgrade_draft

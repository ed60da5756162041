// The served upgrade-draft interface "com.tarvik.korvane.lcm.deployment.upgrade_draft":
// one table of the generic skeleton over a provider of thirteen operations,
// the draft's lifecycle (create, get, update, delete, validate) and the
// wizard's browsing (agreements, source configuration, folders, compute
// resources, sizes, datastores, networks).
//
//   auto api = NewUpgradeDraftApiInterface(draftService);   // a DualInterface
//
// REST, below the router's prefix "/lcm/rest/":
//   "/korvane/lcm/deployment/draft"          POST 201 (the version), GET 200 (?draft_version=),
//                                            GET ?action=validate 200, PATCH 200
//   "/korvane/lcm/deployment/draft/{draft}"  DELETE 204
//   "/korvane/lcm/deployment/draft/target/{eula,ceip,config,size}"                         GET 200
//   "/korvane/lcm/deployment/draft/target/container/{folder,compute-resource}"  GET 200 (?id=&type=)
//   "/korvane/lcm/deployment/draft/target/container/{datastore,network}"        GET 200
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/skeleton/skeleton.h"
#include "server/upgrade/draft/types.h"

namespace zelc::quarnapi::korvane::lcm::deployment::upgrade_draft {

namespace ud = upgrade::draft;
using quarn::core::ExecutionContext;

inline constexpr std::string_view kUpgradeDraftInterface = "com.tarvik.korvane.lcm.deployment.upgrade_draft";

// The draft service's contract. A method's error is answered as such when
// the operation declares its kind, otherwise as the internal-server error.
class UpgradeDraftProvider {
 public:
  virtual ~UpgradeDraftProvider() = default;
  virtual Result<std::string> Create(const ud::UpgradeDraftCreateSpec& spec, ExecutionContext& ec) = 0;
  virtual Status Delete(const std::string& draft, ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftInfo> Get(const std::optional<std::string>& draftVersion, ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftCeip> GetCeip(ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftResource> GetComputeResource(const std::optional<ud::UpgradeDraftResourceMoRef>& parent,
                                                              ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftDatastore> GetDatastore(ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftDeploymentSizeSummary> GetDeploymentSize(ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftEula> GetEula(ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftFolder> GetFolder(const std::optional<ud::UpgradeDraftFolderMoRef>& parent,
                                                   ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftNetworkInfo> GetNetwork(ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftSourceDeploymentConfig> GetSourceConfig(ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftAppliancePlacementValidation> Update(const ud::UpgradeDraftUpdateSpec& spec,
                                                                      ExecutionContext& ec) = 0;
  virtual Result<ud::UpgradeDraftAppliancePlacementValidation> Validate(ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewUpgradeDraftApiInterface(std::shared_ptr<UpgradeDraftProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::deployment::upgrade_draft

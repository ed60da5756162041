// The draft engine: the one upgrade draft of the appliance, kept in
// "/etc/tarvik-zelc/draft.json" with its six passwords encrypted. Nothing is
// held in memory: every operation reads the file afresh and every stored
// change rewrites it whole (temporary file, mode 0600 from the start,
// rename).
//
//   auto du = NewDraftUpgrade(license::NewReader(license::kEULA),
//                             license::NewReader(license::kCEIP), restorer, driver);
//   auto version = du->CreateDraft(spec, ec);
//   auto result = du->UpdateDraft(patch, ec);    // findings, or an error
//
// The caller (the draft service) serialises all calls. Every error is the
// framework's kind error with a message and its resolution in the caller's
// locale. Passwords and certificates never reach the log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/upgrade/deployment/datacenter.h"
#include "server/upgrade/draft/driver.h"
#include "server/upgrade/draft/messages.h"
#include "server/upgrade/draft/source.h"
#include "server/upgrade/draft/stats.h"
#include "server/upgrade/draft/types.h"
#include "server/upgrade/license/license.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::draft {

using quarn::core::ExecutionContext;

inline constexpr std::string_view kFetchLocaleMessage = "korvane.deployment.upgrade_draft.fetch_locale_message";
inline constexpr std::string_view kKrhaSwitch = "RDU_KRHA_MANUAL";
inline constexpr std::string_view kTargetPreparation = "TargetPreparation";

// The payload staging's restore of its software policy file.
class PolicyRestorer {
 public:
  virtual ~PolicyRestorer() = default;
  virtual Status RestoreSoftwarePolicyFile(const Context& ctx) = 0;
};

class UpgradeDraft {
 public:
  virtual ~UpgradeDraft() = default;
  // The new draft's version. Does not test whether a draft exists.
  virtual Result<std::string> CreateDraft(const UpgradeDraftCreateSpec& spec, ExecutionContext& ec) = 0;
  virtual Status DeleteDraft(ExecutionContext& ec, const std::string& version) = 0;
  virtual Result<UpgradeDraftCeip> FetchCeip(ExecutionContext& ec) = 0;
  // Passwords in plain form; a version given and not empty must be the stored one.
  virtual Result<UpgradeDraftInfo> FetchDraft(ExecutionContext& ec, const std::optional<std::string>& version) = 0;
  virtual Result<UpgradeDraftEula> FetchEula(ExecutionContext& ec) = 0;
  virtual Result<UpgradeDraftAppliancePlacementValidation> UpdateDraft(const UpgradeDraftUpdateSpec& patch,
                                                                       ExecutionContext& ec) = 0;
  virtual Result<UpgradeDraftAppliancePlacementValidation> Validate(ExecutionContext& ec) = 0;
  // Browsing of the target inventory and of the source's own configuration.
  virtual Result<UpgradeDraftResource> FetchComputeResource(const std::optional<UpgradeDraftResourceMoRef>& parent,
                                                            ExecutionContext& ec) = 0;
  virtual Result<UpgradeDraftDatastore> FetchDatastore(ExecutionContext& ec) = 0;
  virtual Result<UpgradeDraftDeploymentSizeSummary> FetchDeploymentSize(ExecutionContext& ec) = 0;
  virtual Result<UpgradeDraftNetworkInfo> FetchNetwork(ExecutionContext& ec) = 0;
  virtual Result<UpgradeDraftSourceDeploymentConfig> FetchSourceDeploymentConfig(ExecutionContext& ec) = 0;
  virtual Result<UpgradeDraftFolder> FetchUpgradeDraftFolder(const std::optional<UpgradeDraftFolderMoRef>& parent,
                                                             ExecutionContext& ec) = 0;
};

// The engine's collaborators; each empty one takes the real one.
struct Deps {
  std::shared_ptr<license::Reader> eulaReader;
  std::shared_ptr<license::Reader> ceipReader;
  // Null until payload staging and draft validation provide them: an update
  // that needs one fails with the general error.
  std::shared_ptr<PolicyRestorer> isoManager;
  std::shared_ptr<ValidationDriver> driver;
  std::function<TimePoint()> now;
  std::function<Status(const std::string& path, const UpgradeDraftInfo& d, util::file::Mode mode)> writeToFile;
  std::function<Result<bool>(const std::string& path)> removeDraft;
  SourceConfigFunc getSourceConfig;
  std::function<Result<bool>(const Context& ctx, const std::string& name)> featureEnabled;
  std::function<void(const Context& ctx, DraftTelemetryData& rec)> sendTelemetry;
  // The browsing's servers, datacenter lookup, size layout and bound.
  ServerAccess access;
  std::shared_ptr<const deployment::DatacenterInfo> datacenters;
  std::function<Result<std::string>(const std::string& path)> readFile;
  std::string layoutFile;
  std::chrono::nanoseconds browseDeadline{0};
};

std::shared_ptr<UpgradeDraft> NewDraftUpgrade(std::shared_ptr<license::Reader> eulaReader,
                                              std::shared_ptr<license::Reader> ceipReader,
                                              std::shared_ptr<PolicyRestorer> isoManager,
                                              std::shared_ptr<ValidationDriver> driver);
std::shared_ptr<UpgradeDraft> NewDraftUpgradeWith(Deps deps);

// The draft file's path under the file helper's root.
std::string DraftFilePath();

// The next version after the stored one: the clock's Unix seconds, or one
// more than the stored version when the clock has not passed it, so that a
// version once stored is never issued again.
std::string NextVersion(TimePoint now, std::string_view stored);

// The transform is applied to the six protected fields in order, each under
// its condition; the first failure stops and is returned.
Status handleDraftMasking(const Context& ctx, std::string_view operation,
                          const std::function<Result<std::string>(std::string_view)>& transform,
                          UpgradeDraftInfo& draft);

// Clears the selections that depend on the target; the validation driver's
// tool when the target location changes. REQUIRES: a location is present.
void reInitializeDraftOnTargetChange(const Context& ctx, UpgradeDraftInfo& draft);

}  // namespace zelc::upgrade::draft

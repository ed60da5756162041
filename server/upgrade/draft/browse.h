// What the draft wizard lists from the target container and the source
// appliance: folders and compute resources level by level, networks and
// datastores of the chosen resource, the deployment sizes next to the
// source's own, and the source's own placement as a "SAME" choice. Each
// call reads the stored draft for the previous selection, takes one pooled
// session (handed back on every way out) and bounds all its calls with one
// deadline; on expiry it answers the inventory-fetch error.
//
//   BrowseDeps d = ...;                 // the engine's collaborators
//   auto folders = FetchFolder(d, std::nullopt, ec);   // the root level
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/component/deployment/config/config.h"
#include "server/upgrade/deployment/datacenter.h"
#include "server/upgrade/draft/driver.h"
#include "server/upgrade/draft/messages.h"
#include "server/upgrade/draft/source.h"

namespace zelc::upgrade::draft {

inline constexpr util::message::Definition kIncorrectFolder{"korvane.deployment.upgrade_draft.incorrect_folder",
                                                            "korvane.deployment.upgrade_draft.incorrect_folder_resolution"};
inline constexpr util::message::Definition kSizeFetch{"korvane.deployment.upgrade_draft.deployment_size_fetch.error",
                                                      "korvane.deployment.upgrade_draft.stage_payload.resolution"};
inline constexpr util::message::Definition kSameConfigValidation{
    "korvane.deployment.upgrade_draft.same_config_validation_error",
    "korvane.deployment.upgrade_draft.same_config_validation_error_resolution"};
inline constexpr std::string_view kSameConfigError = "korvane.deployment.upgrade_draft.same_config_error";
inline constexpr std::string_view kSameConfigErrorResolution =
    "korvane.deployment.upgrade_draft.same_config_error.resolution";
inline constexpr std::string_view kKorvaneProduct = "Tarvik Korvane Server";
// The marker around the datacenter's name in a compute resource selection.
inline constexpr std::string_view kDatacenterMarker = "#$#";

// The bound of one browsing call's requests.
inline constexpr std::chrono::minutes kBrowseDeadline{2};

struct BrowseDeps {
  ServerAccess access;
  std::shared_ptr<const deployment::DatacenterInfo> datacenters;
  // The stored draft, as FetchDraft without a version gives it.
  std::function<Result<UpgradeDraftInfo>(ExecutionContext&)> fetchDraft;
  // The size layout's text.
  std::function<Result<std::string>(const std::string&)> readFile;
  std::string layoutFile;
  // The same-configuration check.
  std::shared_ptr<ValidationDriver> driver;
  std::chrono::nanoseconds deadline = kBrowseDeadline;
};

Result<UpgradeDraftFolder> FetchFolder(const BrowseDeps& d, const std::optional<UpgradeDraftFolderMoRef>& parent,
                                       ExecutionContext& ec);
Result<UpgradeDraftResource> FetchResources(const BrowseDeps& d, const std::optional<UpgradeDraftResourceMoRef>& parent,
                                            ExecutionContext& ec);
Result<UpgradeDraftNetworkInfo> FetchNetworks(const BrowseDeps& d, ExecutionContext& ec);
Result<UpgradeDraftDatastore> FetchDatastores(const BrowseDeps& d, ExecutionContext& ec);
Result<UpgradeDraftDeploymentSizeSummary> FetchSizes(const BrowseDeps& d, ExecutionContext& ec);
Result<UpgradeDraftSourceDeploymentConfig> FetchSourceConfig(const BrowseDeps& d, ExecutionContext& ec);

// A byte count as the wizard shows it: "1.5 KB", "1024 MB", "1000";
// values round to two decimals and never take exponent form.
std::string getDataSize(std::int64_t n);

using AvailableSizes =
    std::map<dep::common::ApplianceSizeEnum, std::map<dep::common::StorageSizeEnum, UpgradeDraftDeploymentSizeDetails>>;
// The layout's usable entries by size and storage size; of two entries
// for one pair the first in file order stays.
AvailableSizes parseDeploymentSizeSummary(const Context& ctx,
                                          const std::vector<component::deployment::config::VMResource>& layout);

}  // namespace zelc::upgrade::draft

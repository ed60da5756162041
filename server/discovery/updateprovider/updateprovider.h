// The pending update provider: which updates the appliance can take now,
// and what is known of one of them, read from the repository the update
// settings name (the maker's release catalogue "upgrade_info.xml", a
// single-release repository of "package-pool/" manifests, or the local
// depot), normalised, filtered by what the installed release supports, and
// marked with whether applying each needs a reboot. No state is kept; each
// download lands in a temporary folder removed before the call returns.
//
//   auto p = updateprovider::New();
//   auto kr = discovery::config::GetKrConfig(ctx);
//   auto list = p->ListPendingUpdates(ctx, *kr);       // discovery::CodeOf(err) on failure
//   auto one = p->GetUpdate(ctx, "9.0.2.00100", *kr);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/discovery/config/config.h"
#include "server/upgrade/datamodels/update.h"
#include "server/upgrade/manifest/manifest.h"

namespace zelc::discovery::updateprovider {

using Update = upgrade::datamodels::Update;
using Updates = upgrade::datamodels::Updates;
using Options = std::map<std::string, std::string>;

inline constexpr std::string_view kCatalogueFile = "upgrade_info.xml";
inline constexpr std::string_view kTargetVersion = "target_version";
// Bounds on what a repository may make the service read.
inline constexpr size_t kMaxCatalogueBytes = 64u << 20;
inline constexpr size_t kMaxCatalogueUpdates = 10000;
// Reboot marking reads this many releases' manifests at a time.
inline constexpr size_t kRebootMarkingWorkers = 8;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Updates> ListPendingUpdates(const Context& ctx, const config::KrConfig& kr) = 0;
  virtual Result<Update> GetUpdate(const Context& ctx, const std::string& version, const config::KrConfig& kr) = 0;
};

class UpdateRepo {
 public:
  virtual ~UpdateRepo() = default;
  // Options: only "target_version".
  virtual Result<Updates> List(const Context& ctx, const std::string& url, const config::KrConfig& kr,
                               const Options& options) = 0;
};

// The release catalogue reader and the single-release reader.
std::shared_ptr<UpdateRepo> NewDefaultRepo();
std::shared_ptr<UpdateRepo> NewCustomRepo();

// getExecuteURL empty: the appliance management's URL.
std::shared_ptr<Provider> New(std::function<Result<std::string>(const Context&)> getExecuteURL = {});

namespace internal {
// The repository URL the settings name, checked, without trailing "/".
Result<std::string> GetUpdateRepoURL(const Context& ctx, const config::KrConfig& kr);
Status ValidateURL(const Context& ctx, std::string_view url, bool insecureAllowed);
std::string GetUnifiedRepoURL(const Context& ctx, const std::string& url);
bool IsSemanticVersion(std::string_view text);
std::vector<std::string> ParseAllowedVersions(std::string_view text);
// The catalogue's text into its normalised records.
Result<Updates> ParseCatalogue(const Context& ctx, std::string_view xml);
// Whether the release's package files need a reboot; never fails.
bool IsRebootRequiredForRPMs(const Context& ctx, const std::map<std::string, upgrade::manifest::RpmFile>& files);
}  // namespace internal

}  // namespace zelc::discovery::updateprovider

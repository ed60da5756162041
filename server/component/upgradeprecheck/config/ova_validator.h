// The precheck of the OVA the target is deployed from: a local file must
// exist and verify; a remote one must be on HTTPS, have a size and fit the
// work area; one from the local depot must be catalogued for the target
// version with its size; and its version must be the repository's.
//
//   OVAValidator v("/storage/lifecycle/zelc");
//   auto o = v.Validate(ctx, params);   // an error only for a local file's failure or a cancellation
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "server/component/upgradeprecheck/config/validators.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/util/appliance/version.h"

namespace zelc::component::upgradeprecheck::config {

// A version, or a new wrapper with one error notification saying why there
// is none. A lookup that finds no version text is a success.
using VersionOrNotification = std::pair<util::appliance::Version, std::optional<Wrapper>>;
// The version in the manifest of the repository at ScriptsLocation.LocalPath.
VersionOrNotification upgradeRepoGetVersion(const Context& ctx, const Params& params);
// The version in the descriptor of the OVA at Deployment.Ova.LocalStorage.
VersionOrNotification deploymentGetOvaVersion(const Context& ctx, const Params& params);
// The version of the running appliance; the parameters are not read.
VersionOrNotification krGetVersion(const Context& ctx, const Params& params);

class OVAValidator : public Precheck {
 public:
  using Repository = upgraderepo::config::Repository;
  using File = upgraderepo::config::File;
  // storageLocation: the directory whose file system must hold the OVA.
  explicit OVAValidator(std::string storageLocation) : storageLocation_(std::move(storageLocation)) {}

  // The free-space and remote-size queries; tests replace them.
  std::function<Result<uint64_t>(const Context&, const std::string&)> getFreeSpace;
  std::function<std::pair<int64_t, Status>(const Context&, const Repository&, File)> getFileSize;

  static constexpr std::string_view TypeName() { return "OVAValidator"; }
  static constexpr std::string_view kDepotPattern = "Tarvik-Korvane-Server-Appliance*.ova";
  std::string ID() const override { return std::string(kIDPrefix) + "ova"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck}; }
  Result<bool> IsApplicable(const Context&, const Params& params) override { return !IsTargetDeployed(params); }
  Outcome Validate(const Context& ctx, const Params& params) override;

  // The size the server announces for the OVA at the location (-1: none).
  // depot: the service's own depot URL, which may be plain HTTP; any
  // other location is asked over HTTPS only.
  std::pair<int64_t, Status> getOvaSizeForDownload(const Context& ctx, const upgrade::datamodels::OvaInformation& ova,
                                                   bool depot) const;
  Wrapper validateEnoughStorageSpace(const Context& ctx, uint64_t required, const std::string& dir) const;

 private:
  std::pair<Wrapper, std::optional<Error>> validateFileBased(const Context& ctx, const Params& params) const;
  std::pair<Wrapper, std::optional<Error>> validateOnlineBased(const Context& ctx, const Params& params) const;
  Wrapper validatePRELDBased(const Context& ctx, const Params& params) const;
  Wrapper validateSecureOvaLocation(const Context& ctx, const std::string& location) const;
  Wrapper validateVersion(const Context& ctx, const Params& params) const;

  std::string storageLocation_;
};

}  // namespace zelc::component::upgradeprecheck::config

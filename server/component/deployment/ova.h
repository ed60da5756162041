// The target appliance's OVA: where it comes from, as the repository
// download records, and the checks of a local copy.
//
//   auto [repo, file, st] = deployment::CreateDownloadParams(ctx, params);
//   // file:/storage/ova/target.ova: repo.URL "file:///storage/ova", file.Path "target.ova"
//   auto [w, err] = deployment::ValidateLocalOva(ctx, repo, file);
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/appliance/version.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::deployment {

namespace repo = component::upgraderepo::config;

struct DownloadParams {
  repo::Repository Repository;
  repo::File File;
  zelc::Status Status;  // on failure both records are empty
};

// The OVA information of the parameters as the folder that holds the OVA
// and the OVA in it.
DownloadParams CreateDownloadParams(const Context& ctx, const upgrade::datamodels::UpgradeParameters& params);

// The single "*.ova" in the "krsa" folder of a mounted ISO image.
Result<repo::File> GetOvaPathInIso(const Context& ctx, const std::string& isoFolder);

// Findings about a local OVA (missing, not a regular file, checksum) as
// error notifications; the error only when the records give no path.
std::pair<util::notifications::Wrapper, Status> ValidateLocalOva(const Context& ctx, const repo::Repository& r,
                                                                 const repo::File& f);

// The OVA holds one manifest and one certificate file, the appliance's
// signature tool accepts the manifest, and every other member is listed in
// it with a matching digest, and every entry is present.
Status VerifyOvaSignature(const Context& ctx, const std::string& ovaPath);

// The release the OVA's descriptor declares (first product section of its
// virtual system); an empty version when it declares none.
Result<util::appliance::Version> GetOvaVersion(const Context& ctx, const std::string& path);

// A missing or different version as an error notification; empty when the
// OVA carries the repository's release.
util::notifications::Wrapper ValidateOvaVersion(const Context& ctx, const util::appliance::Version& ova,
                                                const util::appliance::Version& repository);

}  // namespace zelc::component::deployment

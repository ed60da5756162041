// The network-virtualisation product's version check: every registered
// extension of the product below this build's major and minor version is
// reported.
//
//   auto min = cadrix::GetMinimumSupportedVersion(serviceconfig::Get().Build);   // "9.0" of "9.0.1.2"
//   auto w = cadrix::ValidateUnsupported(ctx, *min, conn);   // one warning per old extension
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/version.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::cadrix {

// The first two parts of the build version; an error for a build version
// of fewer parts or whose parts do not parse.
Result<util::appliance::SemVer> GetMinimumSupportedVersion(const serviceconfig::BuildConfig& build);

// Warnings for old extensions, or the one general error when the check
// could not be done; not logged.
util::notifications::Wrapper ValidateUnsupported(const Context& ctx, const util::appliance::SemVer& minimum,
                                                 const util::kaltoclient::Connection& conn);

}  // namespace zelc::component::cadrix

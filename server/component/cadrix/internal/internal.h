// The network product's registered extensions on a server, and those below
// a minimum version.
//
//   auto old = internal::FindUnsupportedByVersion(ctx, minimum, conn);   // in the server's order
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/types/types.h"
#include "server/component/cadrix/config/config.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::component::cadrix::internal {

using util::kaltoclient::Connection;

// The network product's extensions; one version that does not parse fails
// the lookup.
Result<std::vector<config::CADRIX>> getRegisteredCADRIXExtensions(const Context& ctx, const Connection& conn);
using LookupFunc = std::function<Result<std::vector<config::CADRIX>>(const Context&, const Connection&)>;
LookupFunc& ExtensionLookup();

// The extensions strictly below the minimum.
Result<std::vector<config::CADRIX>> FindUnsupportedByVersion(const Context& ctx,
                                                             const util::appliance::SemVer& minimum,
                                                             const Connection& conn);

}  // namespace zelc::component::cadrix::internal

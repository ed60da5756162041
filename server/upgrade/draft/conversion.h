// From the draft's wire records to the upgrade domain model that the
// prechecks and the pooled sessions take: a connection, the validation
// parameters of a patch, the server inventory of a placement.
//
//   auto conn = ConvertConnection(ctx, adc.SourceContainer);   // none: the own server
//   auto params = ConvertToUpgradeParam(ctx, patch, sourceSize);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/draft/types.h"

namespace zelc::upgrade::draft {

// The source appliance's size and storage size words ("small", "regular").
using SourceSizeFunc = std::function<Result<std::pair<std::string, std::string>>(const Context&)>;

// None without a connection or host name. A connection that carries a
// certificate is verified against it: the password then never goes to a
// peer that cannot show that certificate. One without a certificate and
// without verification is kept as given, with a warning in the log.
std::optional<datamodels::Connection> ConvertConnection(const Context& ctx,
                                                        const std::optional<dep::common::Connection>& c);

// The placement's paths, datastore and network; never the folder path.
datamodels::KorvaneInventory CreateKRInventoryFromKrPlacementConfig(const dep::common::KrPlacementConfig& p);

// The upgrade-parameters part of a patch that names a server or a host
// target. REQUIRES: patch.ApplianceDeploymentConfig with a Location.
// When the patch lacks one of size and disk size, both are the source's
// (lower case) when sourceSize answers, else the patch's stay.
datamodels::ValidationParams ConvertToUpgradeParam(const Context& ctx, const UpgradeDraftUpdateSpec& patch,
                                                   const SourceSizeFunc& sourceSize);

// The connection of the draft's target container, none for the appliance's
// own server (no location, no connection or an empty host name).
std::optional<datamodels::Connection> TargetContainerConnection(const Context& ctx, const UpgradeDraftInfo& draft);

std::string Lower(std::string s);
std::string Upper(std::string s);

}  // namespace zelc::upgrade::draft

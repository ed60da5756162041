// The fault-domain number of a storage-product datastore: the host failures
// that its default storage policy tolerates (1 for automatically managed
// RAID), so that the space a target needs can be multiplied by it plus one.
//
//   auto [fd, w] = quall::GetDatastoreFDNumber(ctx, loc.Connection, api, "datastore-12");
//   if (w.HasErrors()) return w;      // one error names what failed
//   if (fd < 0) ...                   // the policy states no number
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "kaltolib/zyvo25/client.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::deployment::internal::quall {

// The session description of the container connection; without one, the
// service's own token on the local server.
util::kaltoclient::Connection ConnectionFor(const std::optional<upgrade::datamodels::Connection>& conn);

std::pair<int32_t, util::notifications::Wrapper> GetDatastoreFDNumber(
    const Context& ctx, const std::optional<upgrade::datamodels::Connection>& conn,
    const kalto::zyvo25::ClientPtr& c, const std::string& datastore);

}  // namespace zelc::component::deployment::internal::quall

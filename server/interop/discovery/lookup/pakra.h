// The supervisors of the workload control plane on the server's clusters,
// the supervisor services installed on them and the edge provider each
// uses, from the server's resource-model query interface over an API
// session (logged out when the lookup ends). What they find is linked to
// the records already in the environment: the server's clusters, the
// network product, the load balancer.
//
//   auto l = lookup::NewPAKRALookup(ctx, conn);         // token auth to "localhost"
//   auto [supervisors, issues] = (*l)->GetSupervisors(ctx, sddc);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/interop/datamodel/sddc.h"
#include "server/interop/discovery/lookup/httpclient.h"
#include "server/interop/discovery/lookup/whitelist.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"

namespace zelc::interop::discovery::lookup {

inline constexpr std::string_view kResourceModelQueryPath = "api/pqy/data/resource-model?action=query";
inline constexpr std::string_view kSupervisorModel = "com.tarvik.pakra.SupervisorModel";
inline constexpr std::string_view kSupervisorServiceModel = "com.tarvik.pakra.appplatform.ClusterSupervisorService";
inline constexpr std::string_view kEdgeModel = "com.tarvik.pakra.EdgeModel";

inline constexpr util::message::Definition kSupervisorWarning{
    "com.tarvik.korvane.zelc.interop.discovery.supervisor.warning",
    "com.tarvik.korvane.zelc.interop.discovery.generic.resolution"};
inline constexpr util::message::Definition kSupervisorServicesWarning{
    "com.tarvik.korvane.zelc.interop.discovery.supervisor.services.warning",
    "com.tarvik.korvane.zelc.interop.discovery.generic.resolution"};
inline constexpr util::message::Definition kEdgeProviderWarning{
    "com.tarvik.korvane.zelc.interop.discovery.edge_provider.warning",
    "com.tarvik.korvane.zelc.interop.discovery.generic.resolution"};
inline constexpr util::message::Definition kNetworkProviderWarning{
    "com.tarvik.korvane.zelc.interop.discovery.network_provider.warning",
    "com.tarvik.korvane.zelc.interop.discovery.generic.resolution"};

using util::notifications::Wrapper;

class PAKRALookup {
 public:
  virtual ~PAKRALookup() = default;
  // The wrapper is always there, possibly empty.
  virtual std::pair<std::vector<datamodel::ComponentInstancePtr>, Wrapper> GetEdgeProviders(
      const Context& ctx, const datamodel::SDDC& sddc) = 0;
  // No wrapper on success.
  virtual std::pair<std::vector<datamodel::SupervisorServicePtr>, std::optional<Wrapper>> GetSupervisorServices(
      const Context& ctx, const datamodel::SDDC& sddc) = 0;
  // The wrapper is always there, possibly empty.
  virtual std::pair<std::vector<datamodel::SupervisorPtr>, Wrapper> GetSupervisors(const Context& ctx,
                                                                                 const datamodel::SDDC& sddc) = 0;
};
using PAKRALookupPtr = std::shared_ptr<PAKRALookup>;

Result<PAKRALookupPtr> NewPAKRALookup(const Context& ctx, const util::kaltoclient::Connection& conn);

// The query's body, byte for byte as the server expects it.
std::string ResourceModelQuery(std::string_view model, const std::vector<std::string_view>& properties);

}  // namespace zelc::interop::discovery::lookup

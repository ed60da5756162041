// The component collector: fills the discovered environment step by step
// (server, hosts and clusters, registered extensions, the network product
// with its load balancer, supervisors with their services and edge
// providers), calling the lookups in the order their links need. A failing
// source becomes warnings and a partial environment, never a failed run;
// an inventory or extensions listing that failed is asked once per chain
// (up to Collect), so the next chain, on the same environment or a new
// one, asks it again.
//
//   auto c = discovery::NewCollector(ctx, conn);
//   auto [sddc, issues] = (*c)->SDDC().WithKorvane().WithHostsAndClusters().WithRegisteredComponents()
//                             .And().WithSupervisors().Collect();
//
// Every With step works at once and hands the collector back under the
// interface whose steps make sense next. One collector serves one run on
// one task; its notifications accumulate over its life (SDDC() starts a
// new environment, not a new list).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "server/interop/datamodel/sddc.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/notifications/notifications.h"

namespace zelc::interop::discovery {

inline constexpr std::string_view kCADRIXTokenAudience = "tarvik-tes:kr:cadrixd:cadrix";

// The environment and the collector's own notifications (not a copy).
using Collected = std::pair<datamodel::SDDC, util::notifications::Wrapper*>;

class ComponentCollector;
class KorvaneCollector;
class SupervisorCollector;

class ComponentCollector {
 public:
  virtual ~ComponentCollector() = default;
  virtual ComponentCollector& And() = 0;
  virtual Collected Collect() = 0;
  virtual ComponentCollector& SDDC() = 0;
  virtual ComponentCollector& WithCADRIX() = 0;
  virtual SupervisorCollector& WithSupervisors() = 0;
  virtual KorvaneCollector& WithKorvane() = 0;
};

class KorvaneCollector {
 public:
  virtual ~KorvaneCollector() = default;
  virtual ComponentCollector& And() = 0;
  virtual Collected Collect() = 0;
  virtual KorvaneCollector& WithHostsAndClusters() = 0;
  virtual KorvaneCollector& WithRegisteredComponents() = 0;
};

class SupervisorCollector {
 public:
  virtual ~SupervisorCollector() = default;
  virtual ComponentCollector& And() = 0;
  virtual Collected Collect() = 0;
  virtual SupervisorCollector& WithEdgeProviders() = 0;
  virtual SupervisorCollector& WithServices() = 0;
};

using ComponentCollectorPtr = std::shared_ptr<ComponentCollector>;

// The connection goes unchanged to the inventory, extension and supervisor
// lookups; the first that cannot be made fails the call.
Result<ComponentCollectorPtr> NewCollector(const Context& ctx, const util::kaltoclient::Connection& conn);

// Where the network product's token comes from (by default the service
// account's token from the token-exchange service); returns the one before.
using TokenSource = std::function<Result<std::string>(const Context&, const std::string& audience)>;
TokenSource SetCADRIXTokenSource(TokenSource f);

}  // namespace zelc::interop::discovery

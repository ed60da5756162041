// The interoperability validation manager (not the planning report of
// server/discovery/interop): for each target a caller names
// (the server or a supervisor, at a target release), the components of the
// environment around it judged against that release, one report row per
// target, with the run's warnings de-duplicated in the order they first
// came.
//
//   auto m = interop::NewManager(ctx, collector);
//   auto r = m->Generate(ctx, components, filter);   // fails only without a bundle
//
// A manager serves one run: its builder, validator and notifications grow
// over its life.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/interop/compatibility/manager.h"
#include "server/interop/discovery/collector.h"
#include "server/interop/discovery/lookup/whitelist.h"
#include "server/quarn/korvane/lcm/interop/interop_validation.h"
#include "server/util/message/message.h"

namespace zelc::interop {

// The served interface's records.
namespace iv = quarnapi::korvane::lcm::interop;

// The products the validation knows, in this order; also the filter
// components a filter may name.
inline constexpr std::string_view kKnownProducts[] = {
    "com.tarvik.Korvane",
    "com.tarvik.Nodri",
    "com.tarvik.korvane.supervisor",
    "com.tarvik.cadrix.management.cadrixt",
    "com.tarvik.velmora.cluster",
    "com.tarvik.cadrix.ulmar",
    "com.tarvik.velmora.networking",
    "com.tarvik.velmora.zeq",
};
inline constexpr std::string_view kClusterProduct = "com.tarvik.velmora.cluster";
inline constexpr std::string_view kNetworkingProduct = "com.tarvik.velmora.networking";
inline constexpr std::string_view kZeqProduct = "com.tarvik.velmora.zeq";

#define ZELC_INTEROP_WARNING(Name, Id)                                                           \
  inline constexpr util::message::Definition Name{"com.tarvik.korvane.zelc.interop." Id ".warning", \
                                                  "com.tarvik.korvane.zelc.interop." Id ".resolution"}
ZELC_INTEROP_WARNING(kInvalidFilterWarning, "invalid_filter");
ZELC_INTEROP_WARNING(kEmptyTargetVersionWarning, "empty_target_version");
ZELC_INTEROP_WARNING(kInvalidTargetComponentWarning, "invalid_target_component");
ZELC_INTEROP_WARNING(kInvalidTargetInstanceWarning, "invalid_target_instance");
ZELC_INTEROP_WARNING(kInvalidDeploymentSpecWarning, "invalid_deployment_spec");
ZELC_INTEROP_WARNING(kInvalidDeploymentSpecProvidersWarning, "invalid_deployment_spec_providers");
ZELC_INTEROP_WARNING(kComponentDowngradeWarning, "component_downgrade_not_supported");
#undef ZELC_INTEROP_WARNING
inline constexpr util::message::Definition kInvalidDeploymentTargetInstanceWarning{
    "com.tarvik.korvane.zelc.interop.invalid_deployment_target_instance.warning",
    "com.tarvik.korvane.zelc.interop.invalid_target_instance.resolution"};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<iv::InteropValidationResult> Generate(const Context& ctx,
                                                       const std::vector<iv::InteropValidationComponentSpec>& components,
                                                       const std::optional<iv::InteropValidationFilterSpec>& filter) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

// The whitelist of the current operator directory (a failed load leaves one
// in which nothing is found) and a bundle manager over the bundle file.
ManagerPtr NewManager(const Context& ctx, discovery::ComponentCollectorPtr collector);
ManagerPtr NewManager(const Context& ctx, discovery::ComponentCollectorPtr collector,
                      discovery::lookup::ProductWhitelistPtr whitelist, compatibility::BundleManagerPtr bundles);

}  // namespace zelc::interop

// The bundle manager of one validation run: makes sure a usable local
// bundle exists and is no older than the refresh interval (refreshing it
// from the depot, then from the versioning service), loads it keyed by the
// whitelist's internal names, and answers one product at a time.
//
//   auto m = compatibility::NewBundleManager(ctx, whitelist, store);
//   auto [issues, st] = m->Download(ctx);   // st fails only without a usable bundle
//   datamodel::InteropInfo p = m->GetInterop(ctx, "com.tarvik.Korvane");
//
// A bundle whose metadata is missing, or whose timestamp lies in the
// future, counts as present but stale (with an empty checksum), so that a
// refresh is tried. A lookup miss refreshes and reloads the bundle at most
// once per manager.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "server/interop/compatibility/freshness.h"
#include "server/interop/compatibility/store.h"
#include "server/interop/datamodel/bundle.h"
#include "server/interop/depot/depot.h"
#include "server/interop/discovery/lookup/whitelist.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"

namespace zelc::interop::compatibility {

// The caller's locale, which the missing-bundle error is rendered in.
inline constexpr ContextKey<std::string> kLocaleKey{"locale"};

inline constexpr util::message::Definition kMissingBundleError{
    "com.tarvik.korvane.zelc.interop.missing.bundle.error",
    "com.tarvik.korvane.zelc.interop.missing.bundle.resolution"};

class BundleManager {
 public:
  virtual ~BundleManager() = default;
  // The run's notifications (a stale-bundle warning when a refresh failed)
  // and the error that leaves the run without a bundle.
  virtual std::pair<std::optional<util::notifications::Wrapper>, Status> Download(const Context& ctx) = 0;
  // Empty when the product is not in the loaded bundle.
  virtual datamodel::InteropInfo GetInterop(const Context& ctx, std::string_view internalName) = 0;
};
using BundleManagerPtr = std::shared_ptr<BundleManager>;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct BundleSources {
  depot::DepotClientPtr bexim;
  depot::DepotClientPtr depot;
  WallClock now;  // unset: the system clock
};

// The versioning service and the local depot as the service configures
// them.
BundleManagerPtr NewBundleManager(const Context& ctx, discovery::lookup::ProductWhitelistPtr whitelist,
                                  CompatibilityBundlePtr bundle);
BundleManagerPtr NewBundleManager(discovery::lookup::ProductWhitelistPtr whitelist, CompatibilityBundlePtr bundle,
                                  BundleSources sources);

}  // namespace zelc::interop::compatibility

// The refresh rule of the stored compatibility bundle, for the validation's
// bundle manager and the planning report alike: the bundle's own timestamp
// (milliseconds since the epoch, set by its source) aged against the
// "interop-bundle-refresh-interval" time-out.
//
//   auto f = compatibility::CheckFreshness(ctx, *store, now);
//   if (f.state == compatibility::BundleState::Stale) ...   // refresh, with f.metadata's checksum
//
// An elapsed time equal to the interval is still recent, and so is a
// timestamp in the future (the source's clock ahead of ours). A bundle
// without metadata is stale: nothing else would ever refresh it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "server/interop/compatibility/store.h"
#include "server/interop/datamodel/bundle.h"
#include "server/util/message/message.h"

namespace zelc::interop::compatibility {

inline constexpr std::string_view kRefreshIntervalKey = "interop-bundle-refresh-interval";
inline constexpr std::chrono::hours kDefaultRefreshInterval{12};

inline constexpr util::message::Definition kStaleBundleWarning{
    "com.tarvik.korvane.zelc.interop.stale.bundle.warning",
    "com.tarvik.korvane.zelc.interop.stale.bundle.resolution"};

enum class BundleState {
  Missing,     // no file
  Unreadable,  // a file that does not decode
  Stale,
  Recent,
};

struct BundleFreshness {
  BundleState state = BundleState::Missing;
  std::optional<datamodel::InteropBundleMetadata> metadata;  // absent unless the file held one
  std::chrono::nanoseconds interval{};                       // the configured refresh interval
};

BundleFreshness CheckFreshness(const Context& ctx, CompatibilityBundle& store,
                               std::chrono::system_clock::time_point now);

// The warning of a stale bundle whose refresh failed, naming the interval
// ("12h0m0s").
util::message::Builder StaleBundleWarning(std::chrono::nanoseconds interval);

}  // namespace zelc::interop::compatibility

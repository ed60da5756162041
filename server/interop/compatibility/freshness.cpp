#include "server/interop/compatibility/freshness.h"

#include <limits>

#include "base/gotext.h"
#include "server/discovery/error.h"
#include "server/serviceconfig/serviceconfig.h"

namespace zelc::interop::compatibility {

BundleFreshness CheckFreshness(const Context& ctx, CompatibilityBundle& store,
                               std::chrono::system_clock::time_point now) {
  BundleFreshness f;
  auto md = store.GetMetadata(ctx);
  if (!md) {
    f.state = md.error().Is(discovery::ErrLocalBundleMissing) ? BundleState::Missing : BundleState::Unreadable;
    return f;
  }
  f.interval = serviceconfig::GetTimeout(ctx, std::string(kRefreshIntervalKey), kDefaultRefreshInterval);
  f.metadata = *md;
  f.state = BundleState::Stale;
  if (!f.metadata) return f;
  const int64_t at = f.metadata->Timestamp;
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t intervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(f.interval).count();
  // Recent while the time elapsed since the timestamp is at most the
  // interval: a source whose clock runs ahead of ours gives a timestamp in
  // the future, and its fresh bundle is recent. The bound is taken from the
  // clock's side, so that no timestamp overflows it.
  int64_t oldest = 0;
  if (__builtin_sub_overflow(nowMs, intervalMs, &oldest)) oldest = std::numeric_limits<int64_t>::min();
  if (at >= oldest) f.state = BundleState::Recent;
  return f;
}

util::message::Builder StaleBundleWarning(std::chrono::nanoseconds interval) {
  return kStaleBundleWarning.MsgArgs(FormatDuration(interval));
}

}  // namespace zelc::interop::compatibility

// The upgrade context store: the one cached upgrade context of the service,
// persisted to its file (secrets encrypted) before every changing operation
// returns, and the subscriptions to the progress statuses that running
// states report and to changes of the apply spec.
//
//   auto store = dataproviders::NewUpgradeContextProvider(dataproviders::NewUpgradeContextFileProvider());
//   if (auto s = store->Reload(ctx); !s) ...
//   auto q = store->Subscribe({.State = stage, .Status = "FAILED"});
//   store->UpdateStatus(ctx, status);       // q receives it when it matches
//   store->Unsubscribe(q);                   // closes q
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/progress/status.h"

namespace zelc::upgrade::dataproviders {

using datamodels::UpgradeContext;

// Where the context is persisted.
class UpgradeContextFileProvider {
 public:
  virtual ~UpgradeContextFileProvider() = default;
  // None (and no error) when nothing is persisted.
  virtual Result<std::optional<UpgradeContext>> Get(const Context& ctx) = 0;
  virtual zelc::Status Persist(const Context& ctx, const UpgradeContext& c) = 0;
};

inline constexpr std::string_view kUpgradeContextFile = "/var/lib/tarvik-zelc/zor.json";

// The context file (kUpgradeContextFile under the file helper's root when
// path is empty). Written whole through a temporary file and a rename,
// mode 0600, so a crash leaves the old or the new content.
std::shared_ptr<UpgradeContextFileProvider> NewUpgradeContextFileProvider(std::string path = "");
// Keeps the last persisted context in memory (the precheck tasks' stores).
std::shared_ptr<UpgradeContextFileProvider> NewInMemoryUpgradeContextProvider();

// Absent fields match everything.
struct SubscriptionFilter {
  std::optional<datamodels::ZORState> State;
  std::optional<std::string> Status;  // "PENDING", "RUNNING", "BLOCKED", "SUCCEEDED", "FAILED"
};

struct Signal {};
using StatusQueue = std::shared_ptr<Channel<progress::Status>>;
using SignalQueue = std::shared_ptr<Channel<Signal>>;

inline constexpr std::size_t kStatusQueueSize = 100;
inline constexpr std::size_t kSignalQueueSize = 10;

class UpgradeContextProvider {
 public:
  virtual ~UpgradeContextProvider() = default;

  // A copy of the cached context.
  virtual UpgradeContext Get() = 0;
  // Replaces the cache with the persisted context; a read error keeps the
  // cache, and so does a missing file.
  virtual zelc::Status Reload(const Context& ctx) = 0;
  virtual zelc::Status Save(const Context& ctx, UpgradeContext c) = 0;
  // Folds the status into the combined status and persists; notifies nobody.
  virtual zelc::Status SetStatus(const Context& ctx, const progress::Status& s) = 0;
  // As SetStatus, then offers the status to the matching subscribers without
  // waiting; a full queue misses it.
  virtual zelc::Status UpdateStatus(const Context& ctx, const progress::Status& s) = 0;
  virtual StatusQueue Subscribe(SubscriptionFilter filter) = 0;
  virtual void Unsubscribe(const StatusQueue& q) = 0;
  virtual SignalQueue SubscribeSwitchoverBehaviorChanges() = 0;
  virtual void UnsubscribeSwitchoverBehaviorChanges(const SignalQueue& q) = 0;
  // A signal whenever something the switchover's readiness is judged by
  // changes (the data left, the prestarted services, a status); one already
  // pending is not doubled. None here: the reader then looks at its own pace.
  virtual SignalQueue SubscribeReadinessChanges() { return nullptr; }
  virtual void UnsubscribeReadinessChanges(const SignalQueue&) {}
  // After a successful persist every switchover-behaviour subscriber holds
  // one pending signal; one already pending is not doubled.
  virtual zelc::Status UpdateApplySpec(const Context& ctx, const datamodels::ApplySpec& spec) = 0;
  virtual zelc::Status UpdateDesiredState(const Context& ctx, const datamodels::ZORState& s) = 0;
  virtual zelc::Status UpdateNotifications(const Context& ctx, std::optional<datamodels::Notifications> n) = 0;
  // These three change the cache only; the next persisting operation writes them.
  virtual void UpdateRemainingDbData(const Context& ctx, std::int64_t v) = 0;
  virtual void UpdateRemainingFileData(const Context& ctx, std::int64_t v) = 0;
  virtual void UpdateServicesPrestarted(const Context& ctx, bool v) = 0;
  virtual zelc::Status UpdateTargetDeployment(const Context& ctx, const datamodels::TargetDeployment& t) = 0;
  virtual zelc::Status UpdateUpgradeParameters(const Context& ctx, const datamodels::UpgradeParameters& p) = 0;
  // Sets the flag, refreshes the blocked flags and, when cleared, drops the
  // first "unsupported.cadrix.version.text" warning.
  virtual zelc::Status UpdateWaitingForCADRIXUpgrade(const Context& ctx, bool waiting) = 0;
};

std::shared_ptr<UpgradeContextProvider> NewUpgradeContextProvider(std::shared_ptr<UpgradeContextFileProvider> file);

}  // namespace zelc::upgrade::dataproviders

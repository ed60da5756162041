#include "server/upgrade/dataproviders/upgrade_context_provider.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "server/logger/logger.h"

namespace zelc::upgrade::dataproviders {

namespace {

using datamodels::ZORState;

constexpr std::string_view kCombinedKey = "zor";
constexpr std::string_view kUnsupportedCadrixWarning = "unsupported.cadrix.version.text";

std::string Describe(const progress::Status& s) {
  return fmt::format("{{{} {} {}}}", s.Key, s.TaskStatus(), s.Progress);
}
std::string Describe(const void* q) { return fmt::format("{}", q); }

class upgradeContextProvider final : public UpgradeContextProvider {
 public:
  explicit upgradeContextProvider(std::shared_ptr<UpgradeContextFileProvider> file) : fileProvider_(std::move(file)) {}

  UpgradeContext Get() override {
    std::shared_lock l(contextMux_);
    return lastContext_;
  }

  zelc::Status Reload(const Context& ctx) override {
    std::unique_lock l(contextMux_);
    auto c = fileProvider_->Get(ctx);
    if (!c) return Fail(c.error());
    if (*c) lastContext_ = std::move(**c);
    return Ok();
  }

  zelc::Status Save(const Context& ctx, UpgradeContext c) override {
    return change(ctx, [&](UpgradeContext& cur) { cur = std::move(c); });
  }

  zelc::Status SetStatus(const Context& ctx, const progress::Status& s) override { return setStatus(ctx, s); }

  zelc::Status UpdateStatus(const Context& ctx, const progress::Status& s) override {
    if (auto r = setStatus(ctx, s); !r) return r;
    notify(ctx, s);
    return Ok();
  }

  StatusQueue Subscribe(SubscriptionFilter filter) override {
    auto q = std::make_shared<Channel<progress::Status>>(kStatusQueueSize);
    std::lock_guard l(subscriptionMux_);
    statusChannels_.emplace(q, std::move(filter));
    return q;
  }

  void Unsubscribe(const StatusQueue& q) override {
    std::lock_guard l(subscriptionMux_);
    if (statusChannels_.erase(q) > 0) q->Close();
  }

  SignalQueue SubscribeSwitchoverBehaviorChanges() override {
    auto q = std::make_shared<Channel<Signal>>(kSignalQueueSize);
    std::lock_guard l(subscriptionMux_);
    switchoverBehaviorChannels_.insert(q);
    return q;
  }

  void UnsubscribeSwitchoverBehaviorChanges(const SignalQueue& q) override {
    std::lock_guard l(subscriptionMux_);
    if (switchoverBehaviorChannels_.erase(q) > 0) q->Close();
  }

  SignalQueue SubscribeReadinessChanges() override {
    auto q = std::make_shared<Channel<Signal>>(kSignalQueueSize);
    std::lock_guard l(subscriptionMux_);
    readinessChannels_.insert(q);
    return q;
  }

  void UnsubscribeReadinessChanges(const SignalQueue& q) override {
    std::lock_guard l(subscriptionMux_);
    if (readinessChannels_.erase(q) > 0) q->Close();
  }

  zelc::Status UpdateApplySpec(const Context& ctx, const datamodels::ApplySpec& spec) override {
    std::unique_lock l(contextMux_);
    UpgradeContext c = lastContext_;
    c.ApplySpec = spec;
    lastContext_ = c;
    if (auto s = fileProvider_->Persist(ctx, c); !s) return s;
    std::lock_guard sl(subscriptionMux_);
    // Both locks are held and a subscriber may wait for either: never block
    // here. A queue that already holds a signal has one pending, and one is
    // all a subscriber needs to re-read the apply spec.
    for (const auto& q : switchoverBehaviorChannels_) {
      if (q->Size() == 0) q->TrySend(Signal{});
    }
    return Ok();
  }

  zelc::Status UpdateDesiredState(const Context& ctx, const ZORState& s) override {
    return change(ctx, [&](UpgradeContext& c) { c.SetDesiredState(s); });
  }

  zelc::Status UpdateNotifications(const Context& ctx, std::optional<datamodels::Notifications> n) override {
    return change(ctx, [&](UpgradeContext& c) { c.Notifications = std::move(n); });
  }

  void UpdateRemainingDbData(const Context&, std::int64_t v) override {
    {
      std::unique_lock l(contextMux_);
      if (lastContext_.RemainingDbData == v) return;
      lastContext_.RemainingDbData = v;
    }
    readinessChanged();
  }
  void UpdateRemainingFileData(const Context&, std::int64_t v) override {
    {
      std::unique_lock l(contextMux_);
      if (lastContext_.RemainingFileData == v) return;
      lastContext_.RemainingFileData = v;
    }
    readinessChanged();
  }
  void UpdateServicesPrestarted(const Context&, bool v) override {
    {
      std::unique_lock l(contextMux_);
      if (lastContext_.ServicesPrestarted == v) return;
      lastContext_.ServicesPrestarted = v;
    }
    readinessChanged();
  }

  zelc::Status UpdateTargetDeployment(const Context& ctx, const datamodels::TargetDeployment& t) override {
    return change(ctx, [&](UpgradeContext& c) { c.TargetDeployment = t; });
  }

  zelc::Status UpdateUpgradeParameters(const Context& ctx, const datamodels::UpgradeParameters& p) override {
    return change(ctx, [&](UpgradeContext& c) { c.UpgradeParameters = p; });
  }

  zelc::Status UpdateWaitingForCADRIXUpgrade(const Context& ctx, bool waiting) override {
    return change(ctx, [&](UpgradeContext& c) {
      c.WaitingForCADRIXUpgrade = waiting;
      c.SetCombinedStatus(c.CombinedStatus);
      if (!waiting && c.Notifications && c.Notifications->Warnings) {
        auto& w = *c.Notifications->Warnings;
        for (auto it = w.begin(); it != w.end(); ++it) {
          if (it->Id == kUnsupportedCadrixWarning) {
            w.erase(it);
            break;
          }
        }
      }
    });
  }

 private:
  // Builds the changed context from a copy of the cache, makes it the cache
  // (also when persisting fails) and persists it under the exclusive lock.
  template <class Fn>
  zelc::Status change(const Context& ctx, Fn fn) {
    std::unique_lock l(contextMux_);
    UpgradeContext c = lastContext_;
    fn(c);
    lastContext_ = c;
    return fileProvider_->Persist(ctx, c);
  }

  zelc::Status setStatus(const Context& ctx, const progress::Status& s) {
    struct Wake {
      upgradeContextProvider* p;
      ~Wake() { p->readinessChanged(); }
    } wake{this};
    return change(ctx, [&](UpgradeContext& c) {
      std::vector<progress::Status> subs;
      subs.reserve(c.CombinedStatus.SubStatus.size() + 1);
      subs.push_back(s);
      for (const auto& old : c.CombinedStatus.SubStatus) {
        if (old.Key != s.Key) subs.push_back(old);
      }
      datamodels::SortByStateOrder(subs);
      c.SetCombinedStatus(progress::NewCombinedStatus(std::string(kCombinedKey), datamodels::StateCount(), std::move(subs)));
    });
  }

  // Never blocks: a queue that holds a signal has one pending, and one is
  // all a reader needs to look again.
  void readinessChanged() {
    std::lock_guard l(subscriptionMux_);
    for (const auto& q : readinessChannels_) {
      if (q->Size() == 0) q->TrySend(Signal{});
    }
  }

  void notify(const Context& ctx, const progress::Status& s) {
    auto log = logger::WithCtxOpID(ctx);
    std::string_view task = s.TaskStatus();
    std::lock_guard l(subscriptionMux_);
    for (const auto& [q, f] : statusChannels_) {
      bool interested = f.State ? f.State->Name == s.Key : true;
      if (interested && f.Status) interested = *f.Status == task;
      if (!interested) {
        log.Debugf("Channel {} is not interested of status {}", Describe(q.get()), Describe(s));
        continue;
      }
      if (q->TrySend(s)) {
        log.Debugf("Status {} is successfully sent to channel {}", Describe(s), Describe(q.get()));
      } else {
        log.Errorf("Channel {} is not responding", Describe(q.get()));
      }
    }
  }

  std::shared_mutex contextMux_;
  std::mutex subscriptionMux_;
  UpgradeContext lastContext_;
  std::shared_ptr<UpgradeContextFileProvider> fileProvider_;
  std::map<StatusQueue, SubscriptionFilter> statusChannels_;
  std::set<SignalQueue> switchoverBehaviorChannels_;
  std::set<SignalQueue> readinessChannels_;
};

}  // namespace

std::shared_ptr<UpgradeContextProvider> NewUpgradeContextProvider(std::shared_ptr<UpgradeContextFileProvider> file) {
  return std::make_shared<upgradeContextProvider>(std::move(file));
}

}  // namespace zelc::upgrade::dataproviders

// The draft service: the implementation behind the upgrade-draft interface.
// Each operation holds the service's one lock for its whole run, calls the
// draft engine and hands its result or error back unchanged; update,
// validate and get_source_config first rebuild their notifications for the
// caller's locale.
//
//   auto svc = NewDraftImpl();                 // once, when the API is wired
//   auto version = svc->Create(spec, ec);      // refused while a draft exists
//
// The lock makes the existence test of create and the creation one step,
// and an update's read-merge-write atomic against every other operation.
// A call waits for it a bounded time, and only a few calls wait at once: a
// handler thread of the server is held while it waits, and queued draft
// calls must not use up the threads that the other interfaces need.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/upgrade_draft/upgrade_draft.h"
#include "server/quarn/notifications/notifications.h"
#include "server/upgrade/draft/draft.h"
#include "server/util/message/message.h"

namespace zelc::quarnimpl::korvane::lcm::draft {

namespace ud = upgrade::draft;
using quarn::core::ExecutionContext;
using quarnapi::notifications::Notification;
using quarnapi::notifications::Notifications;

inline constexpr util::message::Definition kAlreadyExist{"korvane.deployment.upgrade_draft.already_exist.error",
                                                         "korvane.deployment.upgrade_draft.already_exist.resolution"};
inline constexpr util::message::Definition kBusy{"korvane.deployment.upgrade_draft.busy.error",
                                                 "korvane.deployment.upgrade_draft.busy.resolution"};

// How long a call waits for the lock, and how many may wait at once.
inline constexpr std::chrono::seconds kLockWait{30};
inline constexpr int kMaxWaiting = 8;

// The service's one lock. Acquire waits until the lock is free, the wait's
// time limit passes or ctx ends; it refuses at once while maxWaiting calls
// already wait.
class DraftLock {
 public:
  DraftLock(std::chrono::milliseconds wait, int maxWaiting) : wait_(wait), maxWaiting_(maxWaiting) {}
  class Hold {
   public:
    explicit Hold(DraftLock* l) : l_(l) {}
    Hold(Hold&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (l_) l_->Release();
    }

   private:
    DraftLock* l_;
  };
  // The hold, or why there is none ("busy", or ctx's error).
  Result<Hold> Acquire(const Context& ctx);
  // How many calls wait now.
  int Waiting();

 private:
  void Release();
  std::mutex m_;
  std::condition_variable_any cv_;
  bool held_ = false;
  int waiting_ = 0;
  std::chrono::milliseconds wait_;
  int maxWaiting_;
};
// The service's message localiser: execution context, message ID and
// argument texts in, a localisable message out.
using LocalizationFunc = std::function<quarn::bindings::LocalizableMessage(
    ExecutionContext& ec, std::string_view id, const std::vector<std::string>& args)>;

class DraftImpl final : public quarnapi::korvane::lcm::deployment::upgrade_draft::UpgradeDraftProvider {
 public:
  DraftImpl(std::shared_ptr<ud::UpgradeDraft> du, LocalizationFunc localizationFunc,
            std::chrono::milliseconds lockWait = kLockWait, int maxWaiting = kMaxWaiting);

  Result<std::string> Create(const ud::UpgradeDraftCreateSpec& spec, ExecutionContext& ec) override;
  Status Delete(const std::string& version, ExecutionContext& ec) override;
  Result<ud::UpgradeDraftInfo> Get(const std::optional<std::string>& version, ExecutionContext& ec) override;
  Result<ud::UpgradeDraftCeip> GetCeip(ExecutionContext& ec) override;
  Result<ud::UpgradeDraftResource> GetComputeResource(const std::optional<ud::UpgradeDraftResourceMoRef>& parent,
                                                      ExecutionContext& ec) override;
  Result<ud::UpgradeDraftDatastore> GetDatastore(ExecutionContext& ec) override;
  Result<ud::UpgradeDraftDeploymentSizeSummary> GetDeploymentSize(ExecutionContext& ec) override;
  Result<ud::UpgradeDraftEula> GetEula(ExecutionContext& ec) override;
  Result<ud::UpgradeDraftFolder> GetFolder(const std::optional<ud::UpgradeDraftFolderMoRef>& parent,
                                           ExecutionContext& ec) override;
  Result<ud::UpgradeDraftNetworkInfo> GetNetwork(ExecutionContext& ec) override;
  Result<ud::UpgradeDraftSourceDeploymentConfig> GetSourceConfig(ExecutionContext& ec) override;
  Result<ud::UpgradeDraftAppliancePlacementValidation> Update(const ud::UpgradeDraftUpdateSpec& spec,
                                                              ExecutionContext& ec) override;
  Result<ud::UpgradeDraftAppliancePlacementValidation> Validate(ExecutionContext& ec) override;

  // The three lists rebuilt by localizeNotification; an absent or empty
  // list stays absent.
  Notifications getLocalisedNotifications(ExecutionContext& ec, const Notifications& n) const;
  // The notification's own ID, a message rebuilt from the ID and the
  // message's text and integer parameters in key order; no time, no
  // resolution.
  Notification localizeNotification(ExecutionContext& ec, const Notification& n) const;

 private:
  // The lock for one operation, or the busy error (logged) for the caller.
  Result<DraftLock::Hold> Lock(ExecutionContext& ec, std::string_view operation);

  DraftLock mutex;
  std::shared_ptr<ud::UpgradeDraft> du;
  LocalizationFunc localizationFunc;
};

// The service as the running zelc builds it: agreement readers of both
// kinds with a bounded whole-file read, the engine, and the service's
// localiser. A null policy restore or validation driver makes an update
// or validate that needs it fail with the general error.
std::shared_ptr<DraftImpl> NewDraftImpl(std::shared_ptr<ud::PolicyRestorer> restorer = nullptr,
                                        std::shared_ptr<ud::ValidationDriver> driver = nullptr);

}  // namespace zelc::quarnimpl::korvane::lcm::draft

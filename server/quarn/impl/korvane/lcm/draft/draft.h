// The draft service: the implementation behind the upgrade-draft interface.
// Each operation holds the service's one mutex for its whole run, calls the
// draft engine and hands its result or error back unchanged; update and
// validate first rebuild their notifications for the caller's locale.
//
//   auto svc = NewDraftImpl();                 // once, when the API is wired
//   auto version = svc->Create(spec, ec);      // refused while a draft exists
//
// The mutex makes the existence test of create and the creation one step,
// and an update's read-merge-write atomic against every other operation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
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

// The service's message localiser: execution context, message ID and
// argument texts in, a localisable message out.
using LocalizationFunc = std::function<quarn::bindings::LocalizableMessage(
    ExecutionContext& ec, std::string_view id, const std::vector<std::string>& args)>;

class DraftImpl {
 public:
  DraftImpl(std::shared_ptr<ud::UpgradeDraft> du, LocalizationFunc localizationFunc);

  Result<std::string> Create(const ud::UpgradeDraftCreateSpec& spec, ExecutionContext& ec);
  Status Delete(const std::string& version, ExecutionContext& ec);
  Result<ud::UpgradeDraftInfo> Get(const std::optional<std::string>& version, ExecutionContext& ec);
  Result<ud::UpgradeDraftCeip> GetCeip(ExecutionContext& ec);
  Result<ud::UpgradeDraftEula> GetEula(ExecutionContext& ec);
  Result<ud::UpgradeDraftAppliancePlacementValidation> Update(const ud::UpgradeDraftUpdateSpec& spec,
                                                              ExecutionContext& ec);
  Result<ud::UpgradeDraftAppliancePlacementValidation> Validate(ExecutionContext& ec);

  // The three lists rebuilt by localizeNotification; an absent or empty
  // list stays absent.
  Notifications getLocalisedNotifications(ExecutionContext& ec, const Notifications& n) const;
  // The notification's own ID, a message rebuilt from the ID and the
  // message's text and integer parameters in key order; no time, no
  // resolution.
  Notification localizeNotification(ExecutionContext& ec, const Notification& n) const;

 private:
  std::mutex mutex;
  std::shared_ptr<ud::UpgradeDraft> du;
  LocalizationFunc localizationFunc;
};

// The service as the running zelc builds it: agreement readers of both
// kinds with a bounded whole-file read, the engine, and the service's
// localiser. The payload staging's policy restore and the validation
// driver are not there yet (null): an update or validate that needs them
// fails with the general error.
std::shared_ptr<DraftImpl> NewDraftImpl(std::shared_ptr<ud::PolicyRestorer> restorer = nullptr,
                                        std::shared_ptr<ud::ValidationDriver> driver = nullptr);

}  // namespace zelc::quarnimpl::korvane::lcm::draft

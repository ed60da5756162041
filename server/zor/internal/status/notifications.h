// The notifications store of an upgrade workflow: the info, warnings and
// errors that the steps of an execution collect, kept in a configuration
// variable of that execution (so they are checkpointed with it), turned into
// a failure, or published into the upgrade context for the status API.
//
//   status::Notifications store(cfg::ZorValidateAll, ucp);
//   store.Add(ctx, &found);                          // merged, duplicates removed
//   if (auto s = store.ConvertToError(ctx); !s) return {"", s.error()};
//   auto shown = store.PublishNotifications(ctx, true);
//
// Every operation takes the running activity's context; loading or storing
// the variable fails as configuration variables do.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/notifications/notifications.h"
#include "server/zor/internal/cfg/cfg.h"

namespace zelc::zor::internal::status {

using util::notifications::Wrapper;
using NotificationsRecord = quarnapi::notifications::Notifications;

// Levels of ErrorToNotifications, compared exactly.
inline constexpr std::string_view kInfo = "Info";
inline constexpr std::string_view kWarning = "Warning";
inline constexpr std::string_view kError = "Error";

class Notifications {
 public:
  Notifications(cfg::Cfg<NotificationsRecord> variable, std::shared_ptr<zelc::upgrade::dataproviders::UpgradeContextProvider> ucp)
      : Cfg(std::move(variable)), ucp_(std::move(ucp)) {}

  // Appends each list after the stored one and removes duplicates; nothing
  // (not even a read) for an absent or empty record.
  zelc::Status Add(const Context& ctx, const NotificationsRecord* n);
  zelc::Status Clear(const Context& ctx);
  // Fails with the stored errors as one standard error; Ok without errors.
  zelc::Status ConvertToError(const Context& ctx);
  // Publishes the stored notifications into the upgrade context and returns
  // them; the stored value stays.
  Result<Wrapper> PublishNotifications(const Context& ctx, bool clearErrors);

  const cfg::Cfg<NotificationsRecord> Cfg;

 private:
  std::mutex lock_;
  std::shared_ptr<zelc::upgrade::dataproviders::UpgradeContextProvider> ucp_;
};

// Merges into the upgrade context's notifications (its errors dropped first
// when clearErrors); nothing for an absent or empty wrapper. All merges of
// the process are serialised.
void UpdateStatus(const Context& ctx, const Wrapper* w, zelc::upgrade::dataproviders::UpgradeContextProvider& ucp,
                  bool clearErrors);
// The error's messages in pairs (message, resolution) at the level; any
// other level gives an empty wrapper.
Wrapper ErrorToNotifications(const std::optional<Error>& err, std::string_view level);
// One standard error of kind "ERROR" from the error notifications, or none.
std::optional<Error> NotificationsToError(const Wrapper* w);

}  // namespace zelc::zor::internal::status

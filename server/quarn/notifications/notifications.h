// The notification types of the served API: what checks, prechecks and
// capability queries report instead of failing.
//
//   Notification n{.Id = msg.Id, .Time = now, .Message = msg, .Resolution = res};
//   Notifications all;
//   all.Errors.emplace().push_back(n);
//   auto dv = GetDataValue__(all);   // a STRUCTURE value
//
// The served interfaces of updates, payloads and depots add their own records
// beside these; everything that reports notifications uses these two.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnlib/quarn/std/std_types.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/l10n/error.h"

namespace zelc::quarnapi::notifications {

using quarn::standard::LocalizableMessage;
using TimePoint = quarn::bindings::TimePoint;

inline constexpr std::string_view kNotificationName = "com.tarvik.korvane.lcm.notification";
inline constexpr std::string_view kNotificationsName = "com.tarvik.korvane.lcm.notifications";

struct Notification {
  std::string Id;
  std::optional<TimePoint> Time;
  LocalizableMessage Message;
  std::optional<LocalizableMessage> Resolution;

  static quarn::bindings::BindingTypePtr Type__();
  friend bool operator==(const Notification&, const Notification&);
};

// Each list may be absent, which is not the same as empty.
struct Notifications {
  std::optional<std::vector<Notification>> Info;
  std::optional<std::vector<Notification>> Warnings;
  std::optional<std::vector<Notification>> Errors;

  static quarn::bindings::BindingTypePtr Type__();
  friend bool operator==(const Notifications&, const Notifications&);
};

inline quarn::bindings::BindingTypePtr NotificationBindingType() { return Notification::Type__(); }
inline quarn::bindings::BindingTypePtr NotificationsBindingType() { return Notifications::Type__(); }

// The records as STRUCTURE values, or the converter's messages (logged at
// error level).
quarn::l10n::MessagesOr<quarn::data::DataValuePtr> GetDataValue__(const Notification& n);
quarn::l10n::MessagesOr<quarn::data::DataValuePtr> GetDataValue__(const Notifications& n);
inline quarn::bindings::BindingTypePtr GetType__(const Notification&) { return NotificationBindingType(); }
inline quarn::bindings::BindingTypePtr GetType__(const Notifications&) { return NotificationsBindingType(); }

// A received value back into the record.
quarn::l10n::MessagesOr<Notifications> NotificationsFromDataValue(const quarn::data::DataValuePtr& value);

}  // namespace zelc::quarnapi::notifications

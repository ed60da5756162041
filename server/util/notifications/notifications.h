// The notifications of one check: info, warnings and errors collected while
// it runs, merged from its sub-checks, and returned instead of failing.
//
//   notifications::Wrapper w = notifications::NewWrapper();
//   w.WithWarning(kNtpUnreachable.MsgArgs(server).Notification());
//   w.AppendQuarnError(err, notifications::kError);   // a standard error's pairs
//   w.RemoveDuplicates();
//   notifications::Log(ctx, "source checks", &w);
//
// Towards the framework's converter a wrapper is the Notifications record.
// Operations that accept an absent wrapper take a pointer.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::util::notifications {

using quarnapi::notifications::Notification;
using quarnapi::notifications::Notifications;

// Notification types of AppendQuarnError.
inline constexpr int kInfo = 0;
inline constexpr int kWarning = 1;
inline constexpr int kError = 2;

struct Wrapper : Notifications {
  Wrapper& WithError(Notification n);
  Wrapper& WithWarning(Notification n);
  Wrapper& WithInformation(Notification n);

  bool Empty() const;
  bool HasErrors() const;
  bool HasWarnings() const;

  // Appends the record's info, warnings and errors, in that order.
  void Append(const Notifications& other);
  // Nothing when other is absent or empty.
  void AppendFrom(const Wrapper* other);
  // The error's messages in pairs (message, resolution) as notifications of
  // the type; an error that is not a standard error, or none, gives the
  // general pair. An unknown type appends nothing.
  Wrapper& AppendQuarnError(const std::optional<Error>& err, int type);
  // Keeps the first of equal notifications (time not compared), in order.
  Wrapper& RemoveDuplicates();
};

Wrapper NewWrapper();

// The absent-wrapper forms.
bool Empty(const Wrapper* w);
bool HasErrors(const Wrapper* w);
bool HasWarnings(const Wrapper* w);
Wrapper* RemoveDuplicates(Wrapper* w);

// Logs the title and each list's message and resolution IDs at info level.
void Log(const Context& ctx, std::string_view title, const Wrapper* w);

}  // namespace zelc::util::notifications

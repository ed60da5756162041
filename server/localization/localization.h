// The service's localizable messages: its own bundles (one per supported
// locale), messages made for a message ID and its arguments, and messages made
// earlier (for another caller, or stored with an upgrade) rendered again in the
// locale of whoever reads them now.
//
//   Status s = localization::Initialize(ctx, cfg.LocalesFolder);   // once, at start
//   auto m = localization::NewMessageWithCtx(ec, "com.tarvik.korvane.zelc.x.error", {"disk1"});
//   // m.DefaultMessage in English, m.Localized in the caller's accept-language
//   auto again = localization::ReLocalizeMessage(otherEc, m);
//
// Arguments fill the bundle texts' "{0}", "{1}", ... placeholders.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "quarnlib/quarn/std/std_types.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::localization {

using quarn::core::ExecutionContext;
using quarn::standard::LocalizableMessage;
using quarnapi::notifications::Notification;
using quarnapi::notifications::Notifications;

inline constexpr std::array<std::string_view, 4> kSupportedLocales = {"en", "es", "fr", "ja"};
inline constexpr std::string_view kBundleFileName = "zelc.kelmsg";
inline constexpr std::string_view kGeneralErrorMessageID = "com.tarvik.korvane.zelc.undetected.product.general.error";
inline constexpr std::string_view kGeneralResolutionID = "com.tarvik.korvane.zelc.general_resolution";

// Loads "<folder>/<locale>/zelc.kelmsg" for every supported locale and
// renders the two general messages. Bundles load in locale order and the
// first that cannot be read or parsed stops the loading; that failure is
// returned (the localizer is published all the same, with what was loaded).
// REQUIRES: called before any other task uses localization.
Status Initialize(const Context& ctx, const std::string& localesFolder);

// In the default locale (English). Before Initialize the process stops with
// "Localization used before Initialize.".
LocalizableMessage NewMessage(std::string_view id, const std::vector<std::string>& args = {});
// In the locale of the context's "accept-language", which is first replaced,
// in ec itself, by its sanitised form ("fr-CA" -> "fr").
LocalizableMessage NewMessageWithCtx(ExecutionContext& ec, std::string_view id,
                                     const std::vector<std::string>& args = {});
std::vector<LocalizableMessage> NewMessages(std::string_view id);

// Copies of the two general messages. The error message stops the process
// before Initialize; the resolution is then an empty message.
LocalizableMessage GetDefaultInternalErrorMessage();
LocalizableMessage GetDefaultInternalErrorResolutionMessage();

// Exactly one of kSupportedLocales ("ja" yes; "jp", "JA", "en_US" no).
bool IsAcceptedLocale(std::string_view locale);

// The message rendered anew for ec's caller, with the arguments it was made
// with; the message unchanged when the bundles do not know its ID.
LocalizableMessage ReLocalizeMessage(ExecutionContext& ec, const LocalizableMessage& m);
// Error, InternalServerError, AlreadyInDesiredState, NotAllowedInCurrentState
// and InvalidArgument come back as a new record of their kind with their
// messages re-rendered; every other error comes back unchanged.
std::optional<Error> ReLocalizeError(ExecutionContext& ec, const std::optional<Error>& err);
// A record whose lists hold the re-rendered notifications; an absent or empty
// input list leaves its list absent.
Notifications GetReLocalizedNotifications(ExecutionContext& ec,
                                          const std::optional<std::vector<Notification>>& info,
                                          const std::optional<std::vector<Notification>>& warnings,
                                          const std::optional<std::vector<Notification>>& errors);

// An execution context with empty wire data, empty runtime data and the
// background context: messages made with it render in the default locale.
quarn::core::ExecutionContextPtr NewEmptyExecutionContext();

// For tests: back to the state before Initialize.
void ResetForTest();

}  // namespace zelc::localization

/*
 * Renders message IDs and arguments into localizable texts, and renders existing messages again
 * for another caller. Initialize fills one process-wide state with the localizer and two general
 * messages; everything else reads it without a lock, so it has to run first. New messages go
 * through newMessage to the localizer and then through a step that replaces "unknown ID" texts.
 * Re-rendering recovers the arguments from a message and sends them down the same path, and errors
 * and notifications are handled by doing this for each message they hold.
 */
#include "server/localization/localization.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <utility>

#include "quarnlib/util/localizer.h"
#include "quarnrt/common/std_errors.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/pkg/util/locale.h"

namespace zelc::localization {

namespace {

namespace common = quarn::common;
using quarn::util::Localizer;

constexpr std::string_view kUnknownMessageID = "Unknown message ID";
constexpr const char* kUsedBeforeInitialize = "Localization used before Initialize.";

// Written by Initialize before other tasks start, only read afterwards.
struct State {
  std::shared_ptr<const Localizer> localizer;
  std::optional<LocalizableMessage> generalError;
  std::optional<LocalizableMessage> generalResolution;
};
State& Global() {
  static State s;
  return s;
}

[[noreturn]] void UsedBeforeInitialize() {
  logger::Process().Panic(kUsedBeforeInitialize);
  std::abort();  // Panic aborts; this keeps the compiler sure of it
}

// Draws a request context, and with it an operation ID, for each message, even when nothing has to
// be replaced.
LocalizableMessage sanitizeLocalizedMessage(const ExecutionContext& ec, LocalizableMessage m) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  // The localizer reports a missing text inside the text itself, so it is recognised by its
  // wording. An absent Localized stays absent.
  if (m.Localized && m.Localized->find(kUnknownMessageID) != std::string::npos) {
    log.Warnf("There is no localizable message for message with ID {}, defaulting to the default locale", m.Id);
    m.Localized = m.DefaultMessage;
  }
  return m;
}

LocalizableMessage getLocalizableMessage(const Localizer& loc, const ExecutionContext& ec, std::string_view id,
                                         const std::vector<std::string>& args) {
  LocalizableMessage m;
  if (args.empty()) {
    m = loc.GetPlainLocalizableMessage(&ec, id);
  } else {
    quarn::util::LocalizerParams params;
    // The keys are the argument positions, matching the placeholders: {"sdb", "esx-1"} becomes "0"
    // -> "sdb" and "1" -> "esx-1". argumentsOf relies on this form to reverse the step.
    for (std::size_t i = 0; i < args.size(); ++i) params.emplace(std::to_string(i), args[i]);
    m = loc.GetLocalizableMessage(&ec, id, params);
  }
  return sanitizeLocalizedMessage(ec, std::move(m));
}

LocalizableMessage newMessage(ExecutionContext& ec, std::string_view id, const std::vector<std::string>& args) {
  const auto& loc = Global().localizer;
  // Without a localizer there is no general message either, so before Initialize this call stops
  // the process instead of returning.
  if (!loc) return GetDefaultInternalErrorMessage();
  return getLocalizableMessage(*loc, ec, id, args);
}

// The arguments a message was made with: its Args, else its text parameters
// by position. Nothing when the parameters are not of the form that
// getLocalizableMessage makes ("0".."n-1", all texts).
std::optional<std::vector<std::string>> argumentsOf(const LocalizableMessage& m) {
  if (!m.Args.empty()) return m.Args;
  if (!m.Params || m.Params->empty()) return std::vector<std::string>{};
  // One slot per parameter. Positions must be below the count and may not repeat, so once the loop
  // ends every slot is filled and can be dereferenced. With keys "0" and "2" there are two slots,
  // and position 2 is rejected.
  std::vector<std::optional<std::string>> slots(m.Params->size());
  for (const auto& [name, p] : *m.Params) {
    std::size_t pos = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pos);
    // The end check refuses keys with trailing characters such as "1x"; the last test refuses two
    // spellings of one position, such as "0" and "00".
    if (ec != std::errc() || end != name.data() + name.size() || pos >= slots.size() || !p.S || slots[pos]) {
      return std::nullopt;
    }
    slots[pos] = *p.S;
  }
  std::vector<std::string> out;
  out.reserve(slots.size());
  // Slots restore numeric order, which the map's string order does not give: there "10" sorts
  // before "2".
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// One-line form for the debug log; the doubled braces in the format print as literal ones.
std::string printed(const LocalizableMessage& m) {
  return fmt::format("{{{} {} [{}] {}}}", m.Id, m.DefaultMessage, fmt::join(m.Args, " "), m.Localized.value_or(""));
}

Notification reLocalizeNotification(ExecutionContext& ec, const Notification& n) {
  Notification out;
  out.Id = n.Id;
  out.Time = n.Time;
  out.Message = ReLocalizeMessage(ec, n.Message);
  if (n.Resolution) out.Resolution = ReLocalizeMessage(ec, *n.Resolution);
  return out;
}

// Returns nothing when the error has no structure payload or its record is not an E, so the caller
// can try the next kind. Otherwise it builds a fresh E holding just the error type and the
// re-rendered messages; other fields of the old record, such as Data, are not carried over.
template <class E>
std::optional<Error> reLocalized(ExecutionContext& ec, const Error& err, std::string_view errorType) {
  const auto* p = err.Payload<quarn::bindings::StructurePayload>();
  const auto* rec = p ? dynamic_cast<const E*>(p->record.get()) : nullptr;
  if (!rec) return std::nullopt;
  E out;
  out.ErrorType = common::ErrorTypeEnum(std::string(errorType));
  for (const auto& m : rec->Messages) out.Messages.push_back(ReLocalizeMessage(ec, m));
  return out.ToError();
}

}  // namespace

quarn::core::ExecutionContextPtr NewEmptyExecutionContext() {
  return quarn::core::NewExecutionContext(quarn::core::NewApplicationContext({}), nullptr);
}

Status Initialize(const Context& ctx, const std::string& localesFolder) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Loading kelsmg messages from the locale folder: {}", localesFolder);
  std::map<std::string, std::string> bundles;
  for (std::string_view locale : kSupportedLocales) {
    bundles.emplace(std::string(locale), fmt::format("{}/{}/{}", localesFolder, locale, kBundleFileName));
  }
  auto factory = std::make_shared<quarn::l10n::MessageFactory>();
  // The result is kept and returned only at the end, so that the localizer and the general
  // messages are set even when a bundle fails to load.
  Status loaded = factory->AddBundles(bundles);

  auto loc = std::make_shared<Localizer>();
  loc->MessageFactory = factory;
  State& s = Global();
  s.localizer = loc;
  auto ec = NewEmptyExecutionContext();
  // Rendered once here with an empty context, so the general messages are in the default locale
  // whoever the later caller is.
  s.generalError = loc->GetPlainLocalizableMessage(ec.get(), kGeneralErrorMessageID);
  s.generalResolution = loc->GetPlainLocalizableMessage(ec.get(), kGeneralResolutionID);
  if (!loaded) return Fail(Error::Wrap(loaded.error(), "loading message bundles"));
  return Ok();
}

void ResetForTest() { Global() = State{}; }

LocalizableMessage NewMessage(std::string_view id, const std::vector<std::string>& args) {
  auto ec = NewEmptyExecutionContext();
  return newMessage(*ec, id, args);
}

LocalizableMessage NewMessageWithCtx(ExecutionContext& ec, std::string_view id, const std::vector<std::string>& args) {
  auto& ac = ec.GetApplicationContext();
  if (ac && ac->HasProperty("accept-language")) {
    auto v = ac->GetProperty("accept-language");
    // The sanitised value is written back into the caller's context, so later messages made with
    // the same context see it too.
    if (v) ac->SetProperty("accept-language", pkg::util::SanitizeLocale(*v));
  }
  return newMessage(ec, id, args);
}

std::vector<LocalizableMessage> NewMessages(std::string_view id) { return {NewMessage(id)}; }

// The stored optional doubles as the sign that Initialize has run.
LocalizableMessage GetDefaultInternalErrorMessage() {
  const auto& m = Global().generalError;
  if (!m) UsedBeforeInitialize();
  return *m;
}

LocalizableMessage GetDefaultInternalErrorResolutionMessage() {
  const auto& m = Global().generalResolution;
  return m ? *m : LocalizableMessage{};
}

bool IsAcceptedLocale(std::string_view locale) {
  return std::find(kSupportedLocales.begin(), kSupportedLocales.end(), locale) != kSupportedLocales.end();
}

LocalizableMessage ReLocalizeMessage(ExecutionContext& ec, const LocalizableMessage& m) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto args = argumentsOf(m);
  if (!args) {
    log.Warnf("Parameters of message with ID {} are not positional texts; keeping the message as stored", m.Id);
    return m;
  }
  LocalizableMessage n = NewMessageWithCtx(ec, m.Id, *args);
  // DefaultMessage is tested, not Localized, because Localized has already been replaced by then.
  // An ID missing only in the caller's locale has a proper DefaultMessage, so the new message is
  // returned with the English text; an ID no bundle knows leaves the marker here, and the stored
  // message is better than that.
  if (n.DefaultMessage.find(kUnknownMessageID) != std::string::npos) {
    log.Warnf("There is no localized message for ID: {} in locale.", m.Id);
    return m;
  }
  return n;
}

// Tries one record kind after the other; the first match wins. A plain text error or a kind not
// listed, such as NotFound, falls through to the last line and keeps its payload.
std::optional<Error> ReLocalizeError(ExecutionContext& ec, const std::optional<Error>& err) {
  if (!err) return err;
  if (auto e = reLocalized<common::Error>(ec, *err, "ERROR")) return e;
  if (auto e = reLocalized<common::InternalServerError>(ec, *err, "INTERNAL_SERVER_ERROR")) return e;
  if (auto e = reLocalized<common::AlreadyInDesiredState>(ec, *err, "ALREADY_IN_DESIRED_STATE")) return e;
  if (auto e = reLocalized<common::NotAllowedInCurrentState>(ec, *err, "NOT_ALLOWED_IN_CURRENT_STATE")) return e;
  if (auto e = reLocalized<common::InvalidArgument>(ec, *err, "INVALID_ARGUMENT")) return e;
  return err;
}

Notifications GetReLocalizedNotifications(ExecutionContext& ec, const std::optional<std::vector<Notification>>& info,
                                          const std::optional<std::vector<Notification>>& warnings,
                                          const std::optional<std::vector<Notification>>& errors) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  Notifications out;
  auto each = [&](const std::optional<std::vector<Notification>>& in, std::optional<std::vector<Notification>>& dst,
                  std::string_view kind) {
    if (!in) return;
    for (const auto& n : *in) {
      log.Debugf("Creating {} notification with ID:{} And Message: {} ", kind, n.Id, printed(n.Message));
      if (!dst) dst.emplace();
      // The target list is created with the first notification, which is why an empty input leaves
      // it absent.
      dst->push_back(reLocalizeNotification(ec, n));
    }
  };
  // This order decides the order of the debug lines: errors, then warnings, then info.
  each(errors, out.Errors, "Error");
  each(warnings, out.Warnings, "Warning");
  each(info, out.Info, "Info");
  return out;
}

}  // namespace zelc::localization

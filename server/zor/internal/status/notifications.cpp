#include "server/zor/internal/status/notifications.h"

#include <chrono>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization.h"
#include "server/locerrors/locerrors.h"
#include "server/logger/logger.h"

namespace zelc::zor::internal::status {

namespace {

using quarnapi::notifications::Notification;
using List = std::optional<std::vector<Notification>>;

constexpr std::string_view kGeneralResolution = "com.tarvik.korvane.zelc.general_resolution";

std::mutex& MergeMutex() {
  static std::mutex m;
  return m;
}

bool Has(const List& l) { return l && !l->empty(); }
bool EmptyRecord(const NotificationsRecord* n) { return !n || (!Has(n->Info) && !Has(n->Warnings) && !Has(n->Errors)); }

void AppendTo(List& dst, const List& src) {
  if (!Has(src)) return;
  if (!dst) dst.emplace();
  dst->insert(dst->end(), src->begin(), src->end());
}

}  // namespace

zelc::Status Notifications::Add(const Context& ctx, const NotificationsRecord* n) {
  if (EmptyRecord(n)) return Ok();
  std::lock_guard l(lock_);
  auto stored = Cfg.Load(ctx);
  if (!stored) return Fail(stored.error());
  Wrapper w;
  static_cast<NotificationsRecord&>(w) = std::move(*stored);
  w.Append(*n);
  w.RemoveDuplicates();
  return Cfg.Store(ctx, static_cast<const NotificationsRecord&>(w));
}

zelc::Status Notifications::Clear(const Context& ctx) {
  std::lock_guard l(lock_);
  return Cfg.Store(ctx, NotificationsRecord{});
}

zelc::Status Notifications::ConvertToError(const Context& ctx) {
  std::lock_guard l(lock_);
  auto stored = Cfg.Load(ctx);
  if (!stored) return Fail(stored.error());
  Wrapper w;
  static_cast<NotificationsRecord&>(w) = std::move(*stored);
  if (auto e = NotificationsToError(&w)) return Fail(*e);
  return Ok();
}

Result<Wrapper> Notifications::PublishNotifications(const Context& ctx, bool clearErrors) {
  std::lock_guard l(lock_);
  auto stored = Cfg.Load(ctx);
  if (!stored) return Fail(stored.error());
  Wrapper w = util::notifications::NewWrapper();
  static_cast<NotificationsRecord&>(w) = std::move(*stored);
  UpdateStatus(ctx, &w, *ucp_, clearErrors);
  return w;
}

void UpdateStatus(const Context& ctx, const Wrapper* w, upgrade::dataproviders::UpgradeContextProvider& ucp,
                  bool clearErrors) {
  if (!w || w->Empty()) return;
  std::lock_guard l(MergeMutex());
  auto uc = ucp.Get();
  Wrapper merged;
  if (uc.Notifications) {
    merged.Info = uc.Notifications->Info;
    merged.Warnings = uc.Notifications->Warnings;
    if (!clearErrors) merged.Errors = uc.Notifications->Errors;
  }
  AppendTo(merged.Info, w->Info);
  AppendTo(merged.Warnings, w->Warnings);
  AppendTo(merged.Errors, w->Errors);
  merged.RemoveDuplicates();
  if (auto s = ucp.UpdateNotifications(ctx, static_cast<const NotificationsRecord&>(merged)); !s) {
    // The merged notifications live on in the cached context; say that the
    // file does not hold them.
    logger::WithCtxOpID(ctx).Errorf("Failed to persist the upgrade notifications: {}", s.error().Text());
  }
}

Wrapper ErrorToNotifications(const std::optional<Error>& err, std::string_view level) {
  std::vector<quarn::bindings::LocalizableMessage> messages;
  locerrors::ConvertQuarnErrorToErrorValueWithMessageTransformation(
      err, [&messages](std::vector<quarn::bindings::LocalizableMessage> m) {
        messages.insert(messages.end(), m.begin(), m.end());
        return m;
      });
  Wrapper w = util::notifications::NewWrapper();
  for (std::size_t i = 0; i < messages.size(); i += 2) {
    Notification n;
    n.Id = messages[i].Id;
    n.Time = std::chrono::system_clock::now();
    n.Message = messages[i];
    if (i + 1 < messages.size()) n.Resolution = messages[i + 1];
    if (level == kError) {
      w.WithError(std::move(n));
    } else if (level == kWarning) {
      w.WithWarning(std::move(n));
    } else if (level == kInfo) {
      w.WithInformation(std::move(n));
    }
  }
  return w;
}

std::optional<Error> NotificationsToError(const Wrapper* w) {
  if (!w || !Has(w->Errors)) return std::nullopt;
  quarn::common::Error e;
  e.ErrorType = quarn::common::ErrorTypeEnum("ERROR");
  for (const auto& n : *w->Errors) {
    e.Messages.push_back(n.Message);
    e.Messages.push_back(n.Resolution ? *n.Resolution : localization::NewMessage(kGeneralResolution));
  }
  return e.ToError();
}

}  // namespace zelc::zor::internal::status

#include "server/util/notifications/notifications.h"

#include <chrono>

#include "server/locerrors/locerrors.h"
#include "server/logger/logger.h"

namespace zelc::util::notifications {

namespace {

using List = std::optional<std::vector<Notification>>;

void push(List& l, Notification n) {
  if (!l) l.emplace();
  l->push_back(std::move(n));
}

void appendAll(List& dst, const List& src) {
  if (!src) return;
  for (const auto& n : *src) push(dst, n);
}

bool equal(const Notification& a, const Notification& b) {
  return a.Id == b.Id && a.Message == b.Message && a.Resolution == b.Resolution;
}

void removeDuplicates(List& l) {
  if (!l) return;
  auto& v = *l;
  for (std::size_t i = 0; i < v.size(); ++i) {
    for (std::size_t j = i + 1; j < v.size();) {
      if (equal(v[i], v[j])) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
}

bool has(const List& l) { return l && !l->empty(); }

void logList(const logger::Logger& log, std::string_view tag, const List& l) {
  if (!has(l)) {
    log.Infof("-- {}: n/a", tag);
    return;
  }
  for (std::size_t i = 0; i < l->size(); ++i) {
    const auto& n = (*l)[i];
    log.Infof("-- {}[{}].Msg: {}", tag, i, n.Message.Id);
    if (n.Resolution) log.Infof("-- {}[{}].Res: {}", tag, i, n.Resolution->Id);
  }
}

}  // namespace

Wrapper NewWrapper() { return Wrapper{}; }

Wrapper& Wrapper::WithError(Notification n) {
  push(Errors, std::move(n));
  return *this;
}
Wrapper& Wrapper::WithWarning(Notification n) {
  push(Warnings, std::move(n));
  return *this;
}
Wrapper& Wrapper::WithInformation(Notification n) {
  push(Info, std::move(n));
  return *this;
}

bool Wrapper::Empty() const { return !has(Info) && !has(Warnings) && !has(Errors); }
bool Wrapper::HasErrors() const { return has(Errors); }
bool Wrapper::HasWarnings() const { return has(Warnings); }

void Wrapper::Append(const Notifications& other) {
  appendAll(Info, other.Info);
  appendAll(Warnings, other.Warnings);
  appendAll(Errors, other.Errors);
}

void Wrapper::AppendFrom(const Wrapper* other) {
  if (notifications::Empty(other)) return;
  Append(*other);
}

Wrapper& Wrapper::AppendQuarnError(const std::optional<Error>& err, int type) {
  std::vector<quarn::standard::LocalizableMessage> collected;
  (void)locerrors::ConvertQuarnErrorToErrorValueWithMessageTransformation(
      err, [&](std::vector<quarn::standard::LocalizableMessage> m) {
        collected.insert(collected.end(), m.begin(), m.end());
        return m;
      });
  List* dst = type == kInfo ? &Info : type == kWarning ? &Warnings : type == kError ? &Errors : nullptr;
  if (!dst) return *this;
  for (std::size_t i = 0; i < collected.size(); i += 2) {
    Notification n;
    n.Id = collected[i].Id;
    n.Time = std::chrono::system_clock::now();
    n.Message = collected[i];
    if (i + 1 < collected.size()) n.Resolution = collected[i + 1];
    push(*dst, std::move(n));
  }
  return *this;
}

Wrapper& Wrapper::RemoveDuplicates() {
  removeDuplicates(Info);
  removeDuplicates(Warnings);
  removeDuplicates(Errors);
  return *this;
}

bool Empty(const Wrapper* w) { return w == nullptr || w->Empty(); }
bool HasErrors(const Wrapper* w) { return w != nullptr && w->HasErrors(); }
bool HasWarnings(const Wrapper* w) { return w != nullptr && w->HasWarnings(); }
Wrapper* RemoveDuplicates(Wrapper* w) {
  if (w) w->RemoveDuplicates();
  return w;
}

void Log(const Context& ctx, std::string_view title, const Wrapper* w) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Notifications ({}):", title);
  static const List none;
  logList(log, "Info", w ? w->Info : none);
  logList(log, "Warn", w ? w->Warnings : none);
  logList(log, "Err", w ? w->Errors : none);
}

}  // namespace zelc::util::notifications

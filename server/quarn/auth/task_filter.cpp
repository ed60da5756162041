#include "server/quarn/auth/task_filter.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <string_view>

#include "quarnrt/common/std_errors.h"
#include "quarnrt/security/identity.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"

namespace zelc::quarnapi::auth {

namespace {

// Letters of any script in one case (towlower's single-character
// mapping), so that names differing only in case compare equal. Bytes
// that are no UTF-8 stay as they are.
std::u32string Fold(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n > 1 && i + n <= s.size()) {
      cp = c & (0x7f >> n);
      for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 2) {
          cp = c;
          n = 1;
          break;
        }
        cp = (cp << 6) | (d & 0x3f);
      }
    } else {
      n = 1;
    }
    if (n == 1 && c >= 0x80) cp = 0x110000 + c;  // a stray byte: kept, never a letter
    out += cp < 0x110000 && utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
    i += n;
  }
  return out;
}

Error NotYours(const std::string& owner, const std::string& task) {
  quarn::common::Unauthorized e;
  e.ErrorType = quarn::common::ErrorTypeEnum("UNAUTHORIZED");
  e.Messages = {localization::NewMessage("korvane.deployment.migration_upgrade.user_not_authorized_to_see_task.error",
                                         {owner, task}),
                localization::NewMessage(
                    "korvane.deployment.migration_upgrade.user_not_authorized_to_see_task.resolution", {owner, task})};
  return e.ToError();
}

}  // namespace

bool RestrictedOperation(std::string_view operation) { return operation == "populate_upgrade_defaults"; }

std::string CallerName(const quarn::core::ExecutionContext& ec) {
  auto sc = ec.GetSecurityContext();
  if (!sc) return "";
  const std::any* ip = sc->Property(quarn::core::kAuthnIdentityKey);
  const auto* id = ip ? std::any_cast<quarn::security::UserIdentityPtr>(ip) : nullptr;
  if (id && *id) {
    std::string name = (*id)->UserName();
    if ((*id)->Domain() && *(*id)->Domain() != "localos") name += "@" + *(*id)->Domain();
    return name;
  }
  const std::any* p = sc->Property(quarn::core::kUserKey);
  const auto* user = p ? std::any_cast<std::string>(p) : nullptr;
  return user ? *user : "";
}

bool TaskFilter::canAccess(const quarn::core::ExecutionContext& ec, const quarn::pqy::task::Info& info) const {
  if (!info.User) return false;
  const std::string caller = CallerName(ec);
  return !caller.empty() && Fold(*info.User) == Fold(caller);
}

Status TaskFilter::Visible(const std::string& task, quarn::core::ExecutionContext& ec) {
  auto info = Manager->GetTaskInfo(task);
  if (!info) return Fail(info.error());
  if (!RestrictedOperation(info->Operation) || canAccess(ec, *info)) return Ok();
  const std::string owner = info->User.value_or("");
  logger::WithCtxOpID(ec.GetContext()).Infof("Only {} user has permissions to see task ID: {}",
                                             logger::Truncated(owner), logger::Truncated(task));
  return Fail(NotYours(owner, task));
}

Result<quarn::pqy::task::Info> TaskFilter::Get(const std::string& task, const std::optional<quarn::pqy::TasksGetSpec>& spec,
                                               quarn::core::ExecutionContext& ec) {
  if (auto s = Visible(task, ec); !s) return Fail(s.error());
  return Manager->Get(task, spec, ec);
}

Result<std::map<std::string, quarn::pqy::task::Info>> TaskFilter::List(
    const std::optional<quarn::pqy::TasksFilterSpec>& filter, const std::optional<quarn::pqy::TasksGetSpec>& spec,
    quarn::core::ExecutionContext& ec) {
  auto all = Manager->List(filter, spec, ec);
  if (!all) return Fail(all.error());
  std::map<std::string, quarn::pqy::task::Info> out;
  for (auto& [id, info] : *all) {
    if (!RestrictedOperation(info.Operation) || canAccess(ec, info)) out.emplace(id, std::move(info));
  }
  return out;
}

std::optional<std::vector<quarn::data::DataValuePtr>> TaskFilter::ListValues(
    const std::optional<quarn::pqy::TasksFilterSpec>& filter, const std::optional<quarn::pqy::TasksGetSpec>& spec,
    quarn::core::ExecutionContext& ec) {
  // As canAccess, the caller's name folded once for every task.
  const std::string caller = CallerName(ec);
  std::optional<std::u32string> folded;
  return Manager->ListValuesWhere(filter, spec, [&](const quarn::tasks::InMemoryManager::Listing& t) {
    if (!RestrictedOperation(t.operation)) return true;
    if (!t.user || caller.empty()) return false;
    if (!folded) folded = Fold(caller);
    return Fold(*t.user) == *folded;
  });
}

// Another user's restricted task may not be cancelled either.
Status TaskFilter::Cancel(const std::string& task, quarn::core::ExecutionContext& ec) {
  if (auto s = Visible(task, ec); !s) return s;
  return Manager->Cancel(task, ec);
}

}  // namespace zelc::quarnapi::auth

#include "server/quarn/auth/task_filter.h"

#include <algorithm>

#include "quarnrt/common/std_errors.h"
#include "quarnrt/security/identity.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"

namespace zelc::quarnapi::auth {

namespace {

std::string Fold(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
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

bool RestrictedOperation(const std::string& operation) { return operation == "populate_upgrade_defaults"; }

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
  logger::WithCtxOpID(ec.GetContext()).Infof("Only {} user has permissions to see task ID: {}", owner, task);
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

// Another user's restricted task may not be cancelled either.
Status TaskFilter::Cancel(const std::string& task, quarn::core::ExecutionContext& ec) {
  if (auto s = Visible(task, ec); !s) return s;
  return Manager->Cancel(task, ec);
}

}  // namespace zelc::quarnapi::auth

#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade/internal/status_builder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>

#include "server/localization/localization.h"
#include "server/locerrors/locerrors.h"
#include "server/logger/request_context.h"
#include "server/pkg/util/locale.h"
#include "server/upgrade/datamodels/zor_state.h"

namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::internal {

namespace {

using quarn::standard::LocalizableMessage;
using upgrade::progress::CombinedStatus;
namespace progress = upgrade::progress;

constexpr std::string_view kCancel = "cancel";
constexpr std::string_view kCancelState = "Cancel";

struct subtaskDef {
  const char* name;
  std::int64_t phase;
  const char* description;
};
constexpr std::array<subtaskDef, 5> kSubtasks = {{
    {"precheck", 1, "korvane.deployment.migration_upgrade.precheck.desc"},
    {"preparation", 2, "korvane.deployment.migration_upgrade.preparation.desc"},
    {"switchover", 3, "korvane.deployment.migration_upgrade.switchover.desc"},
    {"post_upgrade_tasks", 4, "korvane.deployment.migration_upgrade.post_upgrade_tasks.desc"},
    {"cancel", 5, "korvane.deployment.migration_upgrade.cancel.desc"},
}};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The two messages shared by every build, made once in the default locale.
const LocalizableMessage& OverallDescription() {
  static const LocalizableMessage m = localization::NewMessage("com.tarvik.korvane.deployment.migration_upgrade.desc");
  return m;
}
const LocalizableMessage& DefaultProgressMessage() {
  static const LocalizableMessage m =
      localization::NewMessage("com.tarvik.korvane.deployment.migration_upgrade.progress.default");
  return m;
}

struct taskCache {
  std::mutex mu;
  std::map<std::string, std::vector<taskInfo>> byLocale;
};
taskCache& Cache() {
  static taskCache c;
  return c;
}

quarn::pqy::task::Progress createTaskProgress(std::int64_t completed, const std::optional<LocalizableMessage>& msg) {
  quarn::pqy::task::Progress p;
  p.Total = 100;
  p.Completed = completed;
  p.Message = msg ? *msg : DefaultProgressMessage();
  return p;
}

quarn::data::ErrorValuePtr ToErrorValue(const std::optional<Error>& e) {
  if (!e) return nullptr;
  return locerrors::ConvertQuarnErrorToErrorValueWithMessageTransformation(
      e, [](std::vector<LocalizableMessage> m) { return m; });
}

progress::Status reLocalizedStatus(quarn::core::ExecutionContext& ec, const progress::Status& s) {
  progress::Status out = s;
  if (s.ProgressMessage) out.ProgressMessage = localization::ReLocalizeMessage(ec, *s.ProgressMessage);
  if (s.FailureError) out.FailureError = localization::ReLocalizeError(ec, s.FailureError);
  return out;
}

CombinedStatus getReLocalizedCombinedStatus(quarn::core::ExecutionContext& ec, const CombinedStatus& c) {
  CombinedStatus out;
  static_cast<progress::Status&>(out) = reLocalizedStatus(ec, c);
  out.SubStatus.reserve(c.SubStatus.size());
  for (const auto& s : c.SubStatus) out.SubStatus.push_back(reLocalizedStatus(ec, s));
  return out;
}

common::StatusEnum StatusOf(const progress::Status& s) { return common::StatusEnum(std::string(s.TaskStatus())); }

}  // namespace

std::string getLocale(quarn::core::ExecutionContext& ec) {
  const auto& ac = ec.GetApplicationContext();
  if (ac && ac->HasProperty("accept-language")) {
    if (auto v = ac->GetProperty("accept-language")) return pkg::util::SanitizeLocale(*v);
  }
  return "en";
}

bool isEnglishLocale(quarn::core::ExecutionContext& ec) { return Lower(getLocale(ec)) == "en"; }

std::vector<taskInfo> getAllTasks(quarn::core::ExecutionContext& ec) {
  // One entry per locale the bundles render in: callers that send every
  // distinct header text cannot grow the cache without bound.
  std::string key = Lower(getLocale(ec));
  if (!localization::IsAcceptedLocale(key)) key = "en";
  auto& cache = Cache();
  {
    std::lock_guard l(cache.mu);
    if (auto it = cache.byLocale.find(key); it != cache.byLocale.end()) return it->second;
  }
  std::vector<taskInfo> tasks;
  for (const auto& d : kSubtasks) {
    taskInfo t;
    t.name = d.name;
    t.description = localization::NewMessageWithCtx(ec, d.description);
    t.phase = d.phase;
    t.order = d.phase;
    tasks.push_back(std::move(t));
  }
  std::lock_guard l(cache.mu);
  return cache.byLocale.emplace(key, std::move(tasks)).first->second;
}

std::size_t taskCacheSize() {
  std::lock_guard l(Cache().mu);
  return Cache().byLocale.size();
}

statusBuilder::statusBuilder(quarn::core::ExecutionContextPtr ec) : ectx_(std::move(ec)) {
  result_.Description = OverallDescription();
  result_.Status = common::StatusEnum(std::string(progress::kPending));
  result_.Cancelable = true;
  withEmptyTaskStructure();
}

statusBuilder NewStatusInfoBuilder(quarn::core::ExecutionContextPtr ec) { return statusBuilder(std::move(ec)); }

void statusBuilder::withEmptyTaskStructure() {
  allTasks_ = getAllTasks(*ectx_);
  for (auto& t : allTasks_) {
    t.status = api::StatusTask{};
    t.status.Description = t.description;
    t.status.Status = common::StatusEnum(std::string(progress::kPending));
    t.status.Cancelable = false;
  }
}

statusBuilder& statusBuilder::WithStatus(const std::optional<upgrade::zor::config::Status>& status) {
  if (!status) return *this;
  result_.CurrentState = api::StatusStateEnum(status->CurrentState);
  result_.DesiredState = api::StatusStateEnum(status->DesiredState);
  const auto& in = status->UpgradeInfo;
  auto& out = result_.UpgradeInfo;
  out.UpgradeTo = in.UpgradeTo;
  out.StartSwitchover = in.StartSwitchover;
  out.EndSwitchover = in.EndSwitchover;
  if (in.Pause) out.Pause = quarnapi::korvane::lcm::deployment::MigrationUpgradePausePolicyEnum(*in.Pause);
  out.RemainingReplicationData = in.RemainingReplicationData;
  if (in.PausedAt) out.PausedAt = api::StatusBreakPointEnum(*in.PausedAt);
  out.Identifier = in.Identifier;
  withCombinedStatus(status->CombinedStatus);
  withNotifications(status->Notifications);
  return *this;
}

void statusBuilder::withCombinedStatus(const std::optional<CombinedStatus>& c) {
  if (!c) return;
  if (!isEnglishLocale(*ectx_)) {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), *ectx_);
    log.Debug("Relocalizing status to none-english");
    combinedStatus_ = getReLocalizedCombinedStatus(*ectx_, *c);
  } else {
    combinedStatus_ = *c;
  }
}

void statusBuilder::withNotifications(const std::optional<upgrade::datamodels::Notifications>& n) {
  if (!n) return;
  if (!isEnglishLocale(*ectx_)) {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), *ectx_);
    log.Debug("Relocalizing notifications to none-english");
    result_.Notifications = localization::GetReLocalizedNotifications(*ectx_, n->Info, n->Warnings, n->Errors);
  } else {
    result_.Notifications = *n;
  }
}

api::StatusInfo statusBuilder::Build() const {
  statusBuilder b = *this;
  b.updateWithCombinedStatus();
  b.updateInternalTasks();
  b.updateUpgradeError();
  b.updateCanceledStatus();
  return std::move(b.result_);
}

void statusBuilder::updateWithCombinedStatus() {
  if (!combinedStatus_) return;
  const CombinedStatus& cs = *combinedStatus_;
  std::map<std::string, const progress::Status*> byKey;
  for (const auto& s : cs.SubStatus) byKey.emplace(s.Key, &s);

  std::int64_t sum = 0;
  std::int64_t overall = 0;
  bool cancelHasProgress = false;
  for (auto& t : allTasks_) {
    // filterTaskForPhase: the phase's started states; every state counts.
    const auto states = upgrade::datamodels::StatesForPhase(t.phase);
    std::vector<progress::Status> taken;
    for (const auto& st : states) {
      if (auto it = byKey.find(st.Name); it != byKey.end()) taken.push_back(*it->second);
    }
    // convertToTaskStatus
    CombinedStatus c = progress::NewCombinedStatus(t.name, static_cast<std::int64_t>(states.size()), std::move(taken));
    api::StatusTask task;
    task.Description = t.description;
    task.Status = StatusOf(c);
    if (c.StartTime) task.Progress = createTaskProgress(c.Progress, c.ProgressMessage);
    task.StartTime = c.StartTime;
    task.EndTime = c.EndTime;
    task.Error_ = ToErrorValue(c.FailureError);
    task.Cancelable = false;
    if (t.name == kCancel) {
      if (!byKey.count(std::string(kCancelState))) continue;
      includeCancelTask_ = true;
      overall = task.Progress ? task.Progress->Completed : 0;
      cancelHasProgress = task.Progress.has_value();
      result_.Error_ = task.Error_;
      result_.Status = task.Status;
    }
    if (task.Progress && __builtin_add_overflow(sum, task.Progress->Completed, &sum)) sum = INT64_MAX;
    t.status = std::move(task);
  }
  if (!includeCancelTask_) overall = sum / static_cast<std::int64_t>(kSubtasks.size() - 1);
  if ((!includeCancelTask_ && cs.StartTime) || (includeCancelTask_ && cancelHasProgress)) {
    result_.Progress = createTaskProgress(overall, cs.ProgressMessage);
  }
  if (cs.PausedAt) result_.UpgradeInfo.PausedAt = api::StatusBreakPointEnum(*cs.PausedAt);
  result_.StartTime = cs.StartTime;
  result_.EndTime = cs.EndTime;
  result_.LastUpdateTime = cs.LastUpdate;
  if (!includeCancelTask_) {
    result_.Status = StatusOf(cs);
    result_.Error_ = ToErrorValue(cs.FailureError);
  }
}

void statusBuilder::updateInternalTasks() {
  std::vector<const taskInfo*> sorted;
  for (const auto& t : allTasks_) sorted.push_back(&t);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->order < b->order; });
  for (const taskInfo* t : sorted) {
    if (t->name == kCancel && !includeCancelTask_) continue;
    result_.Subtasks.insert_or_assign(t->name, t->status);
    result_.SubtaskOrder.push_back(t->name);
  }
}

void statusBuilder::updateUpgradeError() {
  if (!includeCancelTask_) {
    result_.UpgradeInfo.Error_ = result_.Error_;
    return;
  }
  std::vector<progress::Status> others;
  for (const auto& s : combinedStatus_->SubStatus)
    if (s.Key != kCancelState) others.push_back(s);
  if (others.empty()) return;
  const auto n = static_cast<std::int64_t>(others.size());
  CombinedStatus c = progress::NewCombinedStatus("upgradeInfo", n, std::move(others));
  if (c.FailureError) result_.UpgradeInfo.Error_ = ToErrorValue(c.FailureError);
}

void statusBuilder::updateCanceledStatus() {
  if (includeCancelTask_ && result_.Status == common::StatusEnum(std::string(progress::kSucceeded))) {
    result_.Status = common::StatusEnum("CANCELED");
    result_.Error_ = result_.UpgradeInfo.Error_;
  }
}

}  // namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::internal

#include "quarnlib/tasks/manager.h"

#include <fmt/core.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/core/execution_context.h"
#include "base/gotext.h"
#include "quarnrt/log/logger.h"

namespace quarn::tasks {

namespace errors = standard::errors;

struct InMemoryManager::Entry {
  mutable std::shared_mutex lock;
  Info info;
  // Why info cannot be turned into its data value; checked on every
  // change, so that reads, which far outnumber changes, copy natively.
  std::optional<std::string> unreadable;
  // info as a data value, kept from the last conversion so that a list
  // answers without converting every record again (null: it did not
  // convert). Values are not changed once made, so answers share it.
  data::DataValuePtr value;
  data::DataValuePtr idValue;  // the task's identifier as a string value
  std::atomic<bool> done{false};
  TimerService::TimerId expiry = 0;

  // REQUIRES: lock held for writing.
  void Check() {
    // In an arena of its own: the value lives as long as the record, not
    // as long as the tree of whatever call made the change.
    data::ValueArena arena(data::ValueArena::Compact{});
    auto dv = info.GetDataValue__();
    if (dv) {
      unreadable.reset();
      value = std::move(*dv);
    } else {
      unreadable = l10n::GetErrorsString(dv.error());
      value = nullptr;
    }
  }
};

namespace {

bool Finished(const StatusEnum& s) { return s == pqy::task::kSucceeded || s == pqy::task::kFailed; }

// Every error the manager makes: logged, then one standard error with one
// message.
zelc::Error LocalizableError(const std::string& text, bool notFound, const char* id,
                             std::vector<std::string> args = {}) {
  log::Error(text);
  standard::LocalizableMessage m;
  m.Id = id;
  m.DefaultMessage = text;
  m.Args = std::move(args);
  if (notFound) {
    errors::NotFound e;
    e.Messages = {std::move(m)};
    e.ErrorType = errors::ErrorTypeEnum("NOT_FOUND");
    return e.ToError();
  }
  errors::InternalServerError e;
  e.Messages = {std::move(m)};
  e.ErrorType = errors::ErrorTypeEnum("INTERNAL_SERVER_ERROR");
  return e.ToError();
}

zelc::Error NotFoundError(const std::string& taskId) {
  return LocalizableError(fmt::format("Task with id {} not found", taskId), true, kMsgNotFound, {taskId});
}

// The error value of a standard error made by LocalizableError.
data::ErrorValuePtr ValueOf(const zelc::Error& e) { return bindings::GetQUARNError(&e); }

}  // namespace

Option WithTaskPreservationTime(std::chrono::system_clock::duration d) {
  return [d](ManagerOptions& o, InMemoryManager&) { o.TaskPreservationTime = d; };
}
Option WithTaskExpirationTime(std::chrono::system_clock::duration d) {
  return [d](ManagerOptions& o, InMemoryManager&) { o.TaskExpirationTime = d; };
}
Option WithClock(std::shared_ptr<Clock> clock) {
  return [clock](ManagerOptions& o, InMemoryManager&) { o.Clock = clock; };
}

InMemoryManager::InMemoryManager(ManagerOptions options) : options_(std::move(options)) {}

InMemoryManager::~InMemoryManager() { timers_.reset(); }

InMemoryManagerPtr NewInMemoryManager(const std::vector<Option>& options) {
  auto m = std::make_shared<InMemoryManager>(ManagerOptions{});
  for (const auto& o : options) o(m->options_, *m);
  if (!m->options_.Clock) m->options_.Clock = DefaultClock();
  m->timers_ = std::make_unique<TimerService>(m->options_.Clock);
  return m;
}

std::size_t InMemoryManager::Size() const {
  std::shared_lock l(lock_);
  return tasks_.size();
}

zelc::Result<InMemoryManager::EntryPtr> InMemoryManager::Find(const std::string& taskId) const {
  {
    std::shared_lock l(lock_);
    auto it = tasks_.find(taskId);
    if (it != tasks_.end()) return it->second;
  }
  return zelc::Fail(NotFoundError(taskId));
}

zelc::Result<Info> InMemoryManager::CopyInfo(const Entry& e) const {
  if (e.unreadable) {
    return zelc::Fail(LocalizableError(
        fmt::format("Error occurred while getting task info data value: {}", *e.unreadable), false,
        kMsgConvertDataValue, {*e.unreadable}));
  }
  // The record converts (checked when it was stored), so a member-wise copy
  // is what the round trip through its data value would give. Result and
  // error are data values, which are never changed once handed on, and are
  // shared.
  return e.info;
}

zelc::Result<std::string> InMemoryManager::CreateTask(const zelc::Context& ctx, const CreateSpec& spec) {
  auto tic = core::GetTaskInvocationContext(ctx);
  if (!tic) return zelc::Fail(tic.error());
  auto e = std::make_shared<Entry>();
  e->info.Description = spec.Description;
  e->info.Service = tic->ServiceId;
  e->info.Operation = tic->OperationId;
  e->info.Status = pqy::task::kPending;
  e->info.Cancelable = spec.Cancelable;
  std::string id = (spec.BaseId.empty() ? core::NewUUID() : spec.BaseId) + options_.TaskIdDelimiter + tic->ServiceId;
  {
    // A new record is not checked (a list that cannot convert it fails
    // there), only kept converted when it converts.
    data::ValueArena arena(data::ValueArena::Compact{});
    auto dv = options_.TypeConverter.ToQuarn(e->info, Info::Type__());
    if (dv) e->value = std::move(*dv);
  }
  {
    data::ValueArena::Suspend heap;
    e->idValue = data::NewStringValue(id);
  }
  {
    std::unique_lock l(lock_);
    tasks_.insert_or_assign(id, std::move(e));
  }
  return id;
}

zelc::Result<zelc::Context> InMemoryManager::StartTaskWithContext(const zelc::Context& ctx, const std::string& taskId,
                                                                  const Progress& progress) {
  auto e = Find(taskId);
  if (!e) return zelc::Fail(e.error());
  Entry& entry = **e;
  std::unique_lock l(entry.lock);
  entry.info.Status = pqy::task::kRunning;
  entry.info.StartTime = options_.Clock->Now();
  entry.info.Progress = progress;
  // A second start replaces the first one's timer rather than adding one.
  if (entry.expiry != 0) timers_->Cancel(entry.expiry);
  log::Infof("Expiry of task {} set {} after its start", taskId,
             zelc::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(options_.TaskExpirationTime)));
  entry.expiry = timers_->At(*entry.info.StartTime + options_.TaskExpirationTime, [this, taskId] { Expire(taskId); });
  entry.Check();
  // The work outlives the request that started it: it keeps the request's
  // values (operation ID, invocation context) but not its cancellation.
  return zelc::WithoutCancel(ctx);
}

void InMemoryManager::Expire(const std::string& taskId) {
  zelc::Error err = LocalizableError(fmt::format("Task {} expired", taskId), false, kMsgExpired, {taskId});
  auto st = EndTask(taskId, nullptr, ValueOf(err), pqy::task::kFailed);
  if (!st) log::Infof("Expiry of task {} refused: {}", taskId, st.error().Text());
}

zelc::Status InMemoryManager::EndTask(const std::string& taskId, data::DataValuePtr result, data::ErrorValuePtr error,
                                      const StatusEnum& status) {
  auto e = Find(taskId);
  if (!e) return zelc::Fail(e.error());
  Entry& entry = **e;
  {
    std::unique_lock l(entry.lock);
    if (Finished(entry.info.Status)) {
      return zelc::Fail(LocalizableError(
          fmt::format("task {} has already finished with status {}.", taskId, entry.info.Status.Text()), false,
          kMsgAlreadyFinished, {taskId}));
    }
    auto now = options_.Clock->Now();
    if (error) entry.info.Error_ = std::move(error);
    // Without a new result a partial one set earlier survives a failure.
    if (result) entry.info.Result = std::move(result);
    entry.info.Status = status;
    entry.info.EndTime = now;
    entry.Check();
    {
      std::lock_guard dl(doneMu_);
      entry.done = true;
    }
    if (entry.expiry != 0) {
      timers_->Cancel(entry.expiry);
      entry.expiry = 0;
    }
    UnmarkForCancellation(taskId);
    IgniteTaskRemoval(taskId, *e);
  }
  doneCv_.notify_all();
  return zelc::Ok();
}

void InMemoryManager::IgniteTaskRemoval(const std::string& taskId, const EntryPtr& e) {
  log::Infof("Removal of task {} scheduled", taskId);
  std::weak_ptr<Entry> weak = e;
  timers_->After(options_.TaskPreservationTime, [this, taskId, weak] {
    log::Infof("Removing task {}", taskId);
    std::unique_lock l(lock_);
    auto it = tasks_.find(taskId);
    // A task created later under the same identifier is not this one.
    if (it != tasks_.end() && it->second == weak.lock()) tasks_.erase(it);
  });
}

zelc::Status InMemoryManager::SetResult(const zelc::Context& ctx, const std::string& taskId,
                                        bindings::NativeRef result) {
  auto tic = core::GetTaskInvocationContext(ctx);
  if (!tic) return zelc::Fail(tic.error());
  auto dv = options_.TypeConverter.ConvertToQuarn(result, tic->OutputBindingType);
  if (!dv) {
    std::string errs = l10n::GetErrorsString(dv.error());
    zelc::Error err = LocalizableError(fmt::format("error occurred while converting task info to data value: {}", errs),
                                       false, kMsgConvertResult, {errs});
    // The work has ended: leaving the task running would keep callers
    // polling it until it expires.
    auto st = EndTask(taskId, nullptr, ValueOf(err), pqy::task::kFailed);
    if (!st) return zelc::Fail(st.error());
    return zelc::Fail(err);
  }
  return EndTask(taskId, std::move(*dv), nullptr, pqy::task::kSucceeded);
}

zelc::Status InMemoryManager::SetError(const zelc::Context&, const std::string& taskId, const zelc::Error& err) {
  return EndTask(taskId, nullptr, bindings::GetQUARNError(&err), pqy::task::kFailed);
}

zelc::Result<Info> InMemoryManager::GetTaskInfo(const std::string& taskId) {
  auto e = Find(taskId);
  if (!e) return zelc::Fail(e.error());
  std::shared_lock l((*e)->lock);
  return CopyInfo(**e);
}

zelc::Result<std::map<std::string, Info>> InMemoryManager::GetTaskInfos(
    const std::optional<pqy::TasksFilterSpec>& filter, const std::optional<pqy::TasksGetSpec>& spec) {
  if (filter) {
    return zelc::Fail(LocalizableError("filterSpecParam logic is not implemented yet", false, kMsgFilterSpec));
  }
  std::vector<std::pair<std::string, EntryPtr>> entries;
  {
    std::shared_lock l(lock_);
    entries.reserve(tasks_.size());
    for (const auto& [id, e] : tasks_) entries.emplace_back(id, e);
  }
  const bool exclude = spec && spec->ExcludeResult.value_or(false);
  std::map<std::string, Info> out;
  for (auto& [id, e] : entries) {
    std::shared_lock l(e->lock);
    auto copy = CopyInfo(*e);
    if (!copy) return zelc::Fail(copy.error());
    if (exclude) copy->Result = nullptr;
    out.emplace(std::move(id), std::move(*copy));
  }
  return out;
}

std::optional<std::vector<pqy::TasksProvider::ListedValue>> InMemoryManager::ListValues(
    const std::optional<pqy::TasksFilterSpec>& filter, const std::optional<pqy::TasksGetSpec>& spec,
    core::ExecutionContext&) {
  // Every way List fails is List's own to report.
  if (filter) return std::nullopt;
  std::vector<EntryPtr> entries;
  {
    std::shared_lock l(lock_);
    entries.reserve(tasks_.size());
    for (const auto& [id, e] : tasks_) entries.push_back(e);
  }
  const bool exclude = spec && spec->ExcludeResult.value_or(false);
  struct Keyed {
    // The identifier's first eight bytes as a big-endian number: most
    // comparisons of the sort end there, without reading the texts.
    std::uint64_t prefix;
    std::string_view id;  // held by value.id
    ListedValue value;
  };
  auto prefixOf = [](std::string_view id) {
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      p = (p << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
    }
    return p;
  };
  std::vector<Keyed> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    std::shared_lock l(e->lock);
    if (e->unreadable || !e->value || !e->idValue) return std::nullopt;
    ListedValue v{e->idValue, e->value};
    if (exclude && e->info.Result) {
      // The record without its result, converted as List's copy would be.
      Info copy = e->info;
      l.unlock();
      copy.Result = nullptr;
      auto dv = options_.TypeConverter.ToQuarn(copy, Info::Type__());
      if (!dv) return std::nullopt;
      v.info = std::move(*dv);
    }
    std::string_view id = static_cast<const data::StringValue&>(*v.id).Value();
    out.push_back({prefixOf(id), id, std::move(v)});
  }
  std::sort(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.id < b.id;
  });
  log::Info("Listing tasks");
  std::vector<ListedValue> sorted;
  sorted.reserve(out.size());
  for (auto& k : out) sorted.push_back(std::move(k.value));
  return sorted;
}

zelc::Status InMemoryManager::SetTaskInfo(const std::string& taskId, const Info& info) {
  auto current = GetTaskInfo(taskId);
  if (!current) return zelc::Fail(current.error());
  if (!(info.Status == current->Status)) {
    if (info.Status == pqy::task::kRunning) {
      return zelc::Fail(LocalizableError("use manager's StartTaskWithContext to set running status", false,
                                         kMsgInvalidRunning));
    }
    if (info.Status == pqy::task::kSucceeded) {
      return zelc::Fail(LocalizableError("you cannot set succeeded status directly; use manager's SetResult instead",
                                         false, kMsgInvalidSucceeded));
    }
    if (info.Status == pqy::task::kFailed) {
      return zelc::Fail(LocalizableError("you cannot set failed status directly; use manager's SetError instead",
                                         false, kMsgInvalidFailed));
    }
  }
  auto e = Find(taskId);
  if (!e) return zelc::Fail(e.error());
  std::unique_lock l((*e)->lock);
  (*e)->info = info;
  (*e)->Check();
  return zelc::Ok();
}

zelc::Result<core::MonoResultPtr> InMemoryManager::GetTaskResult(const zelc::Context& ctx,
                                                                 const std::string& taskId) {
  auto e = Find(taskId);
  if (!e) return zelc::Fail(e.error());
  const EntryPtr& entry = *e;
  {
    std::unique_lock dl(doneMu_);
    if (!ctx.Wait(doneCv_, dl, [&] { return entry->done.load(); })) {
      return zelc::Fail(ctx.Err().value_or(zelc::Error(zelc::ErrCanceled)));
    }
  }
  std::shared_lock l(entry->lock);
  return core::NewMonoResult(entry->info.Result, entry->info.Error_);
}

bool InMemoryManager::IsMarkedForCancellation(const std::string& taskId) {
  std::shared_lock l(lock_);
  return tasksToCancel_.count(taskId) > 0;
}

zelc::Status InMemoryManager::MarkForCancellation(const std::string& taskId) {
  auto e = Find(taskId);
  if (!e) {
    log::Errorf("Error getting task: {}, error: {}", taskId, e.error().Text());
    return zelc::Fail(e.error());
  }
  std::shared_lock el((*e)->lock);
  if (!(*e)->info.Cancelable) {
    return zelc::Fail(
        LocalizableError(fmt::format("task {} is not cancelable", taskId), false, kMsgNonCancelable, {taskId}));
  }
  if (Finished((*e)->info.Status)) {
    return zelc::Fail(LocalizableError(fmt::format("task {} is in invalid status for cancelation", taskId), false,
                                       kMsgNonCancelable, {taskId}));
  }
  std::unique_lock l(lock_);
  tasksToCancel_.insert_or_assign(taskId, *e);
  return zelc::Ok();
}

void InMemoryManager::UnmarkForCancellation(const std::string& taskId) {
  std::unique_lock l(lock_);
  tasksToCancel_.erase(taskId);
}

zelc::Status InMemoryManager::Cancel(const std::string& task, core::ExecutionContext&) {
  log::Infof("Canceling task: {}", task);
  return MarkForCancellation(task);
}

zelc::Result<Info> InMemoryManager::Get(const std::string& task, const std::optional<pqy::TasksGetSpec>& spec,
                                        core::ExecutionContext&) {
  log::Debugf("Getting info for task: {}", task);
  auto info = GetTaskInfo(task);
  if (!info) {
    log::Errorf("Error getting info for task: {}", task);
    return info;
  }
  if (spec && spec->ExcludeResult.value_or(false)) info->Result = nullptr;
  return info;
}

zelc::Result<std::map<std::string, Info>> InMemoryManager::List(const std::optional<pqy::TasksFilterSpec>& filter,
                                                                const std::optional<pqy::TasksGetSpec>& spec,
                                                                core::ExecutionContext&) {
  log::Info("Listing tasks");
  return GetTaskInfos(filter, spec);
}

}  // namespace quarn::tasks

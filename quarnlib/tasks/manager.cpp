#include "quarnlib/tasks/manager.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/core/execution_context.h"
#include "base/gotext.h"
#include "quarnrt/log/logger.h"

namespace quarn::tasks {

namespace errors = standard::errors;

struct InMemoryManager::Entry {
  explicit Entry(std::string taskId) : id(std::move(taskId)) {}

  const std::string id;
  mutable std::shared_mutex lock;
  Info info;
  // Why info cannot be turned into its data value; checked on every
  // change, so that reads, which far outnumber changes, copy natively.
  std::optional<std::string> unreadable;
  std::atomic<bool> done{false};
  TimerService::TimerId expiry = 0;
  // Ends the context the task's work runs under; set while it runs.
  zelc::CancelFunc stopWork;
  // Where the task is listed in slots_, kNoSlot once it is not; under the
  // manager's lock.
  std::size_t slot = kNoSlot;
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  // Where the task stands in ended_, and its removal timer, while it is
  // there; under the manager's lock.
  bool ended = false;
  std::string owner;  // its user's key in ended_
  std::list<EntryPtr>::iterator endedAt;
  std::uint64_t endedOrder = 0;  // when it ended, in the order of ends
  TimerService::TimerId removal = 0;
};

namespace {

bool Finished(const StatusEnum& s) { return s == pqy::task::kSucceeded || s == pqy::task::kFailed; }

// Whose share an ended task counts in: the record's user, letters of ASCII
// in one case, as the names that log in compare alike.
std::string OwnerKey(std::string_view user) {
  std::string out(user);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every error the manager makes: logged, then one standard error with one
// message.
zelc::Error LocalizableError(const std::string& text, bool notFound, const char* id,
                             std::vector<std::string> args = {}) {
  log::Error(log::TruncatedError(text));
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

// Held for a few instructions: a spin, yielding once it lasts.
class LatchGuard {
 public:
  explicit LatchGuard(std::atomic_flag& f) : f_(f) {
    for (int spins = 0; f_.test_and_set(std::memory_order_acquire); ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
  ~LatchGuard() { f_.clear(std::memory_order_release); }
  LatchGuard(const LatchGuard&) = delete;
  LatchGuard& operator=(const LatchGuard&) = delete;

 private:
  std::atomic_flag& f_;
};

// The identifier's first eight bytes as a big-endian number: most
// comparisons of the list's sort end there, without reading the texts.
std::uint64_t PrefixOf(std::string_view id) {
  std::uint64_t p = 0;
  for (std::size_t i = 0; i < 8; ++i) p = (p << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  return p;
}

// The entry of the list's map for a task, as the converter makes a map's
// entries, from the open arena.
data::StructValuePtr MapEntry(std::string_view id, data::DataValuePtr record) {
  auto entry = data::NewStructValue(std::string(data::kMapEntry));
  entry->ReserveFields(2);
  entry->SetField("key", data::NewStringValue(id));
  entry->SetField("value", std::move(record));
  return entry;
}

std::string_view KeyOf(const data::DataValue& entry) {
  const auto& fields = static_cast<const data::StructValue&>(entry).Fields();
  return static_cast<const data::StringValue&>(*fields.begin()->second).Value();  // "key" sorts first
}

// A listed task on its way to the answer.
struct Keyed {
  std::uint64_t prefix;
  data::DataValuePtr entry;
};

bool ById(const Keyed& a, const Keyed& b) {
  return a.prefix != b.prefix ? a.prefix < b.prefix : KeyOf(*a.entry) < KeyOf(*b.entry);
}

// A radix sort of the prefixes, a byte a pass, then the texts where they
// agree: its cost per task stays the same at any count, where a comparison
// sort's grows with it and mispredicts about every other comparison. Below
// a few thousand tasks the comparison sort is the cheaper.
void SortById(std::vector<Keyed>& v) {
  constexpr std::size_t kRadixFrom = 2048;
  const std::size_t n = v.size();
  if (n < kRadixFrom) {
    std::sort(v.begin(), v.end(), ById);
    return;
  }
  std::array<std::array<std::size_t, 256>, 8> count{};
  for (const Keyed& k : v) {
    for (int b = 0; b < 8; ++b) ++count[b][(k.prefix >> (8 * b)) & 0xff];
  }
  std::vector<Keyed> other(n);
  std::vector<Keyed>* from = &v;
  std::vector<Keyed>* to = &other;
  for (int b = 0; b < 8; ++b) {
    auto& at = count[b];
    if (at[((*from)[0].prefix >> (8 * b)) & 0xff] == n) continue;  // every prefix has this byte
    std::size_t start = 0;
    for (auto& c : at) start += std::exchange(c, start);
    for (Keyed& k : *from) (*to)[at[(k.prefix >> (8 * b)) & 0xff]++] = std::move(k);
    std::swap(from, to);
  }
  if (from != &v) v.swap(other);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && v[j].prefix == v[i].prefix) ++j;
    if (j - i > 1)
      std::sort(v.begin() + static_cast<std::ptrdiff_t>(i), v.begin() + static_cast<std::ptrdiff_t>(j), ById);
    i = j;
  }
}

const data::StringValue* StringIn(const data::DataValue* v) {
  if (v != nullptr && v->Type() == data::DataType::OPTIONAL)
    v = static_cast<const data::OptionalValue*>(v)->Value().get();
  return v != nullptr && v->Type() == data::DataType::STRING ? static_cast<const data::StringValue*>(v) : nullptr;
}

// What Keep is asked of a record, as views into it.
InMemoryManager::Listing FactsOf(const data::DataValue& record) {
  InMemoryManager::Listing out;
  const auto& r = static_cast<const data::StructValue&>(record);
  if (const auto* op = StringIn(r.FindField("operation"))) out.operation = op->Value();
  if (const auto* user = StringIn(r.FindField("user"))) out.user = user->Value();
  return out;
}

// A task's listed form: its map entry, from the open arena, sealed, as the
// answers share it.
struct Listed {
  data::DataValuePtr entry;
  InMemoryManager::Listing facts;
};
Listed ListedOf(std::string_view id, data::DataValuePtr record) {
  Listed out;
  out.facts = FactsOf(*record);
  out.entry = MapEntry(id, std::move(record));
  if (!data::Seal(out.entry.get())) std::abort();  // a record is a few levels deep
  return out;
}

}  // namespace

Option WithTaskPreservationTime(std::chrono::system_clock::duration d) {
  return [d](ManagerOptions& o, InMemoryManager&) { o.TaskPreservationTime = d; };
}
Option WithTaskExpirationTime(std::chrono::system_clock::duration d) {
  return [d](ManagerOptions& o, InMemoryManager&) { o.TaskExpirationTime = d; };
}
Option WithMaxEndedTasks(std::size_t n) {
  return [n](ManagerOptions& o, InMemoryManager&) { o.MaxEndedTasks = std::max<std::size_t>(n, 1); };
}
Option WithMaxEndedTasksPerUser(std::size_t n) {
  return [n](ManagerOptions& o, InMemoryManager&) { o.MaxEndedTasksPerUser = std::max<std::size_t>(n, 1); };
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

std::size_t InMemoryManager::EndedSize() const {
  std::shared_lock l(lock_);
  return endedCount_;
}

std::size_t InMemoryManager::EndedSizeOf(std::string_view user) const {
  std::shared_lock l(lock_);
  auto it = ended_.find(OwnerKey(user));
  return it == ended_.end() ? 0 : it->second.size();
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

InMemoryManager::Slot::Slot(Slot&& o) noexcept
    : prefix(o.prefix),
      entry(std::move(o.entry)),
      listed(std::move(o.listed)),
      facts(o.facts),
      hasResult(o.hasResult),
      hint(o.hint.load(std::memory_order_relaxed)) {}

InMemoryManager::Slot& InMemoryManager::Slot::operator=(Slot&& o) noexcept {
  prefix = o.prefix;
  entry = std::move(o.entry);
  listed = std::move(o.listed);
  facts = o.facts;
  hasResult = o.hasResult;
  hint.store(o.hint.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

zelc::Result<std::string> InMemoryManager::CreateTask(const zelc::Context& ctx, const CreateSpec& spec) {
  auto tic = core::GetTaskInvocationContext(ctx);
  if (!tic) return zelc::Fail(tic.error());
  std::string id = (spec.BaseId.empty() ? core::NewUUID() : spec.BaseId) + options_.TaskIdDelimiter + tic->ServiceId;
  auto e = std::make_shared<Entry>(id);
  e->info.Description = spec.Description;
  e->info.Service = tic->ServiceId;
  e->info.Operation = tic->OperationId;
  e->info.Status = pqy::task::kPending;
  e->info.Cancelable = spec.Cancelable;
  Slot slot;
  slot.prefix = PrefixOf(id);
  slot.entry = e;
  {
    // A new record is not checked (a list that cannot convert it fails
    // there), only kept converted when it converts. In an arena of its own,
    // as in Check.
    data::ValueArena arena(data::ValueArena::Compact{});
    auto dv = options_.TypeConverter.ToQuarn(e->info, Info::Type__());
    if (dv) {
      auto listed = ListedOf(id, std::move(*dv));
      slot.listed = std::move(listed.entry);
      slot.facts = listed.facts;
      slot.hint.store(slot.listed.get(), std::memory_order_relaxed);
    }
  }
  // A task created again under its identifier replaces the old one, which
  // dies after the lock is released.
  EntryPtr old;
  {
    std::unique_lock l(lock_);
    auto [it, fresh] = tasks_.try_emplace(id, e);
    if (!fresh) {
      old = std::exchange(it->second, e);
      LeaveEnded(*old);
      e->slot = std::exchange(old->slot, Entry::kNoSlot);
      std::swap(slots_[e->slot], slot);
    } else {
      e->slot = slots_.size();
      slots_.push_back(std::move(slot));
    }
  }
  return id;
}

void InMemoryManager::Check(Entry& e) {
  Listed listed;
  {
    // In an arena of its own: the value lives as long as the record, not as
    // long as the tree of whatever call made the change, and lies in one
    // piece.
    data::ValueArena arena(data::ValueArena::Compact{});
    auto dv = e.info.GetDataValue__();
    if (dv) {
      e.unreadable.reset();
      listed = ListedOf(e.id, std::move(*dv));
    } else {
      e.unreadable = l10n::GetErrorsString(dv.error());
    }
  }
  // The form it replaces dies after the lock is released.
  std::shared_lock l(lock_);
  if (e.slot == Entry::kNoSlot) return;
  Slot& s = slots_[e.slot];
  LatchGuard latch(s.latch);
  s.listed.swap(listed.entry);
  s.facts = listed.facts;
  s.hasResult = e.info.Result != nullptr;
  s.hint.store(s.listed.get(), std::memory_order_relaxed);
}

void InMemoryManager::RemoveSlot(Entry& e, Slot& gone) {
  const std::size_t i = std::exchange(e.slot, Entry::kNoSlot);
  if (i == Entry::kNoSlot) return;
  gone = std::move(slots_[i]);
  if (i + 1 != slots_.size()) {
    slots_[i] = std::move(slots_.back());
    slots_[i].entry->slot = i;
  }
  slots_.pop_back();
}

zelc::Result<zelc::Context> InMemoryManager::StartTaskWithContext(const zelc::Context& ctx, const std::string& taskId,
                                                                  const Progress& progress) {
  auto e = Find(taskId);
  if (!e) return zelc::Fail(e.error());
  Entry& entry = **e;
  std::unique_lock l(entry.lock);
  // Started again after its end: a running record carries no end's error or
  // time (it would be unreadable, and fail every list), and it is no ended
  // task any more.
  const bool reopened = Finished(entry.info.Status);
  entry.info.Status = pqy::task::kRunning;
  entry.info.StartTime = options_.Clock->Now();
  entry.info.Progress = progress;
  if (reopened) {
    entry.info.Error_ = nullptr;
    entry.info.EndTime.reset();
    {
      std::lock_guard dl(doneMu_);
      entry.done = false;
    }
    std::unique_lock ml(lock_);
    LeaveEnded(entry);
  }
  // A second start replaces the first one's timer rather than adding one.
  if (entry.expiry != 0) timers_->Cancel(entry.expiry);
  log::Infof("Expiry of task {} set {} after its start", taskId,
             zelc::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(options_.TaskExpirationTime)));
  entry.expiry = timers_->At(*entry.info.StartTime + options_.TaskExpirationTime, [this, taskId] { Expire(taskId); });
  Check(entry);
  // The work outlives the request that started it: it keeps the request's
  // values (operation ID, invocation context) but not its cancellation. It
  // ends with the service (CancelRunning).
  auto [work, stop] = zelc::WithCancel(zelc::WithoutCancel(ctx));
  entry.stopWork = stop;
  if (stopping_.load()) stop();
  return work;
}

void InMemoryManager::CancelRunning() {
  stopping_.store(true);
  std::vector<EntryPtr> all;
  {
    std::shared_lock l(lock_);
    all.reserve(tasks_.size());
    for (const auto& [id, e] : tasks_) all.push_back(e);
  }
  // A start that sees the flag ends its work's context itself; one that
  // did not has left its stop function in the entry for this loop. The
  // functions run with no lock held.
  std::vector<zelc::CancelFunc> stops;
  for (const auto& e : all) {
    std::shared_lock el(e->lock);
    if (e->stopWork) stops.push_back(e->stopWork);
  }
  for (const auto& stop : stops) stop();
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
    // Ended without a start (put back to pending, then expired): an ended
    // record needs a start time and a progress, or it could not be read.
    if (!entry.info.StartTime) entry.info.StartTime = now;
    if (!entry.info.Progress) entry.info.Progress.emplace();
    Check(entry);
    {
      std::lock_guard dl(doneMu_);
      entry.done = true;
    }
    if (entry.expiry != 0) {
      timers_->Cancel(entry.expiry);
      entry.expiry = 0;
    }
    entry.stopWork = nullptr;
    UnmarkForCancellation(taskId);
    IgniteTaskRemoval(taskId, *e);
  }
  doneCv_.notify_all();
  return zelc::Ok();
}

void InMemoryManager::IgniteTaskRemoval(const std::string& taskId, const EntryPtr& e) {
  log::Infof("Removal of task {} scheduled", taskId);
  std::weak_ptr<Entry> weak = e;
  // What goes dies after the lock is released.
  std::vector<Slot> gone;
  std::unique_lock l(lock_);
  // A task created meanwhile under the same identifier replaced this one,
  // which is gone already.
  auto it = tasks_.find(taskId);
  if (it == tasks_.end() || it->second != e) return;
  // Ended again (put back to pending or blocked in between): its time
  // starts anew, in the last place.
  LeaveEnded(*e);
  e->removal = timers_->After(options_.TaskPreservationTime, [this, taskId, weak] {
    log::Infof("Removing task {}", taskId);
    EntryPtr entry = weak.lock();
    std::vector<Slot> gone;
    std::unique_lock l(lock_);
    auto it = tasks_.find(taskId);
    // A task created later under the same identifier is not this one.
    if (it == tasks_.end() || it->second != entry || !entry) return;
    entry->removal = 0;
    Forget(*entry, gone);
  });
  // REQUIRES of EndTask: e's lock is held, so its user stands still.
  e->owner = OwnerKey(e->info.User.value_or(""));
  auto& mine = ended_[e->owner];
  e->endedAt = mine.insert(mine.end(), e);
  e->endedOrder = ++endings_;
  e->ended = true;
  ++endedCount_;
  KeepBounds(e->owner, gone);
}

void InMemoryManager::KeepBounds(const std::string& owner, std::vector<Slot>& gone) {
  // However fast tasks end, the store keeps a bounded number of them, and
  // a user that ends many pushes out its own first ended, never another
  // user's task while that user keeps no more than its share.
  const std::size_t share = options_.MaxEndedTasksPerUser;
  auto forgetFirstOf = [&](const std::string& user, const char* why, std::size_t bound) {
    EntryPtr first = ended_.at(user).front();
    log::Infof("Removing task {}: more than {} ended tasks {}are kept", first->id, bound, why);
    Forget(*first, gone);
  };
  // Tasks without a user (the service's own work, not a caller's) have no
  // share of their own; past the bound on all they count as one user.
  for (auto it = ended_.find(owner); !owner.empty() && it != ended_.end() && it->second.size() > share;
       it = ended_.find(owner)) {
    forgetFirstOf(owner, "of one user ", share);
  }
  while (endedCount_ > options_.MaxEndedTasks) {
    // The user keeping the most gives its first ended; among users keeping
    // as many, the one whose first ended longest ago. Users that fill
    // their shares make room for one more as they multiply, and the task
    // that just ended, the last ended of all, is never the one picked
    // while another user keeps as many as its own.
    const std::string* victim = nullptr;
    std::size_t most = 0;
    std::uint64_t oldest = 0;
    for (const auto& [user, list] : ended_) {
      const std::uint64_t first = list.front()->endedOrder;
      if (list.size() > most || (list.size() == most && first < oldest)) {
        victim = &user;
        most = list.size();
        oldest = first;
      }
    }
    if (victim == nullptr) break;
    forgetFirstOf(*victim, "", options_.MaxEndedTasks);
  }
}

void InMemoryManager::LeaveEnded(Entry& e) {
  if (!e.ended) return;
  auto it = ended_.find(e.owner);
  it->second.erase(e.endedAt);
  if (it->second.empty()) ended_.erase(it);
  --endedCount_;
  e.ended = false;
  if (e.removal != 0) timers_->Cancel(std::exchange(e.removal, 0));
}

void InMemoryManager::Forget(Entry& e, std::vector<Slot>& gone) {
  LeaveEnded(e);
  tasks_.erase(e.id);
  RemoveSlot(e, gone.emplace_back());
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

std::optional<std::vector<data::DataValuePtr>> InMemoryManager::ListValues(
    const std::optional<pqy::TasksFilterSpec>& filter, const std::optional<pqy::TasksGetSpec>& spec,
    core::ExecutionContext&) {
  return ListValuesWhere(filter, spec, nullptr);
}

std::optional<std::vector<data::DataValuePtr>> InMemoryManager::ListValuesWhere(
    const std::optional<pqy::TasksFilterSpec>& filter, const std::optional<pqy::TasksGetSpec>& spec, const Keep& keep) {
  // Every way List fails is List's own to report.
  if (filter) return std::nullopt;
  const bool exclude = spec && spec->ExcludeResult.value_or(false);
  std::vector<Keyed> out;
  std::vector<Listing> facts;                          // beside out, for keep
  std::vector<std::pair<std::size_t, EntryPtr>> lean;  // out's tasks with a result, when it is excluded
  // Room made before the lock, as far as the size then tells.
  const std::size_t expected = Size() + 16;
  out.reserve(expected);
  if (keep) facts.reserve(expected);
  {
    // Only copies of references under the lock: its writers (a create, a
    // removal) wait for no more than this loop.
    std::shared_lock l(lock_);
    const std::size_t n = slots_.size();
    constexpr std::size_t kAhead = 16;  // entries whose counts are asked for before they are taken
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(slots_[i + kAhead].hint.load(std::memory_order_relaxed), 1);
      const Slot& s = slots_[i];
      bool withResult;
      {
        LatchGuard latch(s.latch);
        out.push_back({s.prefix, s.listed});
        if (keep) facts.push_back(s.facts);
        withResult = s.hasResult;
      }
      if (!out.back().entry) return std::nullopt;
      if (exclude && withResult) lean.emplace_back(out.size() - 1, s.entry);
    }
  }
  for (auto& [at, e] : lean) {
    // The record without its result, converted as List's copy would be.
    std::shared_lock l(e->lock);
    if (e->unreadable) return std::nullopt;
    Info copy = e->info;
    l.unlock();
    copy.Result = nullptr;
    auto dv = options_.TypeConverter.ToQuarn(copy, Info::Type__());
    if (!dv) return std::nullopt;
    if (keep) facts[at] = FactsOf(**dv);
    out[at].entry = MapEntry(e->id, std::move(*dv));
  }
  if (keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (keep(facts[i])) out[kept++] = std::move(out[i]);
    }
    out.resize(kept);
  }
  SortById(out);
  log::Info("Listing tasks");
  std::vector<data::DataValuePtr> sorted;
  sorted.reserve(out.size());
  for (auto& k : out) sorted.push_back(std::move(k.entry));
  return sorted;
}

zelc::Status InMemoryManager::SetTaskInfo(const std::string& taskId, const Info& info) {
  auto e = Find(taskId);
  if (!e) return zelc::Fail(e.error());
  Entry& entry = **e;
  // The status is checked on the record it replaces, under the same hold:
  // a task that starts or ends meanwhile is seen as it is, so that no stale
  // status lands on it (a finished one on a running task would be neither
  // counted nor removed, and its result never come).
  std::unique_lock l(entry.lock);
  if (entry.unreadable) return zelc::Fail(CopyInfo(entry).error());
  if (!(info.Status == entry.info.Status)) {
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
  const bool reopened = Finished(entry.info.Status) && !Finished(info.Status);
  entry.info = info;
  Check(entry);
  if (reopened) {
    // Put back to pending or blocked, it is no ended task: neither dropped
    // for the bounds nor removed at its end's time; ending again counts it
    // anew. Like a started one it expires, from now, unless it starts or
    // ends again first: otherwise nothing would ever remove it. Its result
    // waits for that new end.
    {
      std::lock_guard dl(doneMu_);
      entry.done = false;
    }
    if (entry.expiry != 0) timers_->Cancel(entry.expiry);
    log::Infof("Expiry of task {} set {} after it was put back", taskId,
               zelc::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(options_.TaskExpirationTime)));
    entry.expiry = timers_->At(options_.Clock->Now() + options_.TaskExpirationTime, [this, taskId] { Expire(taskId); });
    std::unique_lock ml(lock_);
    LeaveEnded(entry);
  }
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
    log::Errorf("Error getting task: {}, error: {}", log::Truncated(taskId), log::TruncatedError(e.error().Text()));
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
  log::Infof("Canceling task: {}", log::Truncated(task));
  return MarkForCancellation(task);
}

zelc::Result<Info> InMemoryManager::Get(const std::string& task, const std::optional<pqy::TasksGetSpec>& spec,
                                        core::ExecutionContext&) {
  log::Debugf("Getting info for task: {}", log::Truncated(task));
  auto info = GetTaskInfo(task);
  if (!info) {
    log::Errorf("Error getting info for task: {}", log::Truncated(task));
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

// The in-memory task manager: the one store of API tasks in the process.
//
// A long operation creates a task, answers its caller with the task's
// identifier at once and works on a thread of its own, which starts the
// task, may replace its record, and finally sets its result or its error.
// Callers follow the task through the standard task API (the manager is a
// TasksProvider) or wait for its result. A started task that does not end
// within the expiration time is ended as failed; an ended task is kept for
// the preservation time and then forgotten. Past a bound on how many ended
// tasks one user (the record's user) keeps, that user's first ended goes
// at once; past the bound on all of them the first ended of whoever keeps
// the most goes (the tasks without a user count as one user; of users
// keeping as many, the one whose first ended is oldest): one caller's
// tasks never push out another's, and however many users fill their
// shares, a task that just ended stays while its user keeps no more than
// the others. Nothing is written to disk.
//
//   auto m = quarn::tasks::NewInMemoryManager({quarn::tasks::WithTaskPreservationTime(std::chrono::hours(24))});
//   auto id = m->CreateTask(ctx, {.BaseId = "", .Description = msg, .Cancelable = false});
//   auto work = m->StartTaskWithContext(ctx, *id, progress);
//   IgnoreError(m->SetResult(*work, *id, result));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnlib/pqy/task/info.h"
#include "quarnlib/pqy/tasks.h"
#include "quarnlib/tasks/timer.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/core/method.h"

namespace quarn::tasks {

using pqy::task::Info;
using pqy::task::Progress;
using pqy::task::StatusEnum;

struct CreateSpec {
  std::string BaseId;  // empty: a new UUID
  standard::LocalizableMessage Description;
  bool Cancelable = false;
};

// The manager's operations, for the builder and the served interfaces.
class Manager {
 public:
  virtual ~Manager() = default;
  // The identifier is BaseId (or a new UUID), ":" and the service of the
  // context's task invocation context; without one that lookup's error.
  virtual zelc::Result<std::string> CreateTask(const zelc::Context& ctx, const CreateSpec& spec) = 0;
  // A copy that shares nothing with the stored record.
  virtual zelc::Result<Info> GetTaskInfo(const std::string& taskId) = 0;
  virtual zelc::Result<std::map<std::string, Info>> GetTaskInfos(const std::optional<pqy::TasksFilterSpec>& filter,
                                                                 const std::optional<pqy::TasksGetSpec>& spec) = 0;
  // Waits until the task ends, or until ctx ends (then its error).
  virtual zelc::Result<core::MonoResultPtr> GetTaskResult(const zelc::Context& ctx, const std::string& taskId) = 0;
  virtual bool IsMarkedForCancellation(const std::string& taskId) = 0;
  virtual zelc::Status MarkForCancellation(const std::string& taskId) = 0;
  virtual zelc::Status SetError(const zelc::Context& ctx, const std::string& taskId, const zelc::Error& err) = 0;
  // REQUIRES: result is of the native type of the context's output binding.
  virtual zelc::Status SetResult(const zelc::Context& ctx, const std::string& taskId, bindings::NativeRef result) = 0;
  virtual zelc::Status SetTaskInfo(const std::string& taskId, const Info& info) = 0;
  // Marks the task running and gives the context its work runs under.
  virtual zelc::Result<zelc::Context> StartTaskWithContext(const zelc::Context& ctx, const std::string& taskId,
                                                           const Progress& progress) = 0;

  template <class T>
  zelc::Status SetResult(const zelc::Context& ctx, const std::string& taskId, const T& result) {
    return SetResult(ctx, taskId, bindings::RefOf(result));
  }
};

using ManagerPtr = std::shared_ptr<Manager>;

// Ended tasks kept at most. The appliance runs a few long operations an
// hour (upgrades, prechecks, reports, imports), so a thousand holds a busy
// day's whole history and far more than any caller polls for, while the
// store and a list of every task stay near a megabyte whatever the rate
// of requests (a listed task is about a kilobyte). Tasks still pending or
// running are never dropped for it.
inline constexpr std::size_t kMaxEndedTasks = 1000;
// Ended tasks of one user kept at most: a tenth of the whole, so that a
// caller ending tasks as fast as it can keeps at most this many of its own
// and pushes out nobody else's, while ten users' full shares still fit.
inline constexpr std::size_t kMaxEndedTasksPerUser = 100;

struct ManagerOptions {
  std::string TaskIdDelimiter = ":";
  std::chrono::system_clock::duration TaskExpirationTime = std::chrono::hours(24);
  std::chrono::system_clock::duration TaskPreservationTime = std::chrono::seconds(420);
  std::size_t MaxEndedTasks = kMaxEndedTasks;
  std::size_t MaxEndedTasksPerUser = kMaxEndedTasksPerUser;
  bindings::TypeConverter TypeConverter;
  std::shared_ptr<tasks::Clock> Clock = DefaultClock();
};

class InMemoryManager;
using Option = std::function<void(ManagerOptions&, InMemoryManager&)>;

Option WithTaskPreservationTime(std::chrono::system_clock::duration d);
Option WithTaskExpirationTime(std::chrono::system_clock::duration d);
// At least one.
Option WithMaxEndedTasks(std::size_t n);
// At least one.
Option WithMaxEndedTasksPerUser(std::size_t n);
// Start, end, expiry and removal times all come from this clock.
Option WithClock(std::shared_ptr<Clock> clock);

class InMemoryManager final : public Manager, public pqy::TasksProvider {
 public:
  // Use NewInMemoryManager.
  explicit InMemoryManager(ManagerOptions options);
  ~InMemoryManager() override;

  zelc::Result<std::string> CreateTask(const zelc::Context& ctx, const CreateSpec& spec) override;
  zelc::Result<Info> GetTaskInfo(const std::string& taskId) override;
  // A present filter spec is refused ("quarn.task.filterSpecParam_not_implemented_yet").
  zelc::Result<std::map<std::string, Info>> GetTaskInfos(const std::optional<pqy::TasksFilterSpec>& filter,
                                                         const std::optional<pqy::TasksGetSpec>& spec) override;
  zelc::Result<core::MonoResultPtr> GetTaskResult(const zelc::Context& ctx, const std::string& taskId) override;
  bool IsMarkedForCancellation(const std::string& taskId) override;
  zelc::Status MarkForCancellation(const std::string& taskId) override;
  zelc::Status SetError(const zelc::Context& ctx, const std::string& taskId, const zelc::Error& err) override;
  // A result that does not convert ends the task FAILED with the
  // conversion error, and that error is returned.
  zelc::Status SetResult(const zelc::Context& ctx, const std::string& taskId, bindings::NativeRef result) override;
  using Manager::SetResult;
  // The status is checked against the record it replaces, in the same step
  // as the write. A finished task put back to pending or blocked counts as
  // ended no longer, until it ends again.
  zelc::Status SetTaskInfo(const std::string& taskId, const Info& info) override;
  zelc::Result<zelc::Context> StartTaskWithContext(const zelc::Context& ctx, const std::string& taskId,
                                                   const Progress& progress) override;

  // The task API.
  zelc::Status Cancel(const std::string& task, core::ExecutionContext& ec) override;
  zelc::Result<Info> Get(const std::string& task, const std::optional<pqy::TasksGetSpec>& spec,
                         core::ExecutionContext& ec) override;
  zelc::Result<std::map<std::string, Info>> List(const std::optional<pqy::TasksFilterSpec>& filter,
                                                 const std::optional<pqy::TasksGetSpec>& spec,
                                                 core::ExecutionContext& ec) override;
  // The records as they were last converted, shared with the answer: the
  // tasks held at one moment, each as it was at some moment of the call.
  std::optional<std::vector<data::DataValuePtr>> ListValues(const std::optional<pqy::TasksFilterSpec>& filter,
                                                            const std::optional<pqy::TasksGetSpec>& spec,
                                                            core::ExecutionContext& ec) override;
  // What a listed task is asked by Keep: its record's operation and user.
  // The views live as long as the answer.
  struct Listing {
    std::string_view operation;
    std::optional<std::string_view> user;
  };
  using Keep = std::function<bool(const Listing&)>;
  // As ListValues, only the tasks keep holds true of (every task when
  // empty); keep is called with no lock of the manager held.
  std::optional<std::vector<data::DataValuePtr>> ListValuesWhere(const std::optional<pqy::TasksFilterSpec>& filter,
                                                                 const std::optional<pqy::TasksGetSpec>& spec,
                                                                 const Keep& keep);

  // The service's stop: the context of every running task's work ends, and
  // so does that of every task started from now on.
  void CancelRunning();

  const ManagerOptions& Options() const { return options_; }
  // Tasks held, ended ones not yet removed included.
  std::size_t Size() const;
  // Ended tasks held.
  std::size_t EndedSize() const;
  // Ended tasks held whose record's user was user when they ended (empty:
  // those without one), letters of ASCII in either case alike.
  std::size_t EndedSizeOf(std::string_view user) const;
  // Returns once every expiry and removal due at the clock's time is done.
  void SyncTimers() { timers_->Sync(); }

 private:
  friend std::shared_ptr<InMemoryManager> NewInMemoryManager(const std::vector<Option>& options);
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;
  // A task as the list reads it. Kept apart from the entries, in one array,
  // so that a list copies what it needs under the manager's lock in one
  // pass over adjacent memory instead of visiting every entry. The array
  // changes (a task added or removed) under the lock held for writing; a
  // task's change replaces its listed form under the lock held for reading
  // and the slot's latch, so that it waits for no list but the copy of
  // that one slot.
  struct Slot {
    Slot() = default;
    // Only under the lock held for writing, when no latch is held.
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;

    std::uint64_t prefix = 0;  // the identifier's first bytes, for sorting
    EntryPtr entry;
    mutable std::atomic_flag latch;  // over the members below
    // A "map-entry" structure, key the identifier and value the record,
    // sealed; null while the record does not convert.
    data::DataValuePtr listed;
    Listing facts;  // views into listed
    bool hasResult = false;
    // listed, for a list to ask for ahead of taking it (a stale address is
    // harmless there).
    std::atomic<const void*> hint{nullptr};
  };

  zelc::Result<EntryPtr> Find(const std::string& taskId) const;
  zelc::Result<Info> CopyInfo(const Entry& e) const;  // REQUIRES: e's lock held
  // Converts e's record again and lists the new form. REQUIRES: e's lock
  // held for writing.
  void Check(Entry& e);
  // REQUIRES: lock_ held for writing.
  void RemoveSlot(Entry& e, Slot& gone);
  zelc::Status EndTask(const std::string& taskId, data::DataValuePtr result, data::ErrorValuePtr error,
                       const StatusEnum& status);
  void Expire(const std::string& taskId);
  void IgniteTaskRemoval(const std::string& taskId, const EntryPtr& e);
  // Forgets a task: out of the store and of ended_, its removal timer
  // cancelled; its slot moves to gone. REQUIRES: lock_ held for writing; e
  // is the store's entry for its identifier.
  void Forget(Entry& e, std::vector<Slot>& gone);
  // Takes e out of ended_ and cancels its removal timer, when it is there.
  // REQUIRES: lock_ held for writing.
  void LeaveEnded(Entry& e);
  // Forgets ended tasks while a bound is passed, after owner's task ended.
  // REQUIRES: lock_ held for writing.
  void KeepBounds(const std::string& owner, std::vector<Slot>& gone);
  void UnmarkForCancellation(const std::string& taskId);

  ManagerOptions options_;
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, EntryPtr> tasks_;
  std::vector<Slot> slots_;  // one per task of tasks_, in no order
  // The ended tasks of tasks_ by the user they ended under, each user's
  // first ended first; a user with none has no list.
  std::unordered_map<std::string, std::list<EntryPtr>> ended_;
  std::size_t endedCount_ = 0;
  std::uint64_t endings_ = 0;  // tasks ended so far, for their order
  std::unordered_map<std::string, EntryPtr> tasksToCancel_;
  std::atomic<bool> stopping_{false};  // set by CancelRunning
  // One signal for every result waiter: ends are rare next to the waits'
  // own checks, and a latch per task would cost each task a mutex.
  std::mutex doneMu_;
  std::condition_variable_any doneCv_;
  // Last: its worker stops before anything it calls into goes away.
  std::unique_ptr<TimerService> timers_;
};

using InMemoryManagerPtr = std::shared_ptr<InMemoryManager>;

// Defaults, then the options in order.
InMemoryManagerPtr NewInMemoryManager(const std::vector<Option>& options = {});

// The message identifiers of the manager's errors.
inline constexpr const char* kMsgNotFound = "quarn.task.not_found";
inline constexpr const char* kMsgExpired = "quarn.task.expired_task";
inline constexpr const char* kMsgFilterSpec = "quarn.task.filterSpecParam_not_implemented_yet";
inline constexpr const char* kMsgConvertDataValue = "quarn.task.convert.data_value";
inline constexpr const char* kMsgConvertBindingType = "quarn.task.convert.binding_type";
inline constexpr const char* kMsgInvalidRunning = "quarn.task.invalid_status_running";
inline constexpr const char* kMsgInvalidSucceeded = "quarn.task.invalid_status_succeeded";
inline constexpr const char* kMsgInvalidFailed = "quarn.task.invalid_status_failed";
inline constexpr const char* kMsgNonCancelable = "quarn.task.task_non_cancelable";
inline constexpr const char* kMsgConvertResult = "quarn.task.convert.data_value_2";
inline constexpr const char* kMsgAlreadyFinished = "quarn.task.task_already_finished";

}  // namespace quarn::tasks

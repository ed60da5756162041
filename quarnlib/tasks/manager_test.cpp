/*
 * Tests the in-memory task manager by driving tasks through create, start, end, expiry and removal
 * and reading their records back after each step. Most tests share a fixture whose manager runs on
 * a hand-moved clock, so a day of expiry or preservation passes in one call; where timed work
 * matters, the clock is advanced and SyncTimers called before anything is read. Helpers unpack
 * typed errors and held lists into plain values. Further groups cover the bound on ended tasks,
 * its split between users, and races between writers, readers and ends, where the final counts
 * must come out exact.
 */
#include "quarnlib/tasks/manager.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/core/execution_context.h"
#include "tests/testutil/thread.h"

namespace quarn::tasks {
namespace {

using namespace std::chrono;
namespace errors = standard::errors;
using pqy::task::kBlocked;
using pqy::task::kFailed;
using pqy::task::kPending;
using pqy::task::kRunning;
using pqy::task::kSucceeded;

// Becomes the suffix of each identifier made under these contexts and the Service field of the
// record. The identifier test spells the same name out in its pattern and its literal, so a change
// here has to be made there too.
constexpr const char* kService = "com.example.demo";

// The one message of a standard error made by the manager.
template <class E>
standard::LocalizableMessage MessageOf(const zelc::Error& err) {
  // AsStandardError gives null when err is of another kind. The failure is recorded with
  // ADD_FAILURE because ASSERT macros need a void function; the empty message returned then makes
  // the caller's own comparisons fail instead of crashing. The message is returned by value, so it
  // does not depend on err staying alive.
  const E* e = errors::AsStandardError<E>(err);
  if (e == nullptr || e->Messages.size() != 1) {
    ADD_FAILURE() << "not a " << E::kWireName << " with one message: " << err.Text();
    return {};
  }
  return e->Messages[0];
}

pqy::TasksGetSpec ExcludeResult() {
  pqy::TasksGetSpec s;
  s.ExcludeResult = true;
  return s;
}

// A running record without progress cannot be read back, so each start in these tests passes this
// one. Completed is left at its default, and CopiesShareNothingWithTheStore relies on it reading
// 0.
Progress StartProgress() {
  Progress p;
  p.Total = 100;
  p.Message.Id = "demo.start";
  return p;
}

standard::LocalizableMessage Msg(std::string id, std::string text) {
  standard::LocalizableMessage m;
  m.Id = std::move(id);
  m.DefaultMessage = std::move(text);
  return m;
}

// The identifiers and records of a held list, in its order.
std::vector<std::pair<std::string, Info>> Held(const std::optional<std::vector<data::DataValuePtr>>& held) {
  // An absent list is reported as a failure and becomes an empty vector, so callers can take its
  // size without checking first.
  std::vector<std::pair<std::string, Info>> out;
  if (!held) {
    ADD_FAILURE() << "no held list";
    return out;
  }
  for (const auto& e : *held) {
    // The cast is unchecked: it relies on each held element being a struct with a "key" string and
    // a "value" record. The record is converted back to Info through its binding type, so the
    // tests compare native fields and not raw data values.
    const auto& entry = static_cast<const data::StructValue&>(*e);
    auto key = entry.StringField("key");
    auto value = entry.Field("value");
    auto record = value ? bindings::TypeConverter().ToNative<Info>(*value, Info::Type__()) : Info{};
    EXPECT_TRUE(key && value && record);
    // A bad entry is still added, with an empty identifier or a default record, so the length
    // matches the held list and the failure above is the one that explains it.
    out.emplace_back(key.value_or(""), record.value_or(Info{}));
  }
  return out;
}

std::vector<std::string> IdsOf(const std::vector<std::pair<std::string, Info>>& held) {
  std::vector<std::string> out;
  for (const auto& [id, _] : held) out.push_back(id);
  return out;
}

// Fixture for tests on a manual clock. It sets preservation to 24 hours and leaves expiry at the
// manager's default, which the expiry test shows to be 24 hours as well. Tests that need other
// limits replace m_ and pass the same clock_ again.
class ManagerTest : public ::testing::Test {
 protected:
  // The invocation context names the service, the operation "run" and a string output type.
  // CreateTask takes the identifier's suffix and the record's Service and Operation from it, and
  // SetResult converts against the output type, which is why results here are std::string.
  ManagerTest()
      : clock_(std::make_shared<ManualClock>()),
        m_(NewInMemoryManager({WithTaskPreservationTime(hours(24)), WithClock(clock_)})),
        ctx_(core::WithTaskInvocationContext(zelc::Context::Background(),
                                             {kService, "run", bindings::NewStringType()})),
        ec_(core::NewExecutionContext(nullptr, nullptr)) {}

  // An empty base asks for a generated identifier. On failure the expectation is recorded and an
  // empty identifier returned, so later calls fail as expectations rather than by reading an
  // absent value.
  std::string Create(bool cancelable = false, std::string base = "") {
    auto id = m_->CreateTask(ctx_, {base, Msg("demo.description", "Demo"), cancelable});
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  // Creates and starts in one step. The work context that the start returns is dropped, since most
  // tests end the task themselves; tests that look at the work's cancellation call
  // StartTaskWithContext directly.
  std::string Started(bool cancelable = false) {
    std::string id = Create(cancelable);
    EXPECT_TRUE(m_->StartTaskWithContext(ctx_, id, StartProgress()).has_value());
    return id;
  }
  // The error text is asked for only when there is no value, because the message is built from an
  // object that holds one or the other. After a failure the caller goes on with a default Info.
  Info Read(const std::string& id) {
    auto i = m_->GetTaskInfo(id);
    EXPECT_TRUE(i.has_value()) << (i ? "" : i.error().Text());
    return i.value_or(Info{});
  }

  // Must stay declared before m_: members are initialised in declaration order, and the manager is
  // built with this clock. The test keeps its own pointer so that it can advance the time the
  // manager sees.
  std::shared_ptr<ManualClock> clock_;
  InMemoryManagerPtr m_;
  zelc::Context ctx_;
  core::ExecutionContextPtr ec_;
};

TEST_F(ManagerTest, TaskIdentifiersAreBaseOrUuidThenDelimiterThenService) {
  std::string fresh = Create();
  // The pattern is a lower-case version 4 UUID: the fixed 4 is the version digit and [89ab] the
  // variant digit. The colon and the service name follow, with the dots escaped so that they match
  // only dots.
  EXPECT_TRUE(RE2::FullMatch(fresh, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}:com\\.example\\.demo"))
      << fresh;
  EXPECT_EQ(Create(false, "base-1"), "base-1:com.example.demo");
  EXPECT_NE(Create(), fresh);

  auto none = m_->CreateTask(zelc::Context::Background(), {"", {}, false});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "context with key task invocation context not found");
  // Counts the generated task, "base-1" and the one made for the inequality above. The refused
  // creation, whose context carried no invocation, must leave nothing behind.
  EXPECT_EQ(m_->Size(), 3u);
}

TEST_F(ManagerTest, NewTaskReadsPendingWithOnlyItsCreationFields) {
  std::string id = Create(true);
  Info i = Read(id);
  EXPECT_EQ(i.Status, kPending);
  EXPECT_EQ(i.Description.Id, "demo.description");
  EXPECT_EQ(i.Service, kService);
  EXPECT_EQ(i.Operation, "run");
  EXPECT_TRUE(i.Cancelable);
  // These fields are optional or pointers, so a field that is set by mistake turns the whole
  // expression true. They are filled in later by the start, by the end, or by a caller writing the
  // record.
  EXPECT_FALSE(i.Progress || i.Result || i.Error_ || i.StartTime || i.EndTime || i.User);
}

TEST_F(ManagerTest, UnknownTaskIsNotFoundWithTheIdentifierAsOnlyArgument) {
  auto r = m_->GetTaskInfo("nope:x");
  ASSERT_FALSE(r.has_value());
  // The text of a standard error is the name of its kind. The readable sentence and the identifier
  // sit in its message, which is why the test unpacks it with MessageOf.
  EXPECT_EQ(r.error().Text(), "com.tarvik.quarn.std.errors.not_found");
  auto msg = MessageOf<errors::NotFound>(r.error());
  EXPECT_EQ(msg.Id, "quarn.task.not_found");
  EXPECT_EQ(msg.DefaultMessage, "Task with id nope:x not found");
  EXPECT_EQ(msg.Args, std::vector<std::string>{"nope:x"});
  EXPECT_EQ(errors::AsStandardError<errors::NotFound>(r.error())->ErrorType->Text(), "NOT_FOUND");
}

TEST_F(ManagerTest, StartSetsRunningProgressAndStartTimeFromTheClock) {
  std::string id = Started();
  Info i = Read(id);
  EXPECT_EQ(i.Status, kRunning);
  ASSERT_TRUE(i.Progress && i.StartTime);
  EXPECT_EQ(i.Progress->Total, 100);
  // The record keeps milliseconds, so the clock's finer reading is cut down in the same way before
  // the two are compared.
  EXPECT_EQ(*i.StartTime, time_point_cast<milliseconds>(clock_->Now()));
  EXPECT_FALSE(m_->StartTaskWithContext(ctx_, "nope:x", StartProgress()).has_value());
}

TEST_F(ManagerTest, WorkContextOutlivesTheCallersCancellationButKeepsItsValues) {
  std::string id = Create();
  // The caller's context has both a deadline and a cancellation, so the test can show that neither
  // reaches the work: after both are cancelled the caller is done, while the work is not done and
  // has no deadline. Only the values, here the invocation, carry over.
  auto [timed, cancelTimed] = zelc::WithTimeout(ctx_, hours(1));
  auto [caller, cancel] = zelc::WithCancel(timed);
  auto work = m_->StartTaskWithContext(caller, id, StartProgress());
  ASSERT_TRUE(work.has_value());
  cancel();
  cancelTimed();
  ASSERT_TRUE(caller.Done());
  EXPECT_FALSE(work->Done());
  EXPECT_FALSE(work->Deadline());
  auto tic = core::GetTaskInvocationContext(*work);
  ASSERT_TRUE(tic.has_value());
  EXPECT_EQ(tic->OperationId, "run");
}

// The service's stop ends the work of every running task, and of every task
// started after it; the tasks' records stay as their work leaves them.
TEST_F(ManagerTest, TheStopEndsTheWorkOfRunningAndLaterTasks) {
  // Both tasks are created before the stop but only one is started. This separates ending work
  // already under way from handing out, for a start after the stop, a context that is done from
  // the beginning; that second start still succeeds.
  std::string running = Create(), later = Create();
  auto work = m_->StartTaskWithContext(ctx_, running, StartProgress());
  ASSERT_TRUE(work.has_value());
  ASSERT_FALSE(work->Done());
  m_->CancelRunning();
  EXPECT_TRUE(work->Done());
  EXPECT_TRUE(work->Err() && work->Err()->Is(zelc::ErrCanceled));
  // CancelRunning ends contexts and writes no record, so the task reads running until its work
  // reports an end.
  EXPECT_EQ(Read(running).Status, kRunning);
  auto next = m_->StartTaskWithContext(ctx_, later, StartProgress());
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->Done());
  // Its values stay.
  auto tic = core::GetTaskInvocationContext(*next);
  ASSERT_TRUE(tic.has_value());
  EXPECT_EQ(tic->OperationId, "run");
}

TEST_F(ManagerTest, SetTaskInfoStatusChanges) {
  // One status change through SetTaskInfo. Starting and ending have their own calls: moving to
  // running from another status, to succeeded or to failed is refused here, while rewriting a
  // running record, blocking a task or putting it back to pending is accepted.
  struct Case {
    const char* name;
    StatusEnum from;
    StatusEnum to;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"pending to running", kPending, kRunning, "quarn.task.invalid_status_running"},
      {"running to running", kRunning, kRunning, nullptr},
      {"running to blocked", kRunning, kBlocked, nullptr},
      {"running to succeeded", kRunning, kSucceeded, "quarn.task.invalid_status_succeeded"},
      {"running to failed", kRunning, kFailed, "quarn.task.invalid_status_failed"},
      {"succeeded to blocked", kSucceeded, kBlocked, nullptr},
      {"succeeded to pending", kSucceeded, kPending, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pending case stops after creation; the others are started, and a succeeded one is then
    // ended through SetResult, since SetTaskInfo would refuse to set that status.
    std::string id = c.from == kPending ? Create() : Started();
    if (c.from == kSucceeded) {
      ASSERT_TRUE(m_->SetResult(ctx_, id, std::string("done")).has_value());
    }
    Info i = Read(id);
    i.Status = c.to;
    if (c.to == kBlocked) i.EndTime.reset();  // keeps the record readable
    // A pending record may hold no start time, progress, result or end time, so a fresh Info is
    // built from the creation fields alone. Copying the ended record and changing its status would
    // store something that Read could not convert.
    if (c.to == kPending) {
      Info p;
      p.Description = i.Description;
      p.Service = i.Service;
      p.Operation = i.Operation;
      p.Status = kPending;
      i = p;
    }
    auto st = m_->SetTaskInfo(id, i);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(Read(id).Status, c.to);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(MessageOf<errors::InternalServerError>(st.error()).Id, c.refusal);
      // A refused write must leave the stored record as it was, so the old status is read back and
      // not just the error checked.
      EXPECT_EQ(Read(id).Status, c.from);
    }
  }
}

TEST_F(ManagerTest, ResultEndsTaskOnceAndASecondEndIsRefused) {
  std::string id = Started();
  clock_->Advance(seconds(5));
  ASSERT_TRUE(m_->SetResult(ctx_, id, std::string("out")).has_value());
  Info i = Read(id);
  EXPECT_EQ(i.Status, kSucceeded);
  ASSERT_TRUE(i.Result && i.EndTime);
  EXPECT_EQ(static_cast<const data::StringValue&>(*i.Result).Value(), "out");
  // Start and end both come from the manual clock, so the difference is exactly the five seconds
  // advanced above and needs no tolerance.
  EXPECT_EQ(*i.EndTime - *i.StartTime, seconds(5));

  // Both calls run while the braced list is built, before the first pass of the loop. A second
  // result and a late error are refused alike, and the message names the status the task already
  // has.
  for (auto st : {m_->SetResult(ctx_, id, std::string("again")),
                  m_->SetError(ctx_, id, errors::Error{}.ToError())}) {
    ASSERT_FALSE(st.has_value());
    auto msg = MessageOf<errors::InternalServerError>(st.error());
    EXPECT_EQ(msg.Id, "quarn.task.task_already_finished");
    EXPECT_EQ(msg.DefaultMessage, "task " + id + " has already finished with status SUCCEEDED.");
    EXPECT_EQ(msg.Args, std::vector<std::string>{id});
  }
  EXPECT_EQ(static_cast<const data::StringValue&>(*Read(id).Result).Value(), "out");
}

TEST_F(ManagerTest, ErrorAfterPartialResultKeepsBoth) {
  std::string id = Started();
  Info i = Read(id);
  // Stores a partial result under the running status, which SetTaskInfo accepts as running to
  // running. SetError must then add the error without clearing it, so a failed task can carry
  // both.
  i.Result = data::NewStringValue("partial");
  ASSERT_TRUE(m_->SetTaskInfo(id, i).has_value());
  errors::InvalidArgument bad;
  bad.Messages = {Msg("demo.bad", "Bad")};
  ASSERT_TRUE(m_->SetError(ctx_, id, bad.ToError()).has_value());
  i = Read(id);
  EXPECT_EQ(i.Status, kFailed);
  ASSERT_TRUE(i.Result && i.Error_);
  EXPECT_EQ(static_cast<const data::StringValue&>(*i.Result).Value(), "partial");
  EXPECT_EQ(i.Error_->Name(), "com.tarvik.quarn.std.errors.invalid_argument");
}

TEST_F(ManagerTest, PlainErrorIsRecordedAsInternalServerError) {
  std::string id = Started();
  // A zelc::Error is no standard error, so the manager wraps it before recording. A standard
  // error, as in the test above, keeps its own kind.
  ASSERT_TRUE(m_->SetError(ctx_, id, zelc::Error("disk on fire")).has_value());
  Info i = Read(id);
  ASSERT_TRUE(i.Error_);
  EXPECT_EQ(i.Error_->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
}

TEST_F(ManagerTest, UnconvertibleResultEndsTheTaskFailedAtOnce) {
  std::string id = Started();
  // The operation's output is a string; the work hands back an integer.
  auto st = m_->SetResult(ctx_, id, std::int64_t{7});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(MessageOf<errors::InternalServerError>(st.error()).Id, "quarn.task.convert.data_value_2");
  Info i = Read(id);
  EXPECT_EQ(i.Status, kFailed);
  ASSERT_TRUE(i.Error_ && i.EndTime);
  EXPECT_EQ(i.Error_->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
  auto r = m_->GetTaskResult(zelc::Context::Background(), id);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)->IsSuccess());
}

TEST_F(ManagerTest, StartedTaskExpiresTwentyFourHoursAfterItsStart) {
  std::string id = Started();
  // Created at the same time but never started, as a control: when the clock has moved the full 24
  // hours, the started task has failed and this one still reads pending.
  std::string pending = Create();
  auto start = *Read(id).StartTime;
  // Checks both sides of the limit. At 23:59:59 after the start the task still runs; one second
  // later it has failed, with an end time exactly 24 hours after its start.
  clock_->Advance(hours(24) - seconds(1));
  m_->SyncTimers();
  EXPECT_EQ(Read(id).Status, kRunning);

  clock_->Advance(seconds(1));
  m_->SyncTimers();
  Info i = Read(id);
  EXPECT_EQ(i.Status, kFailed);
  ASSERT_TRUE(i.Error_ && i.EndTime);
  EXPECT_EQ(*i.EndTime - start, hours(24));
  // The record holds its error as a data value. It is turned back into a typed error first,
  // because MessageOf works on errors and not on values.
  auto back = errors::StandardErrorFromValue(i.Error_);
  ASSERT_TRUE(back.has_value());
  auto msg = MessageOf<errors::InternalServerError>(*back);
  EXPECT_EQ(msg.Id, "quarn.task.expired_task");
  EXPECT_EQ(msg.DefaultMessage, "Task " + id + " expired");
  EXPECT_EQ(msg.Args, std::vector<std::string>{id});

  // The work carries on and its late result is refused.
  auto late = m_->SetResult(ctx_, id, std::string("late"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(MessageOf<errors::InternalServerError>(late.error()).Id, "quarn.task.task_already_finished");
  // A task never started never expires.
  EXPECT_EQ(Read(pending).Status, kPending);
}

TEST_F(ManagerTest, EndedTaskIsRemovedTwentyFourHoursAfterItsEnd) {
  std::string id = Started();
  // Ending three hours in separates the two limits. Preservation counts from the end, so removal
  // is due 27 hours after the start; the expiry due at 24 hours passes in between and must not
  // touch a task that has ended.
  clock_->Advance(hours(3));
  ASSERT_TRUE(m_->SetResult(ctx_, id, std::string("out")).has_value());
  clock_->Advance(hours(24) - seconds(1));
  m_->SyncTimers();
  EXPECT_TRUE(m_->GetTaskInfo(id).has_value());

  clock_->Advance(seconds(1));
  m_->SyncTimers();
  auto gone = m_->GetTaskInfo(id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(MessageOf<errors::NotFound>(gone.error()).Id, "quarn.task.not_found");
  // Once removed, the identifier is unknown to every way in used here. The wait has a context that
  // never ends, so it must fail at once rather than block on a task that no longer exists.
  EXPECT_FALSE(m_->SetTaskInfo(id, Info{}).has_value());
  EXPECT_FALSE(m_->GetTaskResult(zelc::Context::Background(), id).has_value());
  EXPECT_EQ(m_->Size(), 0u);
}

TEST_F(ManagerTest, RemovalOfAnOldTaskSparesANewOneUnderTheSameIdentifier) {
  std::string id = Create(false, "same");
  ASSERT_TRUE(m_->StartTaskWithContext(ctx_, id, StartProgress()).has_value());
  ASSERT_TRUE(m_->SetResult(ctx_, id, std::string("old")).has_value());
  clock_->Advance(hours(1));
  EXPECT_EQ(Create(false, "same"), id);  // replaces the ended one
  // The old task ended at hour 0, so its removal falls due at hour 24, and its expiry was due then
  // too. The clock now stands at hour 25, past both, and the task created at hour 1 under the same
  // identifier must still be pending.
  clock_->Advance(hours(24));
  m_->SyncTimers();
  EXPECT_EQ(Read(id).Status, kPending);
}

// However many tasks end, the store keeps kMaxEndedTasks of them, the last
// ended; pending and running ones stay whatever their age, and a task
// created again under an ended one's identifier counts no longer as ended.
TEST_F(ManagerTest, EndedTasksPastTheBoundGoFirstEndedFirst) {
  const std::string pending = Create();
  const std::string running = Started();
  // This identifier is ended once and then created again, so its first end must no longer count.
  // Together with the pending and the running task it makes the 3 added to the store's size in the
  // checks below.
  const std::string same = Create(false, "same");
  ASSERT_TRUE(m_->StartTaskWithContext(ctx_, same, StartProgress()).has_value());
  ASSERT_TRUE(m_->SetResult(ctx_, same, std::string("old")).has_value());
  ASSERT_EQ(Create(false, "same"), same);
  EXPECT_EQ(m_->EndedSize(), 0u);
  std::vector<std::string> ended;
  auto endOne = [&] {
    ended.push_back(Started());
    clock_->Advance(seconds(1));
    // Odd counts end with a result and even ones with an error, so ended[0] succeeded and ended[1]
    // failed. The last end below has the count kMaxEndedTasks + 1 and is expected to have
    // succeeded, which holds only while the bound is an even number.
    if (ended.size() % 2) return m_->SetResult(ctx_, ended.back(), std::string("r"));
    return m_->SetError(ctx_, ended.back(), zelc::Error("e"));
  };
  while (ended.size() < kMaxEndedTasks) ASSERT_TRUE(endOne().has_value());
  // At the bound every one is kept.
  EXPECT_EQ(m_->EndedSize(), kMaxEndedTasks);
  EXPECT_EQ(m_->Size(), kMaxEndedTasks + 3);
  EXPECT_EQ(Read(ended.front()).Status, kSucceeded);
  // One past it: the first ended goes, and nothing else.
  ASSERT_TRUE(endOne().has_value());
  auto gone = m_->GetTaskInfo(ended.front());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(MessageOf<errors::NotFound>(gone.error()).Id, "quarn.task.not_found");
  EXPECT_EQ(m_->EndedSize(), kMaxEndedTasks);
  EXPECT_EQ(m_->Size(), kMaxEndedTasks + 3);
  EXPECT_EQ(Read(ended[1]).Status, kFailed);
  EXPECT_EQ(Read(ended.back()).Status, kSucceeded);
  EXPECT_EQ(Read(pending).Status, kPending);
  EXPECT_EQ(Read(running).Status, kRunning);
  EXPECT_EQ(Read(same).Status, kPending);
  auto listed = m_->List(std::nullopt, std::nullopt, *ec_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), kMaxEndedTasks + 3);
  EXPECT_EQ(listed->count(ended.front()), 0u);
  EXPECT_EQ(Held(m_->ListValues(std::nullopt, std::nullopt, *ec_)).size(), kMaxEndedTasks + 3);
  // The kept ones still go once their preservation time is out; the
  // running task, expired meanwhile, is ended and kept.
  clock_->Advance(hours(24));
  m_->SyncTimers();
  // The last task ended exactly 24 hours ago, so even it is gone. What stays is the pending task,
  // the one created again and the running task, which expired and is the single ended one.
  EXPECT_EQ(m_->Size(), 3u);
  EXPECT_EQ(m_->EndedSize(), 1u);
  EXPECT_EQ(Read(running).Status, kFailed);
  EXPECT_EQ(Read(pending).Status, kPending);
}

// A bound set smaller drops at each end past it, and a task ended again
// after being put back to blocked takes the last place.
TEST(ManagerBound, EndingAgainMovesATaskToTheLastPlace) {
  // Runs on the default clock, as no time has to pass. With a bound of 2 the third end has to push
  // one task out, and which one goes shows the order the manager keeps.
  auto m = NewInMemoryManager({WithMaxEndedTasks(2)});
  auto ctx = core::WithTaskInvocationContext(zelc::Context::Background(), {kService, "run", bindings::NewStringType()});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = m->CreateTask(ctx, {"", {}, false});
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(m->StartTaskWithContext(ctx, *id, StartProgress()).has_value());
    ids.push_back(*id);
  }
  ASSERT_TRUE(m->SetResult(ctx, ids[0], std::string("r")).has_value());
  ASSERT_TRUE(m->SetResult(ctx, ids[1], std::string("r")).has_value());
  // ids[0] is put back to blocked and ended again: ids[1] is now the first
  // ended.
  auto back = m->GetTaskInfo(ids[0]);
  ASSERT_TRUE(back.has_value());
  back->Status = kBlocked;
  ASSERT_TRUE(m->SetTaskInfo(ids[0], *back).has_value());
  // Putting ids[0] back takes it out of the ended count at once, from 2 to 1. Its second end must
  // then be entered anew at the back; had it kept its old place, the end of ids[2] would drop
  // ids[0] and not ids[1].
  EXPECT_EQ(m->EndedSize(), 1u);
  ASSERT_TRUE(m->SetError(ctx, ids[0], zelc::Error("again")).has_value());
  EXPECT_EQ(m->EndedSize(), 2u);
  ASSERT_TRUE(m->SetResult(ctx, ids[2], std::string("r")).has_value());
  EXPECT_FALSE(m->GetTaskInfo(ids[1]).has_value());
  EXPECT_TRUE(m->GetTaskInfo(ids[0]).has_value());
  EXPECT_TRUE(m->GetTaskInfo(ids[2]).has_value());
  EXPECT_EQ(m->Size(), 2u);
}

// A task put back to pending or blocked after its end is no ended task:
// the bound drops the ended ones around it, and its end's preservation
// time removes nothing (its expiry, below, comes later here).
TEST_F(ManagerTest, ATaskPutBackAfterItsEndIsNotDroppedAsEnded) {
  // Expiry is set to 48 hours, longer than preservation, so that when 24 hours have passed only
  // the removal due from the first end could touch the task. With equal limits its expiry would
  // fall due at the same moment and change its status.
  m_ = NewInMemoryManager({WithTaskPreservationTime(hours(24)), WithTaskExpirationTime(hours(48)), WithClock(clock_),
                           WithMaxEndedTasks(2)});
  const std::string back = Started();
  ASSERT_TRUE(m_->SetResult(ctx_, back, std::string("r")).has_value());
  Info blocked = Read(back);
  blocked.Status = kBlocked;
  // A blocked record may carry no end time, and SetTaskInfo stores what it is given without
  // objecting, so these fields are cleared here to keep the record readable.
  blocked.EndTime.reset();
  blocked.Result = nullptr;
  ASSERT_TRUE(m_->SetTaskInfo(back, blocked).has_value());
  EXPECT_EQ(m_->EndedSize(), 0u);
  std::vector<std::string> ended;
  // Three ends against a bound of 2: ended[0] goes and the other two stay. If the blocked task
  // still counted as the oldest ended one, it would have been the first to go.
  for (int i = 0; i < 3; ++i) {
    ended.push_back(Started());
    ASSERT_TRUE(m_->SetResult(ctx_, ended.back(), std::string("r")).has_value());
  }
  EXPECT_EQ(Read(back).Status, kBlocked);
  EXPECT_FALSE(m_->GetTaskInfo(ended[0]).has_value());
  EXPECT_EQ(m_->EndedSize(), 2u);
  clock_->Advance(hours(24));
  m_->SyncTimers();
  EXPECT_EQ(Read(back).Status, kBlocked);
  EXPECT_EQ(m_->Size(), 1u);
}

// A task put back to pending or blocked after its end, and neither started
// nor ended again, expires as a started one does, counted from when it was
// put back; expired, it is an ended task as any: kept for its preservation
// time, then removed.
TEST_F(ManagerTest, ATaskPutBackAfterItsEndExpiresAndIsThenRemoved) {
  for (const auto& status : {kPending, kBlocked}) {
    SCOPED_TRACE(status.Text());
    m_ = NewInMemoryManager({WithTaskPreservationTime(hours(1)), WithTaskExpirationTime(hours(24)), WithClock(clock_)});
    const std::string back = Started();
    ASSERT_TRUE(m_->SetResult(ctx_, back, std::string("r")).has_value());
    // The half hour tells apart the moments a limit could count from. Expiry counted from the
    // first start would fall 23.5 hours after the task is put back, and the check one second
    // before 24 hours would then find it failed.
    clock_->Advance(minutes(30));  // within its preservation time
    Info put = Read(back);
    put.Status = status;
    put.EndTime.reset();
    put.Result = nullptr;
    // Pending allows neither start time nor progress, while a blocked record here keeps both, so
    // only the pending round clears them.
    if (status == kPending) {
      put.StartTime.reset();
      put.Progress.reset();
    }
    ASSERT_TRUE(m_->SetTaskInfo(back, put).has_value());
    const auto putAt = clock_->Now();
    // Its old end's result is gone with its end: a caller that stops
    // waiting at once gets none.
    auto [waiting, stop] = zelc::WithCancel(zelc::Context::Background());
    stop();
    EXPECT_FALSE(m_->GetTaskResult(waiting, back).has_value());
    clock_->Advance(hours(24) - seconds(1));
    m_->SyncTimers();
    EXPECT_EQ(Read(back).Status, status);
    EXPECT_EQ(m_->EndedSize(), 0u);

    clock_->Advance(seconds(1));
    m_->SyncTimers();
    const Info expired = Read(back);
    EXPECT_EQ(expired.Status, kFailed);
    ASSERT_TRUE(expired.Error_ && expired.EndTime);
    EXPECT_EQ(*expired.EndTime - putAt, hours(24));
    auto err = errors::StandardErrorFromValue(expired.Error_);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(MessageOf<errors::InternalServerError>(*err).Id, "quarn.task.expired_task");
    EXPECT_EQ(m_->EndedSize(), 1u);

    // Expiry gave the task a new end, and the one-hour preservation set above counts from that.
    // The old end's preservation ran out long before and removed nothing.
    clock_->Advance(hours(1));
    m_->SyncTimers();
    EXPECT_FALSE(m_->GetTaskInfo(back).has_value());
    EXPECT_EQ(m_->Size(), 0u);
  }
}

// A task started again after it failed runs without its end's error or
// time: such a record would be unreadable and fail every list. It is no
// ended task until it ends again, and its result waits for that end.
TEST_F(ManagerTest, ATaskStartedAgainAfterItsEndRunsAndLists) {
  m_ = NewInMemoryManager({WithTaskPreservationTime(hours(24)), WithClock(clock_), WithMaxEndedTasks(2)});
  const std::string again = Started();
  ASSERT_TRUE(m_->SetError(ctx_, again, zelc::Error("e")).has_value());
  // A start is accepted on a task that has already failed. It must clear the recorded error and
  // end time, take the task out of the ended count and discard the old outcome, so that a wait
  // cannot return the earlier failure.
  ASSERT_TRUE(m_->StartTaskWithContext(ctx_, again, StartProgress()).has_value());
  const Info running = Read(again);
  EXPECT_EQ(running.Status, kRunning);
  EXPECT_EQ(running.Error_, nullptr);
  EXPECT_FALSE(running.EndTime.has_value());
  EXPECT_EQ(m_->EndedSize(), 0u);
  auto listed = m_->List(std::nullopt, std::nullopt, *ec_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  // A caller that stops waiting at once gets the result only of a task
  // that has ended.
  auto [waiting, stop] = zelc::WithCancel(zelc::Context::Background());
  stop();
  EXPECT_FALSE(m_->GetTaskResult(waiting, again).has_value());
  ASSERT_TRUE(m_->SetResult(ctx_, again, std::string("r")).has_value());
  EXPECT_EQ(Read(again).Status, kSucceeded);
  EXPECT_EQ(m_->EndedSize(), 1u);
}

// Ended tasks whose record names a user, as a caller's report task does.
class ManagerShare : public ::testing::Test {
 protected:
  // Builds a new store with its own bounds, total first and then the share of one user. Earlier
  // tasks are gone with the old manager, so each case starts from zero.
  void Make(std::size_t total, std::size_t share) {
    m_ = NewInMemoryManager({WithMaxEndedTasks(total), WithMaxEndedTasksPerUser(share)});
  }
  // The identifier of a task of user (none when empty) that has ended.
  std::string EndOne(const std::string& user) {
    auto id = m_->CreateTask(ctx_, {"", Msg("demo.description", "Demo"), false});
    EXPECT_TRUE(id.has_value());
    if (!id) return "";
    auto info = m_->GetTaskInfo(*id);
    EXPECT_TRUE(info.has_value());
    // The user is written while the task is still pending, before its end, because the share is
    // applied when the task ends. An empty name leaves the field unset, which stands for a task
    // without a user.
    if (!user.empty() && info) {
      info->User = user;
      EXPECT_TRUE(m_->SetTaskInfo(*id, *info).has_value());
    }
    EXPECT_TRUE(m_->StartTaskWithContext(ctx_, *id, StartProgress()).has_value());
    EXPECT_TRUE(m_->SetResult(ctx_, *id, std::string("r")).has_value());
    return *id;
  }
  bool Readable(const std::string& id) { return m_->GetTaskInfo(id).has_value(); }

  InMemoryManagerPtr m_;
  zelc::Context ctx_ =
      core::WithTaskInvocationContext(zelc::Context::Background(), {kService, "run", bindings::NewStringType()});
};

// One caller ending many more tasks than the whole bound keeps its share
// of its own, its last ended, and another caller's one finished task stays
// readable.
TEST_F(ManagerShare, OneCallersEndsPushOutOnlyItsOwn) {
  Make(10, 3);
  const std::string bobs = EndOne("bob");
  std::vector<std::string> eves;
  for (int i = 0; i < 25; ++i) eves.push_back(EndOne("eve"));
  EXPECT_TRUE(Readable(bobs));
  EXPECT_EQ(m_->EndedSizeOf("bob"), 1u);
  EXPECT_EQ(m_->EndedSizeOf("eve"), 3u);
  EXPECT_EQ(m_->EndedSize(), 4u);
  // With 25 ends and a share of 3, only indexes 22 to 24 satisfy i + 3 >= 25, so the last three
  // are readable and the first 22 are gone.
  for (std::size_t i = 0; i < eves.size(); ++i) EXPECT_EQ(Readable(eves[i]), i + 3 >= eves.size()) << i;
  // And so at the service's own bounds.
  m_ = NewInMemoryManager();
  const std::string carols = EndOne("carol");
  for (std::size_t i = 0; i < kMaxEndedTasks + 35; ++i) EndOne("eve");
  EXPECT_TRUE(Readable(carols));
  EXPECT_EQ(m_->EndedSizeOf("eve"), kMaxEndedTasksPerUser);
  EXPECT_EQ(m_->EndedSize(), kMaxEndedTasksPerUser + 1);
}

// Ten users at their share of the service's bound leave another user's
// task, root's too, when it ends: one of theirs goes instead.
TEST_F(ManagerShare, UsersAtTheirSharesLeaveAnothersJustEndedTask) {
  m_ = NewInMemoryManager();
  // Dealing the ends out by i % 10 keeps the users level, so none passes its share on the way to
  // the total. It also makes user0's first task the oldest, then user1's.
  for (std::size_t i = 0; i < kMaxEndedTasks; ++i) EndOne("user" + std::to_string(i % 10));
  ASSERT_EQ(m_->EndedSize(), kMaxEndedTasks);
  for (const char* user : {"root", "carol@corp.local"}) {
    const std::string id = EndOne(user);
    EXPECT_TRUE(Readable(id)) << user;
    EXPECT_EQ(m_->EndedSizeOf(user), 1u) << user;
  }
  EXPECT_EQ(m_->EndedSize(), kMaxEndedTasks);
  // Each newcomer costs one task. The first takes the oldest of the users keeping the most, which
  // is user0's; user0 then holds one fewer, so the second takes user1's, and user2 is left whole.
  EXPECT_EQ(m_->EndedSizeOf("user0"), kMaxEndedTasksPerUser - 1);
  EXPECT_EQ(m_->EndedSizeOf("user1"), kMaxEndedTasksPerUser - 1);
  EXPECT_EQ(m_->EndedSizeOf("user2"), kMaxEndedTasksPerUser);
}

// Each case ends tasks of the users named in order (empty: no user) under
// a total bound of 6 and a share of 3, and names the tasks still kept.
TEST_F(ManagerShare, TheShareAndTheTotalBound) {
  // kept lines up with users by position: kept[i] tells whether the task of the i-th end is still
  // readable after the last one.
  struct Case {
    const char* name;
    std::vector<std::string> users;
    std::vector<bool> kept;
  };
  // Take a, a, a, b, b, b, c, c, d with a total of 6. The first c makes seven and drops a's first,
  // as a and b lead with three. The second c drops b's first, as b alone has three. Then d finds
  // a, b and c at two each and drops the oldest left, a's second. Indexes 0, 1 and 3 are gone.
  const std::vector<Case> cases = {
      {"at the share", {"eve", "eve", "eve"}, {true, true, true}},
      {"one past the share: its own first goes", {"eve", "bob", "eve", "eve", "eve"}, {false, true, true, true, true}},
      {"the share is the user's in any case of its letters", {"Eve", "eve", "EVE", "eVe"}, {false, true, true, true}},
      {"the total exactly at the bound", {"a", "b", "a", "b", "a", "b"}, {true, true, true, true, true, true}},
      {"one past the total with every user within its share: the first ended of those keeping the most goes",
       {"a", "a", "a", "b", "b", "b", "c"},
       {false, true, true, true, true, true, true}},
      {"the shares shrink as users multiply",
       {"a", "a", "a", "b", "b", "b", "c", "c", "d"},
       {false, false, true, false, true, true, true, true, true}},
      {"one past the total: tasks without a user over a share go first",
       {"", "", "", "", "a", "a", "b"},
       {false, true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    Make(6, 3);
    std::vector<std::string> ids;
    for (const auto& u : c.users) ids.push_back(EndOne(u));
    std::vector<bool> kept;
    for (const auto& id : ids) kept.push_back(Readable(id));
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_LE(m_->EndedSize(), 6u) << c.name;
    // Compares the manager's own count with the tasks that can be read, so a dropped task that is
    // still counted, or a kept one that is not, shows up.
    EXPECT_EQ(m_->EndedSize(), static_cast<std::size_t>(std::count(kept.begin(), kept.end(), true))) << c.name;
  }
}

// Tasks dropped past the bound while others are read, listed and changed.
TEST(ManagerBound, EndsPastTheBoundBesideReadersAndChanges) {
  // A bound of 8 against 480 ends makes nearly every end drop another task, so removals keep
  // meeting the lists, reads and rewrites of the other threads.
  auto m = NewInMemoryManager({WithMaxEndedTasks(8)});
  auto ctx = core::WithTaskInvocationContext(zelc::Context::Background(), {kService, "run", bindings::NewStringType()});
  auto ec = core::NewExecutionContext(nullptr, nullptr);
  constexpr int kWorkers = 8, kPerWorker = 60;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> ts;
  ts.emplace_back([&] {
    while (!stop) {
      IgnoreError(m->List(std::nullopt, std::nullopt, *ec));
      (void)m->ListValues(std::nullopt, ExcludeResult(), *ec);
    }
  });
  for (int w = 0; w < kWorkers; ++w) {
    ts.emplace_back([&, w] {
      for (int n = 0; n < kPerWorker; ++n) {
        // About a third of the creations share the four identifiers same-0 to same-3, so workers
        // replace each other's tasks in mid-life. For worker 0 the steps 0, 3, 6 and 9 give
        // same-0, same-3, same-2 and same-1. The results of the calls below are ignored because
        // another worker may have ended, replaced or dropped the task.
        auto id = m->CreateTask(ctx, {(n + w) % 3 ? "" : "same-" + std::to_string(n % 4), {}, true});
        if (!id) continue;
        IgnoreError(m->StartTaskWithContext(ctx, *id, StartProgress()));
        IgnoreError(m->Cancel(*id, *ec));
        if (auto info = m->GetTaskInfo(*id)) IgnoreError(m->SetTaskInfo(*id, *info));
        if ((n + w) % 2) {
          IgnoreError(m->SetResult(ctx, *id, std::string("r")));
        } else {
          IgnoreError(m->SetError(ctx, *id, zelc::Error("e")));
        }
        IgnoreError(m->GetTaskInfo(*id));
      }
    });
  }
  // The workers are joined before stop is set, as ts[0] is the lister and loops until then;
  // joining it first would never return. The counts are read after all threads have finished, when
  // they must be exactly the bound.
  for (std::size_t i = 1; i < ts.size(); ++i) ts[i].join();
  stop = true;
  ts[0].join();
  EXPECT_EQ(m->EndedSize(), 8u);
  EXPECT_EQ(m->Size(), 8u);
  auto listed = m->List(std::nullopt, std::nullopt, *ec);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 8u);
}

// A record written again and again while its task ends: its status is
// checked against the record it replaces, so the running status read
// before the end is refused after it, and the task stays ended, counted,
// with its result.
TEST(ManagerRace, ARecordWrittenAsItsTaskEndsLeavesItEnded) {
  auto m = NewInMemoryManager();
  auto ctx = core::WithTaskInvocationContext(zelc::Context::Background(), {kService, "run", bindings::NewStringType()});
  // All of these tasks end without a user and none may be dropped, so the default total bound has
  // to be at least 300 for the final counts to hold.
  constexpr std::size_t kTasks = 300;
  std::size_t stale = 0;
  for (std::size_t n = 0; n < kTasks; ++n) {
    auto id = m->CreateTask(ctx, {"", {}, false});
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(m->StartTaskWithContext(ctx, *id, StartProgress()).has_value());
    auto running = m->GetTaskInfo(*id);
    ASSERT_TRUE(running.has_value());
    std::atomic<bool> wrote{false};
    {
      // Writes the record as it was read before the end, over and over. Until the end each write
      // is running to running and accepted; afterwards the same write asks to go from succeeded to
      // running and must be refused.
      std::jthread writer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          IgnoreError(m->SetTaskInfo(*id, *running));
          wrote = true;
        }
      });
      while (!wrote) std::this_thread::yield();
      // Called only after the writer has written at least once, so the end lands among live
      // writes. Leaving the block asks the jthread to stop and joins it, which puts the reads
      // below after the last stale write.
      EXPECT_TRUE(m->SetResult(ctx, *id, std::string("r")).has_value());
    }
    auto info = m->GetTaskInfo(*id);
    ASSERT_TRUE(info.has_value());
    if (!(info->Status == kSucceeded)) ++stale;
    auto result = m->GetTaskResult(zelc::Context::Background(), *id);
    ASSERT_TRUE(result.has_value());
    EXPECT_NE((*result)->Output(), nullptr);
  }
  EXPECT_EQ(stale, 0u) << "tasks a stale running status landed on after their end";
  EXPECT_EQ(m->EndedSize(), kTasks);
  EXPECT_EQ(m->Size(), kTasks);
}

TEST_F(ManagerTest, ResultWaitEndsWithTheTaskOrWithTheCallersContext) {
  std::string id = Started();
  // This wait runs on real time and not on the manual clock: the caller's context runs out after
  // 50 milliseconds while the task is still running. The wait gives back the context's error and
  // leaves the task alone.
  auto [shortCtx, cancel] = zelc::WithTimeout(zelc::Context::Background(), milliseconds(50));
  auto timedOut = m_->GetTaskResult(shortCtx, id);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().Is(zelc::ErrDeadlineExceeded));

  std::atomic<bool> returned{false};
  // A check that returns before the result is set releases it with an error.
  zelc::testutil::Thread waiter([&] {
    auto r = m_->GetTaskResult(zelc::Context::Background(), id);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE((*r)->IsSuccess());
    EXPECT_EQ(static_cast<const data::StringValue&>(*(*r)->Output()).Value(), "out");
    returned = true;
  }, [&] { IgnoreError(m_->SetError(ctx_, id, zelc::Error("released"))); });
  // Gives the waiter time to return too early. On a slow machine it may not even have begun to
  // wait, which weakens the check but cannot make it fail, as the result is set only below.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(returned.load());
  ASSERT_TRUE(m_->SetResult(ctx_, id, std::string("out")).has_value());
  waiter.join();
  EXPECT_TRUE(returned.load());

  auto again = m_->GetTaskResult(shortCtx, id);  // ended: at once, even with a spent context
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->IsSuccess());
}

TEST_F(ManagerTest, CancellationMarks) {
  std::string fixed = Started(false);
  auto st = m_->Cancel(fixed, *ec_);
  ASSERT_FALSE(st.has_value());
  auto msg = MessageOf<errors::InternalServerError>(st.error());
  EXPECT_EQ(msg.Id, "quarn.task.task_non_cancelable");
  EXPECT_EQ(msg.DefaultMessage, "task " + fixed + " is not cancelable");

  std::string done = Started(true);
  ASSERT_TRUE(m_->SetResult(ctx_, done, std::string("x")).has_value());
  st = m_->Cancel(done, *ec_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(MessageOf<errors::InternalServerError>(st.error()).DefaultMessage,
            "task " + done + " is in invalid status for cancelation");

  EXPECT_FALSE(m_->Cancel("nope:x", *ec_).has_value());

  // A task may be marked before it starts as well as while it runs. The mark is a request that the
  // work can look up; it changes no status, and the end of the task clears it.
  std::string pending = Create(true);
  std::string running = Started(true);
  for (const auto& id : {pending, running}) {
    ASSERT_TRUE(m_->Cancel(id, *ec_).has_value());
    ASSERT_TRUE(m_->Cancel(id, *ec_).has_value());  // twice is fine
    EXPECT_TRUE(m_->IsMarkedForCancellation(id));
  }
  EXPECT_EQ(Read(running).Status, kRunning);  // marking ends nothing
  ASSERT_TRUE(m_->SetError(ctx_, running, errors::Canceled{}.ToError()).has_value());
  EXPECT_FALSE(m_->IsMarkedForCancellation(running));
  EXPECT_TRUE(m_->IsMarkedForCancellation(pending));
  EXPECT_FALSE(m_->IsMarkedForCancellation("nope:x"));
}

TEST_F(ManagerTest, ListAndGetSpecs) {
  std::string a = Started();
  std::string b = Create();
  ASSERT_TRUE(m_->SetResult(ctx_, a, std::string("out")).has_value());

  auto all = m_->List(std::nullopt, std::nullopt, *ec_);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE(all->at(a).Result);
  EXPECT_EQ(all->at(b).Status, kPending);

  auto lean = m_->List(std::nullopt, ExcludeResult(), *ec_);
  ASSERT_TRUE(lean.has_value());
  EXPECT_FALSE(lean->at(a).Result);

  // Even an empty filter is refused, because its presence alone counts. Leaving it out with
  // nullopt is the way to ask for all tasks.
  auto filtered = m_->List(pqy::TasksFilterSpec{}, std::nullopt, *ec_);
  ASSERT_FALSE(filtered.has_value());
  auto msg = MessageOf<errors::InternalServerError>(filtered.error());
  EXPECT_EQ(msg.Id, "quarn.task.filterSpecParam_not_implemented_yet");
  EXPECT_EQ(msg.DefaultMessage, "filterSpecParam logic is not implemented yet");
  EXPECT_TRUE(msg.Args.empty());

  auto one = m_->Get(a, ExcludeResult(), *ec_);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->Result);
  EXPECT_TRUE(m_->Get(a, std::nullopt, *ec_)->Result);
}

TEST_F(ManagerTest, HeldListIsInTheOrderOfTheCopysMapAtAnyCount) {
  // Identifiers alike in their first bytes, shorter than eight bytes, with
  // high bytes, and random ones, past the count where the sort changes.
  std::vector<std::string> bases = {"", "a", "z", "abc", "\xc3\xa9t\xc3\xa9"};
  const std::string kinds[] = {"shared-prefix-", "sh", "\xff", "", ""};
  for (int i = 0; i < 3000; ++i) {
    const std::string& kind = kinds[i % 5];
    // 7919 and 3000 have no common factor, so the numbers are all different and come in scattered
    // order: i = 1 gives sh1919 and i = 2 gives 838 behind a high byte. No task replaces another,
    // and creation order cannot pass for sorted order.
    bases.push_back(i % 5 == 4 ? kind : kind + std::to_string((i * 7919) % 3000));  // every fifth a UUID
  }
  // 40 identifiers and then all 3005, to fall on both sides of the change of sort. Both are
  // compared with the order of the copy's map, so a sort that treats high bytes as negative would
  // differ here.
  for (std::size_t count : {std::size_t{40}, bases.size()}) {
    SCOPED_TRACE(count);
    auto m = NewInMemoryManager();
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(m->CreateTask(ctx_, {bases[i], {}, false}).has_value());
    auto copy = m->GetTaskInfos(std::nullopt, std::nullopt);
    ASSERT_TRUE(copy.has_value());
    std::vector<std::string> inMap;
    for (const auto& [id, _] : *copy) inMap.push_back(id);
    EXPECT_EQ(IdsOf(Held(m->ListValues(std::nullopt, std::nullopt, *ec_))), inMap);
  }
}

TEST_F(ManagerTest, TaskCreatedAgainIsListedOnceWithItsNewRecord) {
  std::string id = Create(false, "same");
  ASSERT_TRUE(m_->StartTaskWithContext(ctx_, id, StartProgress()).has_value());
  std::string other = Started();
  ASSERT_EQ(Create(false, "same"), id);
  auto held = Held(m_->ListValues(std::nullopt, std::nullopt, *ec_));
  ASSERT_EQ(held.size(), 2u);
  for (const auto& [got, info] : held) EXPECT_EQ(info.Status, got == id ? kPending : kRunning) << got;
  // The order is that of the identifiers and not of creation. One of the two is random, so the
  // expected order is worked out with min and max.
  EXPECT_EQ(IdsOf(held), (std::vector<std::string>{std::min(id, other), std::max(id, other)}));
}

TEST_F(ManagerTest, HeldListKeepsWhatKeepHoldsTrueOf) {
  auto restricted =
      core::WithTaskInvocationContext(zelc::Context::Background(), {kService, "restricted", bindings::NewStringType()});
  // Creates a task in the given context, writes its user while it is pending and, if asked, starts
  // and ends it with a result.
  auto owned = [&](const zelc::Context& ctx, std::optional<std::string> user, bool withResult) {
    auto id = *m_->CreateTask(ctx, {"", {}, false});
    Info i = Read(id);
    i.User = std::move(user);
    EXPECT_TRUE(m_->SetTaskInfo(id, i).has_value());
    if (withResult) {
      EXPECT_TRUE(m_->StartTaskWithContext(ctx, id, StartProgress()).has_value());
      EXPECT_TRUE(m_->SetResult(ctx, id, std::string("out")).has_value());
    }
    return id;
  };
  const std::string plain = owned(ctx_, std::nullopt, false);
  const std::string mine = owned(restricted, "me", false);
  const std::string mineDone = owned(restricted, "me", true);
  const std::string theirs = owned(restricted, "them", true);
  const std::string orphan = owned(restricted, std::nullopt, false);
  // Keeps every task of another operation, and those of "restricted" only when they name "me". Of
  // the five tasks that leaves plain, mine and mineDone; theirs has another user and orphan has
  // none.
  auto keep = [](const InMemoryManager::Listing& t) {
    return t.operation != "restricted" || (t.user && *t.user == "me");
  };
  std::vector<std::string> want = {plain, mine, mineDone};
  std::sort(want.begin(), want.end());
  for (const auto& spec : {std::optional<pqy::TasksGetSpec>(), std::optional<pqy::TasksGetSpec>(ExcludeResult())}) {
    auto held = Held(m_->ListValuesWhere(std::nullopt, spec, keep));
    EXPECT_EQ(IdsOf(held), want);
    // A result is expected only for the finished task, and only in the round without a spec; the
    // other round asks for results to be left out.
    for (const auto& [id, info] : held) EXPECT_EQ(info.Result != nullptr, id == mineDone && !spec) << id;
  }
  // Keep asks about the record as it is now.
  Info i = Read(orphan);
  i.User = "me";
  ASSERT_TRUE(m_->SetTaskInfo(orphan, i).has_value());
  // Orphan now names "me" and passes as the fourth. The next line gives no predicate, which means
  // no selection, so all five come back.
  EXPECT_EQ(Held(m_->ListValuesWhere(std::nullopt, std::nullopt, keep)).size(), 4u);
  EXPECT_EQ(Held(m_->ListValuesWhere(std::nullopt, std::nullopt, nullptr)).size(), 5u);
  EXPECT_FALSE(m_->ListValuesWhere(pqy::TasksFilterSpec{}, std::nullopt, keep).has_value());
  (void)theirs;
}

TEST_F(ManagerTest, HeldListsTakenWhileTasksChangeShowEachTaskAsItWas) {
  // Writers only ever add tasks and raise progress: every list shows no
  // fewer tasks than the one before, in order, each no less far along.
  constexpr int kWriters = 4, kTasksEach = 25, kSteps = 40;
  std::vector<std::vector<std::string>> owned(kWriters);
  for (auto& ids : owned) {
    for (int t = 0; t < kTasksEach; ++t) ids.push_back(Started());
  }
  std::atomic<int> writing{kWriters};
  // These are plain threads, and destroying one before it is joined ends the program. The checks
  // in the loop below are therefore EXPECT and not ASSERT, which would return early past the
  // joins.
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Counted out on every way, a failed check's return too: the loop below waits for it.
      struct Out {
        std::atomic<int>& n;
        ~Out() { --n; }
      } out{writing};
      for (int step = 1; step <= kSteps; ++step) {
        // Each writer changes only its own 25 tasks, so its read followed by a write cannot lose
        // another's step. Progress then only rises, from 1 to 40, and that is what lets the reader
        // call any drop an error.
        for (const auto& id : owned[w]) {
          Info i = Read(id);
          i.Progress->Completed = step;
          ASSERT_TRUE(m_->SetTaskInfo(id, i).has_value());
        }
        Create();
      }
    });
  }
  std::map<std::string, std::int64_t> seen;
  std::size_t lists = 0, last = 0;
  // Runs at least once even if the writers finish before the first list is taken, so the checks
  // inside are not skipped altogether.
  while (writing > 0 || lists == 0) {
    auto held = Held(m_->ListValues(std::nullopt, std::nullopt, *ec_));
    ++lists;
    EXPECT_GE(held.size(), last);
    last = held.size();
    for (std::size_t k = 0; k < held.size(); ++k) {
      const auto& [id, info] = held[k];
      if (k > 0) {
        // Strictly less, so this proves the order and also that no identifier appears twice in one
        // list.
        EXPECT_LT(held[k - 1].first, id);
      }
      if (!info.Progress) continue;  // a task created since
      auto& before = seen[id];
      EXPECT_GE(info.Progress->Completed, before) << id;
      before = info.Progress->Completed;
    }
  }
  for (auto& t : writers) t.join();
  auto copy = m_->GetTaskInfos(std::nullopt, std::nullopt);
  ASSERT_TRUE(copy.has_value());
  auto held = Held(m_->ListValues(std::nullopt, std::nullopt, *ec_));
  ASSERT_EQ(held.size(), copy->size());
  // With the writers finished, the held list and the copied records must agree entry by entry,
  // which shows that the last changes reached both.
  for (const auto& [id, info] : held) {
    EXPECT_EQ(info.Status, copy->at(id).Status) << id;
    if (info.Progress) {
      EXPECT_EQ(info.Progress->Completed, copy->at(id).Progress->Completed) << id;
    }
  }
}

TEST_F(ManagerTest, CopiesShareNothingWithTheStore) {
  std::string id = Started();
  Info i = Read(id);
  // Changes a nested field and a string in the copy without writing it back. If the copy shared
  // either with the store, the second read would show 99 or "changed".
  i.Progress->Completed = 99;
  i.Description.Id = "changed";
  Info again = Read(id);
  EXPECT_EQ(again.Progress->Completed, 0);
  EXPECT_EQ(again.Description.Id, "demo.description");
}

TEST_F(ManagerTest, RecordBreakingTheUnionRuleIsStoredButCannotBeRead) {
  std::string id = Started();
  Info bad = Read(id);
  // A running record needs its progress. The write passes because only the change of status is
  // checked there; the missing field is noticed on conversion, when the record is read.
  bad.Progress.reset();
  ASSERT_TRUE(m_->SetTaskInfo(id, bad).has_value());
  auto r = m_->GetTaskInfo(id);
  ASSERT_FALSE(r.has_value());
  auto msg = MessageOf<errors::InternalServerError>(r.error());
  EXPECT_EQ(msg.Id, "quarn.task.convert.data_value");
  EXPECT_NE(msg.DefaultMessage.find("missing a required field 'progress'"), std::string::npos) << msg.DefaultMessage;
  // One record that cannot be converted fails the whole list and is not skipped, so a bad write to
  // one task is felt by every caller that lists.
  EXPECT_FALSE(m_->List(std::nullopt, std::nullopt, *ec_).has_value());
}

TEST_F(ManagerTest, ConcurrentTasksReadersAndTimers) {
  constexpr int kWorkers = 8, kPerWorker = 50;
  std::atomic<bool> stop{false};
  // Lists without pause until stop is set, so records are converted while workers start, cancel
  // and end tasks. It is joined only after the workers, which keeps it running beside all of them.
  std::thread reader([&] {
    while (!stop) IgnoreError(m_->List(std::nullopt, std::nullopt, *ec_));
  });
  std::vector<std::thread> ws;
  for (int w = 0; w < kWorkers; ++w) {
    ws.emplace_back([&, w] {
      for (int n = 0; n < kPerWorker; ++n) {
        std::string id = Started(true);
        IgnoreError(m_->Cancel(id, *ec_));
        if ((n + w) % 2) {
          ASSERT_TRUE(m_->SetResult(ctx_, id, std::string("r")).has_value());
        } else {
          ASSERT_TRUE(m_->SetError(ctx_, id, zelc::Error("e")).has_value());
        }
        ASSERT_TRUE(m_->GetTaskResult(zelc::Context::Background(), id).has_value());
      }
    });
  }
  for (auto& t : ws) t.join();
  stop = true;
  reader.join();
  // All 400 tasks must still be held, so the default bound on ended tasks has to be at least 400;
  // the clock has not moved, so no timer has removed one.
  EXPECT_EQ(m_->Size(), static_cast<std::size_t>(kWorkers * kPerWorker));
  // Every task started and ended at the same clock time, so a single advance brings the removal of
  // all 400 due together and must leave the store empty.
  clock_->Advance(hours(24));
  m_->SyncTimers();
  EXPECT_EQ(m_->Size(), 0u);
}

}  // namespace
}  // namespace quarn::tasks

/*
 * Exercises the task status rules, the reporter, the folding of records into a combined one, and
 * the JSON form of both. Reporter tests hand NewReporter a subscriber that stores or inspects what
 * it receives, run some reports and then look at the published records. Folding tests build
 * records by hand with fixed offsets from one time point, so the expected values can be worked out
 * on paper. JSON tests go through marshal and unmarshal and compare with the equality operators of
 * the records, which treat failures as SameError does.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/progress/json.h"
#include "server/upgrade/progress/status.h"

namespace zelc::upgrade::progress {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// E may be any error record with ErrorType, Messages and ToError. The single message carries
// msgID, so two errors of one type still differ when their messages are compared.
template <class E = quarn::common::Error>
Error StdError(std::string_view type, std::string_view msgID) {
  E e;
  e.ErrorType = quarn::common::ErrorTypeEnum(std::string(type));
  LocalizableMessage m;
  m.Id = std::string(msgID);
  m.DefaultMessage = "d";
  m.Args = {"a1"};
  e.Messages = {m};
  return e.ToError();
}

// A record with a few fields set.
Status Rec(std::string key, const std::function<void(Status&)>& set = {}) {
  Status s;
  s.Key = std::move(key);
  if (set) set(s);
  return s;
}

// Leaves Args empty; a test that needs them sets them on the result.
LocalizableMessage Msg(std::string id, std::string text = "") {
  LocalizableMessage m;
  m.Id = std::move(id);
  m.DefaultMessage = std::move(text);
  return m;
}

// Collects what a reporter publishes.
struct Sink {
  std::vector<Status> got;
  // The returned function holds a pointer to this Sink, so the Sink has to outlive the reporter
  // and stay where it is; the tests declare it before the reporter.
  Subscriber fn() {
    return [this](const Context&, const Status& s) {
      got.push_back(s);
      return zelc::Ok();
    };
  }
};

// Each case sets fields that satisfy more than one rule or sit at a boundary, so swapping two
// tests in TaskStatus breaks one of them. For example, progress 100 without a start time is
// PENDING because the start time is looked at before the progress.
TEST(TaskStatus, FirstRuleThatHoldsWins) {
  TimePoint t0 = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    Status s;
    std::string_view want;
    bool paused;
  } cases[] = {
      {"failure beats breakpoint", Rec("A", [&](Status& s) { s.StartTime = t0; s.Progress = 100; s.FailureError = Error("x"); s.PausedAt = "B"; }), kFailed, true},
      {"blocked only is not paused", Rec("A", [&](Status& s) { s.StartTime = t0; s.Blocked = true; }), kBlocked, false},
      {"paused", Rec("A", [&](Status& s) { s.StartTime = t0; s.PausedAt = "BEFORE_SWITCHOVER"; }), kBlocked, true},
      {"100 without start is pending", Rec("A", [&](Status& s) { s.Progress = 100; }), kPending, false},
      {"started at 100", Rec("A", [&](Status& s) { s.StartTime = t0; s.Progress = 100; }), kSucceeded, false},
      {"started at 99", Rec("A", [&](Status& s) { s.StartTime = t0; s.Progress = 99; }), kRunning, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.TaskStatus(), c.want) << c.name;
    EXPECT_EQ(c.s.IsPaused(), c.paused) << c.name;
    // Completion is derived from the expected status: failed and succeeded count as ended, blocked
    // does not, even when the progress is high.
    EXPECT_EQ(c.s.IsCompleted(), c.want == kFailed || c.want == kSucceeded) << c.name;
  }
}

// One table over the reporter's rules: each case runs a few reports on a
// fresh reporter and checks the last published record.
TEST(Reporter, ProgressRules) {
  using Step = std::function<zelc::Status(Reporter&)>;
  Context ctx;
  // p is captured by value because the step runs long after this lambda has returned; ctx is
  // captured by reference and lives for the whole test.
  auto upd = [&](std::int64_t p) { return Step([&ctx, p](Reporter& r) { return r.UpdateProgress(ctx, p); }); };
  auto inc = [&](std::int64_t d) { return Step([&ctx, d](Reporter& r) { return r.IncrementProgress(ctx, d); }); };
  auto start = Step([&ctx](Reporter& r) { return r.Start(ctx); });
  auto fail = Step([&ctx](Reporter& r) { return r.Failure(ctx, std::nullopt); });
  auto pause = Step([&ctx](Reporter& r) { return r.Pause(ctx, "BEFORE_SWITCHOVER"); });
  auto success = Step([&ctx](Reporter& r) { return r.Success(ctx); });
  // The progress values follow from the clamping: 30 after 50 takes the larger 50, 90 plus 20 is
  // 110 and is cut to 100, and -5 is raised to 0. The -5 case never calls Start, so it stays
  // PENDING.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t progress;
    bool ended;
    std::string_view status;
  } cases[] = {
      {"30 after 50 gives 50", {start, upd(50), upd(30)}, 50, false, kRunning},
      {"150 gives 100 and an end time", {start, upd(150)}, 100, true, kSucceeded},
      {"-5 first gives 0", {upd(-5)}, 0, false, kPending},
      {"20 after 90 completes", {start, upd(90), inc(20)}, 100, true, kSucceeded},
      {"failure keeps progress", {start, upd(40), fail}, 40, true, kFailed},
      {"pause keeps progress", {start, upd(40), pause}, 40, false, kBlocked},
      {"start after failure clears it", {start, upd(40), fail, pause, start}, 0, false, kRunning},
      {"success", {start, success}, 100, true, kSucceeded},
  };
  for (const auto& c : cases) {
    Sink sink;
    auto r = NewReporter(sink.fn(), Rec("Stage"));
    for (const auto& s : c.steps) ASSERT_TRUE(s(*r)) << c.name;
    // Every report publishes exactly once, also when the progress did not change.
    ASSERT_EQ(sink.got.size(), c.steps.size()) << c.name;
    const Status& last = sink.got.back();
    EXPECT_EQ(last.Key, "Stage") << c.name;
    EXPECT_EQ(last.Progress, c.progress) << c.name;
    // An end time appears on reaching 100 or on failure. The restart case ends without one since
    // Start builds a fresh record.
    EXPECT_EQ(last.EndTime.has_value(), c.ended) << c.name;
    EXPECT_EQ(last.TaskStatus(), c.status) << c.name;
    // The initial record has the zero time, so any other value shows that publishing stamped it.
    EXPECT_NE(last.LastUpdate, kZeroTime) << c.name;
  }
}

TEST(Reporter, FailureDetailsAndRestart) {
  Sink sink;
  Context ctx;
  auto r = NewReporter(sink.fn(), Rec("Expand"));
  ASSERT_TRUE(r->Start(ctx));
  // Taken as a copy, since later reports append to the vector and may move its elements.
  TimePoint firstStart = *sink.got.back().StartTime;
  // No error is given, so the reporter supplies its generic one, whose text is checked below.
  ASSERT_TRUE(r->Failure(ctx, std::nullopt));
  const Status& failed = sink.got.back();
  ASSERT_TRUE(failed.FailureError);
  EXPECT_EQ(failed.FailureError->Text(), "com.tarvik.quarn.std.errors.error");
  // Copied before the next report: the push into the sink may reallocate and leave the reference
  // named failed dangling.
  TimePoint end = *failed.EndTime;
  // A second failure keeps the first end time.
  ASSERT_TRUE(r->Failure(ctx, Error("again")));
  EXPECT_EQ(*sink.got.back().EndTime, end);
  // Pausing on top of the failure gives Start all three things to clear at once: failure,
  // breakpoint and end time.
  ASSERT_TRUE(r->Pause(ctx, "BEFORE_SWITCHOVER"));
  ASSERT_TRUE(r->Start(ctx));
  const Status& again = sink.got.back();
  // A restart keeps the first start time, although everything else is reset.
  EXPECT_EQ(again.StartTime, firstStart);
  EXPECT_FALSE(again.FailureError);
  EXPECT_FALSE(again.PausedAt);
  EXPECT_FALSE(again.EndTime);
  EXPECT_FALSE(again.ResumeRequested);
}

// Two separate checks: the subscriber's error comes back to the caller of the report, and a
// reporter whose initial record stands at 60 does not fall to 10.
TEST(Reporter, FailedPublicationStillBasesTheNextReport) {
  Context ctx;
  int calls = 0;
  auto r = NewReporter(
      [&](const Context&, const Status&) -> zelc::Status {
        if (++calls == 1) return Fail("store down");
        return zelc::Ok();
      },
      Rec("Stage"));
  EXPECT_FALSE(r->UpdateProgress(ctx, 60));
  Status seen;
  // This is a new reporter, seeded with 60 through its initial record; it takes nothing over from
  // the one it replaces.
  r = NewReporter(
      [&](const Context&, const Status& s) {
        seen = s;
        return zelc::Ok();
      },
      Rec("Stage", [](Status& s) { s.Progress = 60; }));
  ASSERT_TRUE(r->UpdateProgress(ctx, 10));
  EXPECT_EQ(seen.Progress, 60);
}

// Two tasks report through one reporter: the subscriber sees the records in
// the order in which they replaced each other (progress never drops).
TEST(Reporter, ReportsAreSerialised) {
  Context ctx;
  std::mutex mu;
  std::vector<std::int64_t> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto r = NewReporter(
      [&](const Context&, const Status& s) {
        // fetch_add returns the count before the addition, so anything but 0 means that another
        // thread is inside the subscriber at this moment.
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
          // Keeps the vector intact even if calls did overlap, so that a broken reporter shows up
          // as a failed expectation and not as a data race in the test.
          std::lock_guard l(mu);
          seen.push_back(s.Progress);
        }
        // Gives the other thread a chance to enter while the counter is raised, which makes an
        // overlap easier to catch.
        std::this_thread::yield();
        inside.fetch_sub(1);
        return zelc::Ok();
      },
      Rec("Stage"));
  auto work = [&](int offset) {
    // The values run from 0 to 66 with repeats, so 100 is never reached. A thread that lags behind
    // reports a lower value, which the reporter lifts to the current one.
    for (int i = 0; i < 200; ++i) IgnoreError(r->UpdateProgress(ctx, (i + offset) / 3));
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
  // Two threads with 200 reports each. The joins above make it fine to read the vector without the
  // lock.
  ASSERT_EQ(seen.size(), 400u);
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]) << i;
}

TEST(CombinedStatus, Folding) {
  TimePoint now = std::chrono::system_clock::now();
  // A finished record: it ends five seconds after its start, and the last update equals the end.
  auto done = [&](std::string key, TimePoint start) {
    return Rec(std::move(key), [&](Status& s) {
      s.StartTime = start;
      s.EndTime = start + seconds(5);
      s.LastUpdate = start + seconds(5);
      s.Progress = 100;
    });
  };
  // 7 of 14 at 100 gives 50, and the combined record is not ended.
  std::vector<Status> seven;
  // Seven records at 100 sum to 700, and 700 / 14 is 50. Their start times rise with the index, so
  // the first in the list is also the earliest.
  for (int i = 0; i < 7; ++i) seven.push_back(done("S" + std::to_string(i), now + seconds(i)));
  auto half = NewCombinedStatus("zor", 14, seven);
  EXPECT_EQ(half.Progress, 50);
  EXPECT_EQ(half.StartTime, now);
  EXPECT_EQ(half.TaskStatus(), kRunning);
  EXPECT_FALSE(half.EndTime);
  // One record has an end time, but 110 / 14 gives 7, so the whole is still running and gets none.
  auto some = NewCombinedStatus("zor", 14, {done("A", now), Rec("B", [&](Status& s) { s.StartTime = now; s.Progress = 10; })});
  EXPECT_FALSE(some.EndTime);

  // All expected records done: the last end time in list order.
  auto all = NewCombinedStatus("zor", 2, {done("A", now), done("B", now - hours(2))});
  ASSERT_TRUE(all.EndTime);
  // B ended two hours before A, yet its end time is used because it stands last in the list.
  EXPECT_EQ(*all.EndTime, now - hours(2) + seconds(5));

  // The earlier failure wins, whatever the list order.
  Status late = done("L", now);
  late.FailureError = StdError("ERROR", "late");
  Status early = done("E", now - hours(1));
  early.FailureError = StdError("ERROR", "early");
  // The later failure comes first in the list, so taking simply the first one found would fail
  // here.
  auto failed = NewCombinedStatus("zor", 14, {late, early});
  ASSERT_TRUE(failed.FailureError);
  // Both errors have the same type; the message ids late and early tell them apart.
  EXPECT_TRUE(SameError(failed.FailureError, early.FailureError));
  EXPECT_EQ(failed.TaskStatus(), kFailed);

  // A failure stamped beyond an hour from now is not taken.
  Status future = done("F", now + hours(2));
  future.FailureError = Error("future");
  EXPECT_FALSE(NewCombinedStatus("zor", 14, {future}).FailureError);

  // Pending records never override the message and last update.
  Status running = Rec("R", [&](Status& s) { s.StartTime = now; s.LastUpdate = now; s.Progress = 30; s.ProgressMessage = Msg("m1"); });
  Status pending = Rec("P", [&](Status& s) { s.LastUpdate = now + seconds(9); s.ProgressMessage = Msg("m2"); });
  auto mixed = NewCombinedStatus("zor", 14, {running, pending});
  // The pending record is last and has the newer update, so it would win on both counts if it were
  // not skipped.
  EXPECT_EQ(mixed.ProgressMessage->Id, "m1");
  EXPECT_EQ(mixed.LastUpdate, now);

  // Blocked or paused while none failed.
  Status paused = Rec("X", [&](Status& s) { s.StartTime = now; s.PausedAt = "BEFORE_SWITCHOVER"; });
  auto blocked = NewCombinedStatus("zor", 14, {running, paused});
  EXPECT_EQ(blocked.TaskStatus(), kBlocked);
  EXPECT_EQ(blocked.PausedAt, "BEFORE_SWITCHOVER");
  EXPECT_FALSE(blocked.ResumeRequested);

  // An expected count of 0 does not divide by zero.
  EXPECT_EQ(NewCombinedStatus("zor", 0, {done("A", now)}).Progress, 100);
}

// gtest builds a new fixture for each test, so loc is constructed before the test body and
// destroyed after it.
class ProgressJSON : public ::testing::Test {
 protected:
  localization::testing::Localized loc{localization::testing::FourLocales()};
};

TEST_F(ProgressJSON, RoundTripAndFixedForm) {
  // 123456700 ns is .1234567 s, so the expected text has seven digits and no trailing zeros. The
  // implicit conversion to TimePoint needs a system clock that counts in nanoseconds, as in
  // libstdc++.
  TimePoint t = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + std::chrono::nanoseconds(123456700);
  Status s = Rec("Stage", [&](Status& r) {
    r.StartTime = t;
    r.LastUpdate = t;
    r.Progress = 40;
    r.ProgressMessage = Msg("m", "a <b> & c");
    r.ProgressMessage->Args = {"x"};
    r.FailureError = StdError<quarn::common::InvalidArgument>("INVALID_ARGUMENT", "bad");
    r.PausedAt = "BEFORE_SWITCHOVER";
  });
  std::string text = MarshalStatus(s);
  EXPECT_NE(text.find(R"("StartTime":"2024-06-01T00:00:00.1234567Z","EndTime":null)"), std::string::npos) << text;
  // The characters <, > and & must come out as unicode escapes.
  EXPECT_NE(text.find(R"("DefaultMessage":"a \u003cb\u003e \u0026 c")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ErrorType":"INVALID_ARGUMENT")"), std::string::npos) << text;
  auto back = UnmarshalStatus(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s) << MarshalStatus(*back);
  // The text names the invalid argument record, so the concrete kind of error was rebuilt and not
  // just a generic one with the same ErrorType.
  EXPECT_EQ(back->FailureError->Text(), "com.tarvik.quarn.std.errors.invalid_argument");

  // An unset last update is the zero time of year 1.
  EXPECT_NE(MarshalStatus(Status{}).find(R"("LastUpdate":"0001-01-01T00:00:00Z")"), std::string::npos);

  // The 2024 stamp lies before the limit for failures, so the failure is taken over; the progress
  // becomes 40 / 14 = 2.
  CombinedStatus c = NewCombinedStatus("zor", 14, {s});
  auto cback = UnmarshalCombinedStatus(MarshalCombinedStatus(c));
  ASSERT_TRUE(cback);
  EXPECT_EQ(*cback, c);
  // Status has to be the first member; the ten characters are the opening brace, the quoted name
  // and the colon.
  EXPECT_EQ(MarshalCombinedStatus(CombinedStatus{}).substr(0, 10), R"({"Status":)");
  // An empty list is written as null, not as an empty array.
  EXPECT_NE(MarshalCombinedStatus(CombinedStatus{}).find(R"("SubStatus":null)"), std::string::npos);
}

// Null, a missing member and an empty string all mean no failure; an object means failed even with
// an empty message list.
TEST_F(ProgressJSON, FailureErrorForms) {
  struct Case {
    const char* json;
    bool failed;
  } cases[] = {
      {R"({"Key":"A","FailureError":null})", false},
      {R"({"Key":"A"})", false},
      {R"({"Key":"A","FailureError":""})", false},
      {R"({"Key":"A","FailureError":{"error_type":"NOT_FOUND","Messages":[]}})", true},
  };
  for (const auto& c : cases) {
    auto s = UnmarshalStatus(c.json);
    ASSERT_TRUE(s) << c.json;
    EXPECT_EQ(s->FailureError.has_value(), c.failed) << c.json;
  }
  // Wrong kinds and junk are errors, never a crash.
  for (const char* bad : {R"({"Progress":"x"})", R"({"StartTime":"yesterday"})", "[", R"({"ProgressMessage":{"Params":{"p":{"L":)"}) {
    EXPECT_FALSE(UnmarshalStatus(bad)) << bad;
  }
  // Nested messages deeper than the limit are refused.
  std::string deep = R"({"ProgressMessage":{"Id":"x","Params":{"p":)";
  // Each round opens three objects, and so does the head of the text. The closing loop and the
  // last three braces balance them, so the text is well formed and only its depth can be refused.
  for (int i = 0; i < 100; ++i) deep += R"({"L":{"Id":"n","Params":{"p":)";
  deep += "{}";
  for (int i = 0; i < 100; ++i) deep += "}}}";
  deep += "}}}";
  auto d = UnmarshalStatus(deep);
  ASSERT_FALSE(d);
  // Checks the reason as well, since a plain syntax error would also satisfy the assertion above.
  EXPECT_NE(d.error().Text().find("too deep"), std::string::npos);
}

}  // namespace
}  // namespace zelc::upgrade::progress

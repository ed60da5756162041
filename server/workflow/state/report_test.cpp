/*
 * Checks the reports against golden files, a capturing logger and a temporary folder. ReportTest
 * builds a two-pool definition and a hand-written event history with fixed times, and
 * ReportFileTest adds the folder and a ReportDirectory pointing to it. The expected text for the
 * file and log tests comes from createReport itself, so the golden test is the one that pins the
 * wording. Tests that swap the process logger put the default one back.
 */
#include "server/workflow/state/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <cstdlib>

#include "base/gotext.h"
#include <filesystem>

#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/workflow/state/codec.h"
#include "quarnrt/log/logger.h"
#include "server/logger/bounds.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "tests/testutil/testutil.h"

namespace zelc::workflow::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::COMPLETE;
using process::ERROR;
using process::READY;
using process::RUN;

// The activity does no work; the fixture writes the events by hand.
process::ObjectPtr A(const std::string& name) {
  return process::Activity([](const Context&) { return process::ExecResult{}; }, name);
}

std::string GoldenDir() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  return (src != nullptr ? std::string(src) + "/server/workflow/state" : std::string(".")) +
         "/testdata/report";
}

// Compares with the golden file; ZELC_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& text) {
  std::string path = GoldenDir() + "/" + name;
  // With the variable set, the file is written and then read back, so the comparison passes for
  // whatever text came in. Such a run proves nothing about the content.
  if (std::getenv("ZELC_UPDATE_GOLDEN") != nullptr) testutil::WriteFile(path, text);
  EXPECT_EQ(text, testutil::ReadFile(path)) << name;
}

// Ends every line with a newline, the last one too, just as WriteLines does; the file tests
// compare the two byte for byte.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fetch = A("fetch")->With(process::BeginSpan("phase"), process::OnErrorRetry(2));
    fetch->When("skip", A("skipper"));
    auto join = std::make_shared<process::Object>();
    join->Name = "join";
    join->Spec = std::make_shared<process::SyncSpec>();
    join->With(process::EndSpan("phase"));
    auto x = A("x")->With(process::Span("phase", "inner"));
    // The name has 70 characters. A listing line that holds it after 12 characters of number,
    // indent and star passes the 80 columns the summary pads to, so this covers a line that pushes
    // its times to the right.
    auto y = A("a-very-long-activity-name-that-goes-past-eighty-columns-of-the-summary")
                 ->With(process::Span("outer-only", "child"));
    auto main = process::CreatePool("main", {process::Label("start"), fetch, process::Split("par", {x, y}), join});
    auto other = process::CreatePool("other", {process::Label("o"), A("idle")});
    // The lines below dereference both pools, so a failed build has to end the setup here.
    ASSERT_TRUE(main && other);
    def_ = process::Process{"upgrade", {*main, *other}};

    st_.ExecutionID = "u-1";
    st_.PoolName = "main";
    st_.Env = env::NewEnv();
    st_.Pools = std::make_shared<PoolMap>();
    auto p = Pool::New();
    (*st_.Pools)["main"] = p;
    const process::Pool& m = def_.Pools[0];
    // Files an event under an object with a chosen time. Pool::AddEvent would stamp the current
    // time, which no golden file could match. The result is the new event's ID, for use as a
    // parent or as an outcome key.
    auto ev = [&](const std::string& id, std::int64_t parent, std::chrono::milliseconds at,
                  process::State s) {
      Event e;
      e.ID = ++p->EventID;
      e.ParentID = parent;
      e.Timestamp = t0_ + at;
      e.State = s;
      e.Object = m.Index.at(id);
      (*p->Events)[id].push_back(e);
      return e.ID;
    };
    // IDs count up from 1 in the order of these calls, and the literal parents rely on that:
    // parent 4 is the ERROR event. A call put in between shifts the later numbers, and the golden
    // files with them.
    ev("1", 0, 0ms, {RUN, 0});
    ev("2", 1, 0ms, {READY, 0});
    auto run1 = ev("2", 2, 100ms, {RUN, 0});
    ev("2", run1, 1100ms, {ERROR, 0});
    (*p->Outcomes)[run1] = "boom";
    ev("2", 4, 1100ms, {READY, 0});
    // The second attempt of the same object. Notify leaves the run going, and the Wait event 100
    // ms later closes it.
    ev("2", 5, 1200ms, {RUN, process::Notify});
    ev("2", 6, 1300ms, {RUN, process::Wait});
    ev("2", 7, 3204ms, {COMPLETE, 0});
    ev("3", 8, 3204ms, {READY, 0});
    ev("3[1].1", 9, 3300ms, {READY, 0});
    ev("3[1].1", 10, 3400ms, {RUN, 0});
    ev("3[1].1", 11, 125000ms, {COMPLETE, 0});
    ev("3[2].1", 9, 3300ms, {READY, 0});
    // This branch never completes, so its wall time is 100 ms and its run time 0. The Active entry
    // set below for the same object makes the header of "main" read RUN.
    ev("3[2].1", 13, 3400ms, {RUN, 0});
    ev("4", 12, 125500ms, {READY, process::Ignore});
    (*p->Active)["3[2].1"] = {RUN, 0};
    (*p->Wait)["2"] = {COMPLETE, 0};
  }

  process::Process def_;
  Process st_;
  // A fixed start keeps the timestamps equal on each run. The cast brings the sum to the
  // resolution of Time.
  Time t0_ = std::chrono::time_point_cast<Time::duration>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} +
                                                          3h + 4min + 5s);
};

TEST_F(ReportTest, ReportsMatchTheirGoldenFiles) {
  auto [events, summary] = createReport(def_, "", st_);
  ExpectGolden("events.txt", Join(events));
  ExpectGolden("summary.txt", Join(summary));
  // The optional and the trailing newline give the same form that WriteReportFile puts into
  // perf.json.
  ExpectGolden("perf.json", JSON(std::optional(CreatePerfReport(def_, st_))) + "\n");
  // One pool alone numbers from 001 without a separator.
  auto other = Print(def_, "other", false, st_);
  ASSERT_EQ(other.size(), 4u);
  // The state holds no record for "other", so the header shows IDLE, and it lacks "(current)"
  // because PoolName is "main".
  EXPECT_EQ(other[0], "001 [upgrade], ID: u-1, POOL [ other ], IDLE");
}

// The events report is one listing: the log's burst limit leaves none of
// its lines out, even when a caller's request is what writes it.
TEST_F(ReportTest, TheEventsListingIsLoggedWhole) {
  // Records the message texts in the order they arrive.
  struct Lines : pkg::logger::Output {
    void Write(const pkg::logger::Entry& e) override { msgs.emplace_back(e.message); }
    std::vector<std::string> msgs;
  };
  auto lines = std::make_shared<Lines>();
  lines->level = pkg::logger::Level::Info;
  // The bounded output wraps the recorder, so an entry has to get past its limits to be seen by
  // the test.
  logger::SetProcessLoggerForTest(logger::Logger(logger::NewBoundedOutput(lines, {3, std::chrono::seconds(5), {}})));
  // The destructor puts the default logger back however the test ends, so later tests do not log
  // into this recorder.
  struct Restore {
    ~Restore() { logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }
  } restore;
  quarn::log::CallerScope serving;
  WriteReportLog(Context(), def_, "", st_);
  // Comparing the whole vectors catches a dropped line, an extra one and a change of order alike.
  EXPECT_EQ(lines->msgs, createReport(def_, "", st_).first);
}

TEST(Report, Durations) {
  Time t0{};
  auto evs = [&](std::vector<std::pair<int, process::State>> spec) {
    std::vector<Event> out;
    // The IDs can stay 0 and the object null, because getDuration reads only the timestamp and the
    // state.
    for (auto [ms, s] : spec) out.push_back(Event{0, 0, t0 + std::chrono::milliseconds(ms), s, nullptr});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string wall, run;
  };
  // The times are in milliseconds. In "a wait closes the run" the wall time is 3000 - 0, while the
  // run ends at the Wait event after 1000. "-1ns" is the unrounded mark for no events, as opposed
  // to "0s" for a single one.
  const Case cases[] = {
      {"none", {}, "-1ns", "-1ns"},
      {"one event", evs({{0, {RUN, 0}}}), "0s", "0s"},
      {"notify keeps running", evs({{0, {RUN, 0}}, {1000, {RUN, process::Notify}}, {3000, {COMPLETE, 0}}}), "3s", "3s"},
      {"a wait closes the run", evs({{0, {RUN, 0}}, {1000, {RUN, process::Wait}}, {3000, {COMPLETE, 0}}}), "3s", "1s"},
      {"open at the end", evs({{0, {READY, 0}}, {400, {RUN, 0}}}), "400ms", "0s"},
      {"rounded", evs({{0, {RUN, 0}}, {1, {COMPLETE, 0}}}), "1ms", "1ms"},
  };
  for (const Case& c : cases) {
    auto [wall, run] = getDuration(c.events);
    EXPECT_EQ(FormatDuration(wall), c.wall) << c.name;
    EXPECT_EQ(FormatDuration(run), c.run) << c.name;
  }
}

class ReportFileTest : public ReportTest {
 protected:
  // logs_ has to stay above rd_: members are initialized in order of declaration, and rd_ takes
  // its path from logs_.
  testutil::TempDir logs_;
  ReportDirectory rd_{logs_.path().string(), "report", [](const std::string& id) { return id; }};
};

TEST_F(ReportFileTest, WritesTheThreeFilesAndMovesTheLink) {
  WriteReportFile(Context(), rd_, def_, st_);
  auto [events, summary] = createReport(def_, "", st_);
  EXPECT_EQ(testutil::ReadFile(logs_ / "u-1/events.txt"), Join(events));
  EXPECT_EQ(testutil::ReadFile(logs_ / "u-1/summary.txt"), Join(summary));
  EXPECT_EQ(testutil::ReadFile(logs_ / "u-1/perf.json"), testutil::ReadFile(GoldenDir() + "/perf.json"));
  EXPECT_EQ(fs::read_symlink(logs_ / "report"), "./u-1");
  // mkdir applies the process umask, so this holds with a umask such as 022 but not with 077,
  // which would leave 0700.
  EXPECT_EQ(fs::status(logs_ / "u-1").permissions() & fs::perms::all, fs::perms(0755));

  Process next = st_;
  next.ExecutionID = "u-2";
  // A fresh map replaces the one shared with st_ by the copy. With no pools in it there are no
  // spans, hence the "null" in perf.json.
  next.Pools = std::make_shared<PoolMap>();
  WriteReportFile(Context(), rd_, def_, next);
  EXPECT_EQ(fs::read_symlink(logs_ / "report"), "./u-2");
  EXPECT_EQ(testutil::ReadFile(logs_ / "u-2/perf.json"), "null\n");
  // Moving the link leaves the report of the earlier execution in place.
  EXPECT_TRUE(fs::exists(logs_ / "u-1/events.txt"));
}

// The execution identifier can come from the peer: it must stay one
// directory inside the report folder.
TEST_F(ReportFileTest, IdentifiersThatLeaveTheFolderAreRefused) {
  // The three cases cover a way out of the folder, a nested path and the parent itself.
  for (const char* id : {"../escape", "a/b", ".."}) {
    Process bad = st_;
    bad.ExecutionID = id;
    WriteReportFile(Context(), rd_, def_, bad);
  }
  EXPECT_FALSE(fs::exists(logs_.path().parent_path() / "escape"));
  // An empty folder shows that the refusal comes before mkdir and before the link is touched.
  EXPECT_TRUE(fs::is_empty(logs_.path()));
  // No directory: nothing at all; no link name: the files but no link.
  WriteReportFile(Context(), ReportDirectory{"", "report", rd_.Name}, def_, st_);
  EXPECT_TRUE(fs::is_empty(logs_.path()));
  WriteReportFile(Context(), ReportDirectory{rd_.Dir, "", rd_.Name}, def_, st_);
  EXPECT_TRUE(fs::exists(logs_ / "u-1/summary.txt"));
  EXPECT_FALSE(fs::exists(logs_ / "report"));
}

// Events of an engine that no reset has given an execution yet: no report
// and no log line, however many events there are.
TEST_F(ReportFileTest, AnExecutionWithoutIDWritesNothingQuietly) {
  struct Sink : pkg::logger::Output {
    void Write(const pkg::logger::Entry&) override { ++lines; }
    std::atomic<int> lines = 0;
  };
  auto sink = std::make_shared<Sink>();
  // The lowest level lets even trace entries reach the counter, so zero means that nothing was
  // logged at all.
  sink->level = pkg::logger::Level::Trace;
  logger::SetProcessLoggerForTest(logger::Logger(sink));
  Process none = st_;
  none.ExecutionID = "";
  for (int i = 0; i < 3; ++i) WriteReportFile(Context(), rd_, def_, none);
  logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
  EXPECT_EQ(sink->lines.load(), 0);
  EXPECT_TRUE(fs::is_empty(logs_.path()));
}

}  // namespace
}  // namespace zelc::workflow::state

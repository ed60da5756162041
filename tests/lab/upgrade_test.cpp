#include "tests/lab/upgrade.h"

#include "server/component/patchrunner/config/config.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/util/checksum/checksum.h"
#include "server/util/exec/exec.h"
#include "tests/pg/server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace zelc::lab {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string OutputOf(const std::string& c) {
  std::string out;
  if (FILE* f = ::popen(c.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

std::string TextOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int ShellStatus(const std::string& c) {
  int rc = std::system(c.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Bin() { return Description::Default().standins; }

class Scratch {
 public:
  Scratch() {
    dir_ = fs::temp_directory_path() / ("lab-standins-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/hooks");
  }
  ~Scratch() { fs::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The lab's services: the hook of a service acts on the appliance, a
// failing hook fails the call and leaves the state, and the lab records
// when the services stopped and started.
TEST(LabStandIns, ServiceControlRunsTheHooksAndRecordsTheSwitchover) {
  Scratch s;
  const std::string d = s.dir();
  std::ofstream(d + "/services") << "tarvik-zpostgres kmon STARTED AUTOMATIC 0\nenvoy kmon STARTED AUTOMATIC 0\n"
                                    "sshd os STARTED AUTOMATIC 0\n";
  std::ofstream(d + "/hooks/tarvik-zpostgres") << "#!/bin/sh\necho \"$1\" >> " + d + "/db\n[ ! -e " + d + "/broken ] \n";
  fs::permissions(d + "/hooks/tarvik-zpostgres", fs::perms::owner_all);
  const std::string env = "ZELC_FAKE_SERVICES=" + d + "/services ZELC_FAKE_SERVICE_HOOKS=" + d +
                          "/hooks ZELC_LAB_EVENTS=" + d + "/events ZELC_LAB_APPLIANCE=source ";
  ASSERT_EQ(ShellStatus(env + Quote(Bin() + "/service-control") + " --stop --all >/dev/null"), 0);
  EXPECT_EQ(TextOf(d + "/db"), "stop\n");
  EXPECT_EQ(TextOf(d + "/services"), "tarvik-zpostgres kmon STOPPED AUTOMATIC 0\nenvoy kmon STOPPED AUTOMATIC 0\n"
                                       "sshd os STARTED AUTOMATIC 0\n");
  std::string ev = TextOf(d + "/events");
  double end = 0, begin = 0;
  char what[64] = {0}, who[64] = {0};
  ASSERT_EQ(std::sscanf(ev.c_str(), "%lf %63s %63s %lf", &end, who, what, &begin), 4) << ev;
  EXPECT_STREQ(who, "source");
  EXPECT_STREQ(what, "service-stop");
  EXPECT_LE(begin, end);
  EXPECT_NE(ev.find(" tarvik-zpostgres envoy\n"), std::string::npos) << ev;

  // The database that will not start fails the start and stays stopped.
  std::ofstream(d + "/broken") << "";
  EXPECT_NE(ShellStatus(env + Quote(Bin() + "/service-control") + " --start tarvik-zpostgres 2>/dev/null >/dev/null"), 0);
  EXPECT_EQ(TextOf(d + "/db"), "stop\nstart\n");
  EXPECT_NE(TextOf(d + "/services").find("tarvik-zpostgres kmon STOPPED"), std::string::npos);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), '\n'), 1);
  EXPECT_EQ(TextOf(d + "/events"), ev);

  // A stop waits while the lab's writer holds its lock, as a service lets
  // its write in flight finish: nothing stopped nor recorded until then.
  fs::remove(d + "/broken");
  ASSERT_EQ(ShellStatus(env + Quote(Bin() + "/service-control") + " --start --all >/dev/null"), 0);
  ev = TextOf(d + "/events");
  const std::string lock = d + "/writer.lock";
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  int stopped = -1;
  std::thread stop([&] { stopped = ShellStatus("ZELC_LAB_WRITER_LOCK=" + lock + " " + env + Quote(Bin() + "/service-control") + " --stop envoy >/dev/null"); });
  // The stop is waiting once a flock holds the writer's lock file open.
  auto waiting = [&] {
    for (const auto& p : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (TextOf(p.path().string() + "/comm") == "flock\n" && fs::read_symlink(p.path() / "fd" / "9", ec) == lock) return true;
    }
    return false;
  };
  bool saw = false;
  for (int i = 0; i < 6000 && !(saw = waiting()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw);
  EXPECT_NE(TextOf(d + "/services").find("envoy kmon STARTED"), std::string::npos);
  EXPECT_EQ(TextOf(d + "/events"), ev);
  ::close(fd);
  stop.join();
  EXPECT_EQ(stopped, 0);
  EXPECT_NE(TextOf(d + "/services").find("envoy kmon STOPPED"), std::string::npos);
  EXPECT_NE(TextOf(d + "/events").substr(ev.size()).find(" service-stop "), std::string::npos);
}

// A service tool whose answer cannot be written (the service's capture file
// on a full disk) fails, as a program's failed write does: answered empty
// with success, the listing was a source without services, whose
// switchover stopped none and went on while they wrote.
TEST(LabStandIns, AnAnswerTheServiceToolsCannotWriteFailsTheCall) {
  Scratch s;
  const std::string d = s.dir();
  std::ofstream(d + "/services") << "zelc kmon STARTED AUTOMATIC 0\nyultd kmon STARTED AUTOMATIC 0\n"
                                    "sshd os STARTED AUTOMATIC 0\n";
  const std::string env = "ZELC_FAKE_SERVICES=" + d + "/services ";
  const struct {
    const char* call;
    const char* answer;  // a line of what it prints when it can
  } calls[] = {
      {"service-control --list-services", "yultd  (kmon)"},
      {"service-control --stop yultd", "Operation --stop completed"},
      {"kmon-cli -l", "yultd STOPPED"},
      {"kmon-cli -s yultd", "RunState:  STOPPED"},
  };
  for (const auto& c : calls) {
    EXPECT_NE(ShellStatus(env + Quote(Bin()) + "/" + c.call + " >/dev/full 2>&1"), 0) << c.call;
    EXPECT_EQ(ShellStatus(env + Quote(Bin()) + "/" + c.call + " >" + Quote(d + "/out") + " 2>&1"), 0) << c.call;
    EXPECT_NE(TextOf(d + "/out").find(c.answer), std::string::npos) << c.call << ": " << TextOf(d + "/out");
  }
}

// The three service tools rewrite one services file: side by side, every
// change stays and no line is lost.
TEST(LabStandIns, RewritesSideBySideKeepEveryChange) {
  Scratch s;
  const std::string d = s.dir();
  constexpr int kServices = 24;
  {
    std::ofstream f(d + "/services");
    for (int i = 0; i < kServices; ++i) f << "svc" << i << " kmon STARTED AUTOMATIC 0\n";
  }
  const std::string env = "ZELC_FAKE_SERVICES=" + d + "/services ";
  std::string script;
  for (int i = 0; i < kServices; ++i) {
    const std::string name = "svc" + std::to_string(i);
    script += i % 2 ? env + Quote(Bin() + "/kmon-cli") + " -S MANUAL -U " + name + " & "
                    : env + Quote(Bin() + "/service-control") + " --stop " + name + " >/dev/null & ";
  }
  ASSERT_EQ(ShellStatus(script + "wait"), 0);
  const std::string text = TextOf(d + "/services");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kServices) << text;
  for (int i = 0; i < kServices; ++i) {
    const std::string want = "svc" + std::to_string(i) + (i % 2 ? " kmon STARTED MANUAL 0\n" : " kmon STOPPED AUTOMATIC 0\n");
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  }
}

TEST(LabUpgradeParts, ProgressAndStateTimes) {
  EXPECT_EQ(ProgressLine(R"({"status":"RUNNING","current_state":"PREPARING","progress":{"total":200,"completed":50,)"
                         R"("message":{"id":"m","default_message":"Replicating files","args":[]}}})"),
            "PREPARING 25% RUNNING Replicating files");
  EXPECT_EQ(ProgressLine(R"({"status":"PENDING"})"), "- - PENDING");
  EXPECT_EQ(ProgressLine("<html>"), "");
  // States in the order they started; one still running has no time yet.
  std::string ctx = R"({"CombinedStatus":{"SubStatus":[
    {"Key":"Stage","StartTime":"2026-12-17T10:00:10.5Z","EndTime":"2026-12-17T10:01:00Z","Progress":100,"FailureError":null},
    {"Key":"Initialize","StartTime":"2026-12-17T11:00:00+01:00","EndTime":"2026-12-17T10:00:10.5Z","Progress":100},
    {"Key":"PostUpgrade","StartTime":"2026-12-17T10:02:00Z","EndTime":"0001-01-01T00:00:00Z","Progress":40},
    {"Key":"Cancel","StartTime":"0001-01-01T00:00:00Z"}]}})";
  auto states = StateSeconds(ctx);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].first, "Initialize");
  EXPECT_DOUBLE_EQ(states[0].second, 10.5);
  EXPECT_EQ(states[1].first, "Stage");
  EXPECT_DOUBLE_EQ(states[1].second, 49.5);
  EXPECT_LT(states[2].second, 0);
  EXPECT_TRUE(StateSucceeded(ctx, "Stage"));
  EXPECT_FALSE(StateSucceeded(ctx, "PostUpgrade"));
  EXPECT_FALSE(StateSucceeded(R"({"CombinedStatus":{"SubStatus":[{"Key":"PostUpgrade","StartTime":"2026-12-17T10:02:00Z",
    "EndTime":"2026-12-17T10:03:00Z","Progress":100,"FailureError":{"Message":"x"}}]}})", "PostUpgrade"));
  // A span of the service's log: the first start, the first end after it.
  const std::string log =
      "2026-12-17T22:27:41.000Z INFO zelc 1 [x.cpp:1] Initial replication is complete.\n"
      "2026-12-17T22:27:41.500Z INFO zelc 1 [x.cpp:2] Starting file replication\n"
      "garbage line Initial replication is complete.\n"
      "2026-12-17T22:27:43.750Z INFO zelc 1 [x.cpp:3] Initial replication is complete.\n"
      "2026-12-17T22:28:00.000Z INFO zelc 1 [x.cpp:2] Starting file replication\n";
  EXPECT_NEAR(LogSpan(log, "Starting file replication", "Initial replication is complete."), 2.25, 1e-3);
  EXPECT_LT(LogSpan(log, "Starting file replication", "never logged"), 0);
  EXPECT_LT(LogSpan("", "a", "b"), 0);
  // The first line with the text from a time on (the database's catch-up
  // ends at the first one after Prepare started).
  const double t0 = LogTimeAfter(log, 0, "Starting file replication");
  ASSERT_GT(t0, 0);
  EXPECT_NEAR(LogTimeAfter(log, t0, "Initial replication is complete.") - t0, 2.25, 1e-3);
  EXPECT_NEAR(t0 - LogTimeAfter(log, 0, "Initial replication is complete."), 0.5, 1e-3);
  EXPECT_LT(LogTimeAfter(log, t0 + 60, "Starting file replication"), 0);
  EXPECT_NEAR(StateStart(ctx, "Stage") - StateStart(ctx, "Initialize"), 10.5, 1e-3);
  EXPECT_LT(StateStart(ctx, "Expand"), 0);
}

// Whether the source's services were stopped, from the lab's events: the
// check of a completed upgrade takes it from there, since a source powered
// off at the end says nothing of services that ran through the switchover.
TEST(LabUpgradeParts, TheServicesStoppedAsTheEventsShow) {
  const struct {
    const char* what;
    const char* events;
    double stoppedAt;  // negative: they run
  } rows[] = {
      {"no event", "", -1},
      {"the switchover's stop", "100.5 source service-stop 100.2 yultd mirvod\n101 source poweroff\n", 100.5},
      {"only the target's", "100.5 target service-stop 100.2 yultd\n", -1},
      {"started again by a cancel", "100 source service-stop 99 yultd\n120 source service-start 119 yultd\n", -1},
      {"stopped again by a later run",
       "100 source service-stop 99 yultd\n120 source service-start 119 yultd\n200 source service-stop 199 yultd\n"
       "210 target service-start 209 yultd\n",
       200},
      {"lines that are no events", "garbage\nsource service-stop\n\n100 source service-stop 99 yultd\n", 100},
  };
  for (const auto& r : rows) {
    const double at = ServicesStoppedAt(r.events, "source");
    if (r.stoppedAt < 0) {
      EXPECT_LT(at, 0) << r.what;
    } else {
      EXPECT_DOUBLE_EQ(at, r.stoppedAt) << r.what;
    }
  }
}

TEST(LabUpgradeParts, StepsCountTheActivitiesALogNamesFromAStart) {
  const std::string log =
      "2026-12-28T10:11:15.500Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=137] before the start\n"
      "2026-12-28T10:11:15.702Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=138] Waiting\n"
      "2026-12-28T10:11:15.708Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=138] the same step\n"
      "2026-12-28T10:11:15.710Z INFO zelc 1 [kr] [a.cpp:1] no step\n"
      "2026-12-28T10:11:15.720Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=116[1].4] a nested one\n"
      "2026-12-28T10:11:15.730Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=40 opID=-*validator] with an operation\n"
      "garbage [ObjectID=99] unstamped\n"
      "2026-12-28T10:11:15.740Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=41]\n";
  const double start = 1798452675.7;  // 2026-12-28T10:11:15.700Z
  std::set<std::string> ids;
  AddSteps(log, start, &ids);
  EXPECT_EQ(ids, (std::set<std::string>{"138", "116[1].4", "40", "41"}));
  AddSteps(log, start, &ids);  // read again: nothing new
  EXPECT_EQ(ids.size(), 4u);
}

// The database's catch-up is seen by whichever came first: the service's
// poll every 10 s (which a writer at work rarely finds at 0) or the lab's
// own watch of the source; a sight from before Prepare's start is not this
// run's.
TEST(LabUpgradeParts, TheDatabaseCatchUpIsTheFirstSight) {
  EXPECT_DOUBLE_EQ(CatchUpSeconds(100, 130, 112), 12);
  EXPECT_DOUBLE_EQ(CatchUpSeconds(100, 110, 112), 10);
  EXPECT_DOUBLE_EQ(CatchUpSeconds(100, -1, 112), 12);  // the service's poll never saw it
  EXPECT_DOUBLE_EQ(CatchUpSeconds(100, 120, -1), 20);
  EXPECT_DOUBLE_EQ(CatchUpSeconds(100, 100, -1), 0);   // exactly at the start
  EXPECT_LT(CatchUpSeconds(100, 99, -1), 0);           // an earlier run's
  EXPECT_LT(CatchUpSeconds(100, -1, -1), 0);
}

// The lab's watch of the database's catch-up: the standby has replayed
// past where the source stood as the copy ended. A source that writes
// without pause never shows a lag of 0, and is caught up all the same.
TEST(LabUpgradeParts, TheWatchSeesTheCatchUpOfABusySource) {
  using Look = CatchUpWatch::Look;
  const struct {
    const char* what;
    std::vector<Look> looks;
    double want;  // negative: not caught up
    int64_t mark;
  } rows[] = {
      {"a busy source: the standby passes the copy's end, never the source",
       {{1, true, false, 0, 100}, {2, true, false, 0, 200}, {3, false, false, 0, 300}, {4, false, true, 0, 400},
        {5, false, true, 250, 500}, {6, false, true, 320, 600}, {7, false, true, 620, 700}},
       6, 300},
      {"the copy unseen (too short for a look): the mark at the standby's first sight",
       {{1, false, false, 0, 100}, {2, false, true, 50, 200}, {3, false, true, 199, 300}, {4, false, true, 200, 400}},
       4, 200},
      {"a copy made again starts its mark again",
       {{1, true, false, 0, 100}, {2, false, false, 0, 200}, {3, true, false, 0, 300}, {4, false, true, 250, 400},
        {5, false, true, 400, 500}},
       5, 400},
      {"the standby gone: no catch-up until it is back",
       {{1, true, false, 0, 100}, {2, false, false, 0, 200}, {3, false, false, 900, 300}, {4, false, true, 200, 400}},
       4, 200},
      {"nothing started yet", {{1, false, false, 0, 100}, {2, false, false, 0, 200}}, -1, -1},
      {"the standby behind the copy's end", {{1, true, false, 0, 100}, {2, false, true, 99, 100}}, -1, 100},
  };
  for (const auto& r : rows) {
    CatchUpWatch w;
    for (const auto& l : r.looks) w.Add(l);
    EXPECT_DOUBLE_EQ(w.At(), r.want) << r.what;
    EXPECT_EQ(w.Mark(), r.mark) << r.what;
  }
  {
    // When the mark was read: the first look after the copy.
    CatchUpWatch w;
    w.Add({1, true, false, 0, 100});
    w.Add({2, false, false, 0, 200});
    w.Add({3, false, true, 0, 300});
    EXPECT_DOUBLE_EQ(w.MarkAt(), 2);
  }
  // The first sight counts; later looks change nothing.
  CatchUpWatch w;
  w.Add({1, false, true, 10, 10});
  w.Add({2, true, false, 0, 20});
  w.Add({3, false, true, 30, 30});
  EXPECT_DOUBLE_EQ(w.At(), 1);
}

// The plain tools' reference runs both at once, as the upgrade replicates
// both: each stand-in waits (bounded) for the other to have started, so
// the two overlap only when run side by side, whatever the machine's pace.
TEST(LabUpgradeParts, ThePlainToolsRunSideBySide) {
  const struct {
    const char* what;
    bool firstOk, secondOk;
  } rows[] = {{"both copy", true, true}, {"the first fails", false, true}, {"the second fails", true, false}};
  for (const auto& r : rows) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    struct Span {
      Clock::time_point start, end;
    } spans[2];
    auto standIn = [&](int i, bool ok) {
      return [&, i, ok] {
        std::unique_lock l(mu);
        spans[i].start = Clock::now();
        ++started;
        cv.notify_all();
        // Bounded, so that tools run one after the other end the test.
        cv.wait_for(l, std::chrono::seconds(30), [&] { return started == 2; });
        spans[i].end = Clock::now();
        return ok;
      };
    };
    const auto called = Clock::now();
    const double took = SideBySide(standIn(0, r.firstOk), standIn(1, r.secondOk));
    const auto returned = Clock::now();
    ASSERT_EQ(started, 2) << r.what;
    EXPECT_TRUE(spans[0].start < spans[1].end && spans[1].start < spans[0].end)
        << r.what << ": the two ran one after the other";
    if (!r.firstOk || !r.secondOk) {
      EXPECT_LT(took, 0) << r.what;
      continue;
    }
    // From before either started until the later of them ends.
    const auto later = std::max(spans[0].end, spans[1].end), earlier = std::min(spans[0].start, spans[1].start);
    EXPECT_GE(took, std::chrono::duration<double>(later - earlier).count()) << r.what;
    EXPECT_LE(took, std::chrono::duration<double>(returned - called).count()) << r.what;
  }
}

// Both replications have caught up once the later of the two has: from
// the start of the first replication state; a catch-up not seen after
// the start (not seen at all, or an earlier run's) leaves none.
TEST(LabUpgradeParts, BothCatchUpsEndAtTheLaterOfThem) {
  const struct {
    const char* what;
    double start, dbAt, filesAt, want;  // want negative: none
  } rows[] = {
      {"the database last", 100, 130.5, 112, 30.5},
      {"the files last", 100, 112, 140, 40},
      {"both at once", 100, 120, 120, 20},
      {"at the start", 100, 100, 100, 0},
      {"the database not seen", 100, -1, 112, -1},
      {"the files not seen", 100, 112, -1, -1},
      {"an earlier run's files", 100, 112, 99, -1},
      {"no replication state", -1, 112, 120, -1},
  };
  for (const auto& r : rows) {
    const double got = BothCaughtUpSeconds(r.start, r.dbAt, r.filesAt);
    if (r.want < 0) {
      EXPECT_LT(got, 0) << r.what;
    } else {
      EXPECT_DOUBLE_EQ(got, r.want) << r.what;
    }
  }
  // Then to the switchover's start: a start seen before the catch-up was
  // (the lab's watch is late by its poll) is ready at once.
  EXPECT_DOUBLE_EQ(SecondsAfter(130.5, 136), 5.5);
  EXPECT_DOUBLE_EQ(SecondsAfter(130.5, 130.4), 0);
  EXPECT_LT(SecondsAfter(130.5, -1), 0);
  EXPECT_LT(SecondsAfter(-1, 136), 0);
}

// The figures' lines for the catch-up of both, the switchover's readiness
// and the whole upgrade, with the ratio to the plain tools side by side.
TEST(LabUpgradeParts, TheFiguresGiveBothCatchUpsAgainstThePlainToolsSideBySide) {
  const struct {
    const char* what;
    double both, sideBySide, ready, upgrade;
    std::vector<std::string> lines;
    double idle = -1;  // the plain tools on the idle database, at a real size
  } rows[] = {
      {"all seen", 17.25, 10, 0.42, 95.04,
       {"catch-up of both: 17.2 s, pg_basebackup and rsync -a side by side: 10.0 s (1.73x)\n",
        "switchover ready: 0.4 s after the catch-up\n", "upgrade: 95.0 s from apply to UPGRADED\n"}},
      {"as fast as the tools", 9.3, 9.3, 0, 60,
       {"catch-up of both: 9.3 s, pg_basebackup and rsync -a side by side: 9.3 s (1.00x)\n",
        "switchover ready: 0.0 s after the catch-up\n"}},
      {"no reference", 9.3, -1, 1, 60, {"catch-up of both: 9.3 s, pg_basebackup and rsync -a side by side: not seen\n"}},
      {"a real size, the reference beside the busy database", 10.5, 9.5, 0.5, 30,
       {"catch-up of both: 10.5 s, pg_basebackup and rsync -a side by side: 9.5 s (1.11x)\n",
        "the plain tools side by side above ran beside the busy database; on the idle database: 7.5 s (1.40x)\n"},
       7.5},
      {"not caught up", -1, 10, -1, -1,
       {"catch-up of both: not seen, pg_basebackup and rsync -a side by side: 10.0 s\n",
        "switchover ready: not seen after the catch-up\n", "upgrade: not seen from apply to UPGRADED\n"}},
  };
  for (const auto& r : rows) {
    UpgradeReport rep;
    rep.bothCatchUp = r.both;
    rep.sideBySide = r.sideBySide;
    rep.sideBySideIdle = r.idle;
    rep.switchoverReady = r.ready;
    rep.upgradeSeconds = r.upgrade;
    const std::string f = rep.Figures();
    for (const auto& line : r.lines) EXPECT_NE(f.find(line), std::string::npos) << r.what << ": " << line << f;
    EXPECT_EQ(f.find("seeded:"), std::string::npos) << r.what << ": a run at the lab's size seeds nothing\n" << f;
    EXPECT_EQ(f.find("on the idle database") != std::string::npos, r.idle >= 0) << r.what << "\n" << f;
  }
  // The database's line: against pg_basebackup as the replication runs it,
  // and the program's own defaults beside it.
  UpgradeReport rep;
  rep.dbCatchUp = 12.8;
  rep.dbCatchUpBy = "the lab's watch of the source";
  rep.basebackup = 6.4;
  rep.basebackupPlain = 6.6;
  EXPECT_NE(rep.Figures().find("database catch-up: 12.8 s (seen by the lab's watch of the source), pg_basebackup of the same data "
                               "as the replication runs it: 6.4 s (2.00x), with its own defaults: 6.6 s\n"),
            std::string::npos)
      << rep.Figures();
}

// The lab's writers count a row as written only when its statement said
// so: a statement that fails, or a session that ends or stalls, is not
// acknowledged, and the next statement gets a session again.
TEST(LabPsqlSession, OnlyAStatementThatSucceededIsAcknowledged) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  // A server of its own: the test ends sessions on it.
  std::string dir = "/var/tmp/zelc-lab-psql-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Removed {
    std::string dir;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removed{dir};
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  testpg::Server pg({.dataDir = dir + "/data", .socketDir = dir + "/sock", .listen = "", .netns = "", .settings = {}, .hba = {}});
  ASSERT_TRUE(pg.Init());
  ASSERT_TRUE(pg.Start());
  PsqlSession s(pg.options().bin + "/psql", pg.options().socketDir, "postgres");
  EXPECT_EQ(s.Query("SELECT 1", 20000).value_or("none"), "1\n");
  EXPECT_FALSE(s.Query("SELECT 1/0", 20000)) << "a failed statement";
  EXPECT_EQ(s.Query("SELECT 2", 20000).value_or("none"), "2\n") << "the session goes on after a failed statement";
  EXPECT_FALSE(s.Query("SELECT pg_terminate_backend(pg_backend_pid())", 20000)) << "a session the server ended";
  EXPECT_EQ(s.Query("SELECT 3", 20000).value_or("none"), "3\n") << "a new session after the old one ended";
  EXPECT_FALSE(s.Query("SELECT pg_sleep(30)", 100)) << "a statement that outlasts its bound";
  EXPECT_EQ(s.Query("SELECT 4", 20000).value_or("none"), "4\n") << "a new session after a stalled one";
  // Rows, each a line; a statement that writes gives no output and counts.
  ASSERT_TRUE(s.Query("CREATE TABLE t (i int)", 20000));
  EXPECT_EQ(s.Query("INSERT INTO t SELECT generate_series(1, 3)", 20000).value_or("none"), "");
  EXPECT_EQ(s.Query("SELECT i FROM t ORDER BY i", 20000).value_or("none"), "1\n2\n3\n");
}

// A sized run's plan: about the GB asked of database rows and half as much
// in files, a few thousand small ones and the rest of 1-10 MB, the same
// for every run of a size.
TEST(LabUpgradeParts, ASizedSeedHoldsTheSizeItNames) {
  constexpr double kGiB = 1073741824.0;
  EXPECT_TRUE(PlanSeed(0).tables.empty());
  EXPECT_TRUE(PlanSeed(0).files.empty());
  for (double gb : {0.25, 1.0, 2.0, 4.0}) {
    const SeedPlan p = PlanSeed(gb);
    ASSERT_EQ(p.tables.size(), 3u) << gb;
    EXPECT_EQ(p.tables[0].name, "lab_big");
    // Rows in proportion to the size.
    for (size_t t = 0; t < p.tables.size(); ++t) EXPECT_NEAR(p.tables[t].rows, PlanSeed(1).tables[t].rows * gb, gb + 1) << gb;
    int64_t small = 0, large = 0;
    for (int64_t b : p.files) {
      if (b < (1 << 20)) {
        EXPECT_GE(b, 4 << 10) << gb;
        EXPECT_LE(b, 64 << 10) << gb;
        ++small;
      } else {
        EXPECT_LE(b, 10 << 20) << gb;
        ++large;
      }
    }
    EXPECT_EQ(small, std::llround(2000 * gb)) << gb;
    EXPECT_GT(large, 0) << gb;
    // Half the database's size, to within the last file.
    EXPECT_NEAR(p.FileBytes(), gb * kGiB / 2, 1 << 20) << gb;
    EXPECT_EQ(PlanSeed(gb).files, p.files) << gb;
  }
  const SeedPlan two = PlanSeed(2);
  const int64_t large = std::count_if(two.files.begin(), two.files.end(), [](int64_t b) { return b >= (1 << 20); });
  EXPECT_GE(large, 100);
  EXPECT_LE(large, 500);
}


TEST(LabUpgradeParts, ASlotLeftAfterACancelIsTheServicesUnlessItsSessionIsEnding) {
  const std::string log = "x Ending the database sessions from 192.0.2.102\n";
  const struct {
    const char* row;
    const char* log;
    bool ending;
  } rows[] = {
      {"pg_basebackup_4242 temporary ClientWrite 192.0.2.102", log.c_str(), true},
      {"pg_basebackup_4242 temporary ClientWrite 192.0.2.102", "", false},  // never told to end
      {"pg_basebackup_4242 temporary ClientWrite 192.0.2.103", log.c_str(), false},
      {"pg_basebackup_4242 temporary WalSenderWriteData 192.0.2.102", log.c_str(), false},  // still streaming
      {"pg_basebackup_4242 temporary - -", log.c_str(), false},
      {"rdu_subscription kept ClientWrite 192.0.2.102", log.c_str(), false},
      {"publication rdu_publication kept - -", log.c_str(), false},
      {"pg_basebackup_4242 temporary ClientWrite 192.0.2.102 more", log.c_str(), false},
  };
  for (const auto& r : rows) EXPECT_EQ(SlotEndingWithItsSession(r.row, r.log), r.ending) << r.row << " / " << r.log;
}

// The lab's repository is one the service's own readers take: both
// manifests proved by the signature check's stand-in, the version from the
// RPM manifest matching, the scripts package named with its checksum and
// unpacking to the patch script.
TEST(LabUpgradeParts, TheRepositoryIsOneTheServiceReads) {
  namespace ur = component::upgraderepo;
  Scratch s;
  const std::string repo = s.dir() + "/repo";
  std::string err;
  ASSERT_TRUE(MakeLabRepository(repo, "9.0.1", &err)) << err;
  std::optional<util::exec::TestStandIns> tools(std::in_place, std::vector<std::string>{Bin()});
  const Context& ctx = Context::Background();
  for (const char* m : {"/package-pool/rpm-manifest.json", "/manifest/manifest-latest.xml"}) {
    auto v = util::checksum::Signature(ctx, repo + m, "sha256");
    EXPECT_TRUE(v) << m << ": " << (v ? "" : v.error().Text());
  }
  // A manifest changed after it was proved is refused.
  ASSERT_EQ(ShellStatus("cp -r " + Quote(repo) + " " + Quote(s.dir() + "/forged") + " && echo ' ' >> " +
                        Quote(s.dir() + "/forged/manifest/manifest-latest.xml")),
            0);
  EXPECT_FALSE(util::checksum::Signature(ctx, s.dir() + "/forged/manifest/manifest-latest.xml", "sha256"));
  tools.reset();

  auto v = ur::GetVersion(ctx, repo + "/package-pool");
  ASSERT_TRUE(v) << v.error().Text();
  util::appliance::Version installed;
  installed.Version = "9.0.1";
  EXPECT_FALSE(ur::ValidateZelcVersionWithSpecVersion(ctx, v->Version, installed).HasErrors());
  auto m = ur::config::ReadManifest(repo + "/manifest");
  ASSERT_TRUE(m) << m.error().Text();
  std::string location, sum;
  for (const auto& pg : m->PackageGroups) {
    for (const auto& g : pg.Groups) {
      for (const auto& p : g.Packages) {
        if (p.Name == "patch-metadata-scripts") {
          location = p.Location;
          sum = p.Sha256;
        }
      }
    }
  }
  ASSERT_EQ(location, "package-pool/patch-metadata-scripts.zip");
  EXPECT_EQ(sum, OutputOf("sha256sum " + Quote(repo + "/" + location) + " | cut -c1-64").substr(0, 64));
  ASSERT_TRUE(ur::Unzip(ctx, repo + "/" + location, s.dir() + "/stage"));
  EXPECT_TRUE(fs::exists(s.dir() + "/stage/scripts/patches/PatchRunner.py"));
  // What discovery and validation report is what the service parses.
  for (const char* phase : {"discovery", "validate"}) {
    const std::string out = s.dir() + "/" + phase + ".json";
    ASSERT_EQ(ShellStatus("python3 " + Quote(s.dir() + "/stage/scripts/patches/PatchRunner.py") + " " + phase +
                          " --disableStdoutLogging --outputFile " + Quote(out)),
              0);
    auto d = component::patchrunner::config::ReadDiscovery(out);
    ASSERT_TRUE(d) << phase << ": " << d.error().Text();
    EXPECT_TRUE(d->GetErrorMismatches().empty()) << phase;
  }
}

// A copy of the source tree's files (the tracked ones and new ones git does
// not ignore) in a folder under /tmp whose name holds a blank, as a new
// user's checkout may lie; ZELC_SOURCE_DIR names it while it lives.
class Checkout {
 public:
  explicit Checkout(const std::string& src) {
    std::string tmpl = "/tmp/zelc co-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    const std::string from = Quote(src), to = Quote(dir_);
    ShellStatus("cd " + from + " && git -c safe.directory='*' ls-files -z --cached --others --exclude-standard 2>/dev/null | "
                "tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C " + to);
    // Not a git work tree: the tree without its build folders.
    if (!fs::exists(dir_ + "/scripts/sandbox.sh")) {
      ShellStatus("tar -C " + from + " --exclude=./.git --exclude='./build*' -cf - . | tar -xf - -C " + to);
    }
    ok_ = fs::exists(dir_ + "/scripts/sandbox.sh");
    const char* old = std::getenv("ZELC_SOURCE_DIR");
    if (old) saved_ = old;
    ::setenv("ZELC_SOURCE_DIR", dir_.c_str(), 1);
  }
  ~Checkout() {
    if (dir_.empty()) return;
    if (saved_) {
      ::setenv("ZELC_SOURCE_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("ZELC_SOURCE_DIR");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool ok_ = false;
  std::optional<std::string> saved_;
};

// The ERROR lines a good upgrade still writes to an appliance's log, each
// with why it is no fault to look at. Any other ERROR line fails the run.
struct ExpectedError {
  const char* appliance;
  // A line that the service's own stop caused, whatever its text: one of
  // the stopping process, after it logged the start of its shutdown, that
  // ends with the cancellation, or of an activity (its ObjectID) that met
  // the cancellation in that stop already.
  bool theStop;
  const char* text;  // else: part of the line
  const char* reason;
};
constexpr ExpectedError kExpectedErrors[] = {
    {"source", false, "Depot endpoint is not available",
     "the compatibility bundle is asked of the local depot first; the source's release (9.0) has no depot "
     "integration, and the bundle client logs the missing endpoint at error level before the versioning "
     "service serves the bundle"},
    {"source", true, "",
     "the source's service stops when the source powers off at the end of the switchover (its retirement), "
     "while its file replication and the switchover's last step still run: what the stop cancels (a state, "
     "a phase, a step, the replication) ends with the cancellation, at error level where the workflow's "
     "and the states' failure lines are, and so does what the cancelled step does next (the replication "
     "that has ended already when its step asks it to stop, the step's own failure)"},
};

constexpr std::string_view kCancellation = ": context canceled";

// A service log line ("<time> <LEVEL> zelc <pid> [kr@...] [file:line]
// [fields] message"): its level, process, activity and message.
struct LogLine {
  std::string level, pid, object;
  std::string message;
};
std::optional<LogLine> ParseLogLine(const std::string& line) {
  std::istringstream words(line);
  std::string time, level, module, pid;
  if (!(words >> time >> level >> module >> pid)) return std::nullopt;
  // The message follows the caller's bracket and the fields', if any.
  size_t at = line.find("] [", time.size());
  if (at == std::string::npos) return std::nullopt;
  at = line.find("] ", at + 3);
  if (at == std::string::npos) return std::nullopt;
  LogLine l{level, pid, "", line.substr(at + 2)};
  if (l.message.starts_with("[")) {
    size_t end = l.message.find("] ");
    if (end != std::string::npos) {
      std::istringstream fields(l.message.substr(1, end - 1));
      for (std::string f; fields >> f;) {
        if (f.starts_with("ObjectID=")) l.object = f.substr(9);
      }
      l.message = l.message.substr(end + 2);
    }
  }
  return l;
}

// The ERROR lines of the appliance's service log that the list does not
// hold; those it holds go to *listed when given.
std::vector<std::string> UnexpectedErrors(const std::string& appliance, const std::string& log,
                                          std::vector<std::string>* listed = nullptr) {
  std::vector<std::string> out;
  // The processes whose shutdown has begun, with the activities that met
  // the cancellation since.
  std::map<std::string, std::set<std::string>> stopping;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::optional<LogLine> l = ParseLogLine(line);
    if (!l) continue;
    if (l->level == "INFO" && l->message == "Initiating shutdown...") stopping[l->pid];
    auto stop = stopping.find(l->pid);
    const bool cancelled = l->message.ends_with(kCancellation);
    bool byTheStop = false;
    if (stop != stopping.end()) {
      byTheStop = cancelled || (!l->object.empty() && stop->second.count(l->object) != 0);
      if (!l->object.empty() && (cancelled || l->message == "Context was cancelled")) stop->second.insert(l->object);
    }
    if (l->level != "ERROR") continue;
    const bool expected = std::any_of(std::begin(kExpectedErrors), std::end(kExpectedErrors), [&](const ExpectedError& e) {
      if (appliance != e.appliance) return false;
      return e.theStop ? byTheStop : l->message.find(e.text) != std::string::npos;
    });
    if (!expected) {
      out.push_back(line.substr(0, 600));
    } else if (listed) {
      listed->push_back(line.substr(0, 600));
    }
  }
  return out;
}

// Which ERROR lines pass: the depot's missing endpoint anywhere on the
// source; what the source's own stop cancels, whichever state, phase or
// step it ends and whatever the text, but only in the stopping process
// after its shutdown began (a cancel while the service runs is a user's
// cancel or a fault); nothing else, and nothing on the target.
TEST(LabUpgradeParts, ErrorLinesAGoodRunMayLog) {
  auto L = [](const char* level, int pid, const std::string& message, const std::string& object = "") {
    return std::string("2026-12-28T05:00:00.000Z ") + level + " zelc " + std::to_string(pid) +
           " [kr@32473] [zor/executor.cpp:582] [opID=0000abcd" + (object.empty() ? "" : " ObjectID=" + object) + "] " +
           message + "\n";
  };
  const std::string stop = "Initiating shutdown...";
  const std::string state = "Got failure while working on FileReplicate state: context canceled";
  const std::string phase =
      "Controller.Process(op:execute peer:-, pool:-, label:PHASE:FileReplication) failed: context canceled";
  const std::string step = "File replication failed: context canceled";
  const std::string seen = "Context was cancelled";
  const std::string notRunning = "File replication is not running";
  const std::string engine = "wfengine: execute [<110:A> fileRepl.TrackProgress] error: com.tarvik.quarn.std.errors.error";
  const std::string depot = "Bundle: Depot endpoint is not available";
  struct Case {
    const char* what;
    const char* appliance;
    std::string log;
    std::vector<std::string> unexpected;  // the messages of the lines that fail the run
  } cases[] = {
      {"the stop at the retirement", "source",
       L("ERROR", 7, depot) + L("INFO", 7, "Caught signal: terminated") + L("INFO", 7, stop) + L("ERROR", 7, phase) +
           L("INFO", 7, seen, "110") + L("ERROR", 7, notRunning, "110") + L("ERROR", 7, step, "110") +
           L("ERROR", 7, engine, "110") + L("ERROR", 7, state),
       {}},
      {"the step's failure after its own cancellation", "source",
       L("INFO", 7, stop) + L("ERROR", 7, step, "110") + L("ERROR", 7, engine, "110"), {}},
      {"cancellations while the service runs", "source",
       L("INFO", 7, seen, "110") + L("ERROR", 7, state) + L("ERROR", 7, notRunning, "110") + L("INFO", 7, stop) +
           L("ERROR", 7, engine, "110"),
       {state, notRunning, engine}},
      {"an activity the stop has not cancelled", "source",
       L("INFO", 7, stop) + L("INFO", 7, seen, "110") + L("ERROR", 7, notRunning, "111") + L("ERROR", 7, engine),
       {notRunning, engine}},
      {"another process than the stopping one", "source", L("INFO", 7, stop) + L("ERROR", 8, phase), {phase}},
      {"a fault during the stop", "source",
       L("INFO", 7, stop) + L("ERROR", 7, "The operator cannot preserve sessions due to disk full and thus sessions "
                                           "will not be preserved") +
           L("ERROR", 7, "Got failure while working on FileReplicate state: connection refused"),
       {"The operator cannot preserve sessions due to disk full and thus sessions will not be preserved",
        "Got failure while working on FileReplicate state: connection refused"}},
      {"the target", "target", L("ERROR", 9, depot) + L("INFO", 9, stop) + L("ERROR", 9, state), {depot, state}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& line : UnexpectedErrors(c.appliance, c.log)) got.push_back(ParseLogLine(line)->message);
    EXPECT_EQ(got, c.unexpected) << c.what;
  }
}

// The lab's run 2: the whole upgrade over the source's API, once, with
// every check of a completed upgrade and the figures printed (the same run
// as `tests/lab/lab upgrade`), from a copy of the source tree under /tmp in
// a folder whose name holds a blank: a program run in a guest has the
// appliance's own /tmp, and sshd's settings and the appliances' environment
// are split at blanks.
TEST(LabUpgrade, HappyPath) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  Checkout checkout(Description::Default().sourceDir);
  ASSERT_TRUE(checkout.ok()) << "cannot copy the source tree to " << checkout.dir();
  Description d = Description::Deployment();
  ASSERT_EQ(d.sourceDir, checkout.dir());
  std::string err;
  auto lab = Lab::Up(d, &err);
  ASSERT_TRUE(lab) << err;
  UpgradeOptions o;
  // Ends by itself before the suite's own limit.
  o.timeoutSeconds = 480;
  // Flushed: under CTest the output is a pipe, and a run cut at its bound
  // must still show how far it came.
  o.print = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  UpgradeReport r = RunUpgrade(*lab, o);
  std::printf("%s", r.Figures().c_str());
  RecordProperty("downtime_seconds", std::to_string(r.downtime));
  EXPECT_TRUE(r.completed) << r.error;
  EXPECT_FALSE(r.checks.empty()) << r.error;
  for (const auto& c : r.checks) EXPECT_TRUE(c.ok) << c.name << ": " << c.detail;
  // Secrets the run wrote stay out of other users' reach.
  for (const auto& a : lab->Appliances()) {
    if (!a->Present()) continue;
    for (const std::string& f : {a->root + "/etc/tarvik-zelc/fake/root_password", a->home + "/pgpass"}) {
      struct stat st {};
      if (::stat(f.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 077, 0u) << f;
      }
    }
  }
  // Both services' logs hold only the ERROR lines of the list.
  for (const char* name : {"source", "target"}) {
    const Appliance* a = nullptr;
    for (const auto& x : lab->Appliances()) {
      if (x->name == name) a = x.get();
    }
    ASSERT_TRUE(a) << name;
    const std::string path = a->root + "/var/log/zelc/zelc.log";
    ASSERT_TRUE(fs::exists(path)) << path;
    std::vector<std::string> listed;
    for (const auto& line : UnexpectedErrors(name, TextOf(path), &listed)) ADD_FAILURE() << name << ": " << line;
    for (const auto& line : listed) std::printf("listed ERROR line of the %s: %s\n", name, line.c_str());
  }
  std::string dir = lab->Dir();
  std::vector<std::pair<std::string, std::string>> namespaces = {{lab->LanNetnsPath(), ""}};
  for (const auto& a : lab->Appliances()) {
    if (a->Present()) namespaces.push_back({a->NetnsPath(), ""});
  }
  for (auto& [path, id] : namespaces) id = NamespaceIdentity(path);
  lab.reset();
  EXPECT_FALSE(fs::exists(dir));
  for (const auto& [path, id] : namespaces) EXPECT_TRUE(id.empty() || NamespaceIdentity(path) != id) << path;
  EXPECT_EQ(OutputOf("grep -slxzF " + Quote("ZELC_LAB=" + dir) + " /proc/[0-9]*/environ | wc -l"), "0\n");
}

}  // namespace
}  // namespace zelc::lab

#include "tests/lab/soak.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zelc::lab {
namespace {

// What CI runs of the soak is reproducible from its seed alone, and every
// seed gives two crash cases, one cancel and one fault that can act, and the
// fixed case of the target killed as it takes the hand-over, with a
// cancelled run first so the crash cases run on the lab it left.
TEST(LabSoakParts, TheSampleOfASeed) {
  std::set<std::string> seen;
  for (unsigned seed : {0u, 1u, 7u, 42u, 4294967295u}) {
    std::vector<SoakCase> s = SoakSample(seed);
    std::vector<SoakCase> again = SoakSample(seed);
    ASSERT_EQ(s.size(), again.size());
    std::map<std::string, int> families;
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].hook.name, again[i].hook.name) << seed;
      EXPECT_TRUE(s[i].notApplicable.empty()) << s[i].hook.name;
      EXPECT_TRUE(s[i].known.empty()) << s[i].hook.name;
      EXPECT_TRUE(s[i].hook.act) << s[i].hook.name;
      families[s[i].family]++;
      seen.insert(s[i].hook.name);
    }
    EXPECT_EQ(families["crash"], 4) << seed;
    EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const SoakCase& c) { return c.hook.resumeOn == "target"; }), 1) << seed;
    EXPECT_EQ(std::count_if(s.begin(), s.end(),
                            [](const SoakCase& c) { return c.hook.name == "kill the target's zelc inside its part of the hand-over, before it answers"; }),
              1)
        << seed;
    EXPECT_EQ(families["cancel"], 1) << seed;
    EXPECT_EQ(families["fault"], 1) << seed;
    auto runs = SoakRuns(s);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(s[runs.front().front()].ends, "canceled") << seed;
    // The kill inside the target's hand-over, which may leave it hanging
    // to its run's bound, runs last.
    EXPECT_EQ(s[runs.back().front()].hook.name, "kill the target's zelc inside its part of the hand-over, before it answers") << seed;
    // Every case is in exactly one run.
    size_t n = 0;
    for (const auto& r : runs) n += r.size();
    EXPECT_EQ(n, s.size()) << seed;
  }
  // The samples rotate: five seeds do not all pick the same five cases.
  EXPECT_GT(seen.size(), 5u);
  // The matrix's random points move with the seed, its cases do not.
  EXPECT_EQ(SoakMatrix(1).size(), SoakMatrix(2).size());
}

// The kill inside the target's part of the hand-over strikes at the step of
// its zor.TargetSwitchover (its orchestrator starting), inside the
// PHASE:SourceSwitchover(Transfer) phase and before the phase ends: not at
// the same text before the phase, nor before the switchover's start.
TEST(LabSoakParts, TheHandOverPointOfTheTarget) {
  const std::string before =
      "2026-12-28T10:11:14.000Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=7] Setting new Executor to be used by target switchover.\n";
  const std::string log =
      "2026-12-28T10:11:15.710Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=116[1].1] step one\n"
      "2026-12-28T10:11:15.720Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=116[1].2] The target has taken over already, not in the phase\n"
      "2026-12-28T10:11:15.730Z INFO zelc 1 [kr] [c.cpp:1] Controller.Process(op:execute peer:source, pool:p, "
      "label:PHASE:SourceSwitchover(Transfer)): execute [<1> x]\n"
      "2026-12-28T10:11:15.740Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=116[1].3] Start switchover on target\n"
      "2026-12-28T10:11:15.750Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=116[1].3] Setting new Executor to be used by target switchover.\n"
      "2026-12-28T10:11:15.760Z INFO zelc 1 [kr] [a.cpp:1] [ObjectID=116[1].4] next\n"
      "2026-12-28T10:11:15.770Z INFO zelc 1 [kr] [c.cpp:1] Controller.Process(op:execute peer:source, pool:p, "
      "label:PHASE:SourceSwitchover(Transfer)) completed\n";
  const double start = 1798452675.7;  // 2026-12-28T10:11:15.700Z
  // Line by line, as the hook reads the log as it grows.
  HandOverPoint p;
  std::vector<bool> ended;
  std::vector<size_t> steps;
  for (const std::string& part : {before, log.substr(0, log.find("2026-12-28T10:11:15.740Z")), log.substr(log.find("2026-12-28T10:11:15.740Z"))}) {
    size_t from = 0;
    for (size_t nl; (nl = part.find('\n', from)) != std::string::npos; from = nl + 1) {
      FollowHandOver(std::string_view(part).substr(from, nl + 1 - from), start, &p);
      steps.push_back(p.step);
      ended.push_back(p.ended);
    }
  }
  // The line before the start and the same text outside the phase count for
  // nothing; the point is the third step since the start.
  EXPECT_EQ(steps, (std::vector<size_t>{0, 0, 0, 0, 0, 3, 3, 3}));
  EXPECT_EQ(ended, (std::vector<bool>{false, false, false, false, false, false, false, true}));
  // The phase ended before its step showed: no point to strike.
  HandOverPoint q;
  FollowHandOver(log.substr(0, log.find("2026-12-28T10:11:15.740Z")) + log.substr(log.find("2026-12-28T10:11:15.770Z")), start, &q);
  EXPECT_EQ(q.step, 0u);
  EXPECT_TRUE(q.ended);
}

// The target's take-over step stores the source's states ended, then its
// aim of PostUpgrade; the kill inside it strikes between the two, as its
// context shows them: not before the first (the switchover still running),
// nor once the aim is stored or its own states have begun.
TEST(LabSoakParts, TheTakeOverStepInTheTargetsContext) {
  auto context = [](const std::string& switchoverEnd, const std::string& waitStart, const std::string& desired) {
    std::string sub = R"({"Key":"Switchover","StartTime":"2026-12-28T10:11:10Z")" +
                      (switchoverEnd.empty() ? std::string() : R"(,"EndTime":")" + switchoverEnd + "\"") + "}";
    if (!waitStart.empty()) sub += R"(,{"Key":"WaitForSourceShutdown","StartTime":")" + waitStart + "\"}";
    return R"({"DesiredState":{"Name":")" + desired + R"(","Order":9},"CombinedStatus":{"SubStatus":[)" + sub + "]}}";
  };
  const std::string end = "2026-12-28T10:11:15.557Z";
  EXPECT_FALSE(InTakeOverStep(context("", "", "Switchover"))) << "the switchover still runs";
  EXPECT_TRUE(InTakeOverStep(context(end, "", "Switchover")));
  EXPECT_FALSE(InTakeOverStep(context(end, "", "PostUpgrade"))) << "the aim is stored";
  EXPECT_FALSE(InTakeOverStep(context(end, "2026-12-28T10:11:15.600Z", "Switchover"))) << "its own states began";
  EXPECT_FALSE(InTakeOverStep("")) << "no context";
  EXPECT_FALSE(InTakeOverStep(R"({"CombinedStatus":{"SubStatus":[{"Key":"Switchover","EndTime":"2026-12-28T10:11:15Z"}]}})"))
      << "no desired state";
}

// A case whose first run did not count (its point missed, passed before its
// turn, or held back by the restart limit) runs once more, never silently:
// the table gives the runs each case took and counts those that took more.
TEST(LabSoakParts, TheTableCountsTheRunsEachCaseTook) {
  SoakReport r;
  r.rows.push_back({"crash", "kill at the start of Stage", "went on", 2, true, false, "", 1, 1});
  r.rows.push_back({"crash", "kill inside the hand-over", "went on", 2, true, false,
                    "run again after run 1, could not act; the run completed", 2, 2});
  r.rows.push_back({"cancel", "cancel at Contract", "not applicable", -1, false, false, "", 0, 0});
  r.runs.resize(2);
  const std::string t = r.Table();
  EXPECT_NE(t.find("  run  tries  ok    step"), std::string::npos) << t;
  // The case's line: its run, then the runs it took.
  const size_t at = t.find("kill inside the hand-over");
  ASSERT_NE(at, std::string::npos) << t;
  int run = 0, tries = 0;
  char ok[8] = {};
  EXPECT_EQ(std::sscanf(t.c_str() + at + std::strlen("kill inside the hand-over"), "%d %d %7s", &run, &tries, ok), 3) << t;
  EXPECT_EQ(run, 2);
  EXPECT_EQ(tries, 2);
  EXPECT_STREQ(ok, "ok");
  EXPECT_NE(t.find("2 ok, 1 not applicable, 0 FAIL, in 2 runs\n1 case took more than one run"), std::string::npos) << t;
  r.rows[1].tries = 1;
  EXPECT_NE(r.Table().find("0 cases took more than one run\n"), std::string::npos);
}

// Each kill's line says where it struck: the step of its state the killed
// appliance's log showed then, so a kill named for a step that struck at
// another shows it; a case that killed nothing shows none.
TEST(LabSoakParts, TheTableSaysWhereEachKillStruck) {
  SoakReport r;
  r.rows.push_back({"crash", "kill the target's zelc at step 24 of the switchover", "went on", 2, true, false, "", 1, 1, 24});
  r.rows.push_back({"crash", "kill the target's zelc at step 10 of the switchover",
                    "could not act at its step 10 (struck at step 11); the run completed", -1, false, false, "", 1, 1, 11});
  r.rows.push_back({"cancel", "cancel at Stage", "CANCELED, the source as before", 30, true, false, "", 2, 1});
  const std::string t = r.Table();
  struct {
    const char* name;
    const char* ok;
    const char* step;
  } want[] = {{"at step 24 of the switchover", "ok", "24"}, {"at step 10 of the switchover", "FAIL", "11"}, {"cancel at Stage", "ok", "-"}};
  for (const auto& w : want) {
    const size_t at = t.find(w.name);
    ASSERT_NE(at, std::string::npos) << t;
    const size_t eol = t.find('\n', at);
    std::istringstream line(t.substr(at + std::strlen(w.name), eol - at - std::strlen(w.name)));
    int run = 0, tries = 0;
    std::string ok, step;
    line >> run >> tries >> ok >> step;
    EXPECT_EQ(ok, w.ok) << t;
    EXPECT_EQ(step, w.step) << t;
  }
  EXPECT_NE(t.find("2 ok, 0 not applicable, 1 FAIL"), std::string::npos) << t;
}

// A fault meant to be ridden out strikes at the event it names, never at a
// time drawn for some build's speed: on a quick build the database copy
// connects about when a timed cut came, and a copy whose connection meets
// a cut fails by its 10 s connect limit. The two cuts that heal strike at
// about the same moment, so each has a run of its own.
TEST(LabSoakParts, FaultsStrikeAtTheirEvents) {
  std::set<std::string> healing;
  for (const SoakCase& c : SoakMatrix(5281)) {
    if (c.family != "fault" || c.hook.name.find("the lan cut") == std::string::npos) continue;
    EXPECT_TRUE(c.hook.due) << c.hook.name;
    EXPECT_EQ(c.hook.after, 0) << c.hook.name;
    EXPECT_TRUE(c.hook.explain) << c.hook.name;
    if (c.ends == "completed") healing.insert(c.group);
  }
  EXPECT_EQ(healing.size(), 2u);
}

// The soak's judgement of a case from its run: a fault meant to be ridden
// out that met a connect limit of the service is judged by what the
// service gives then (its error and a clean cancel), shown as such; a
// point the run never reached, or reached only once the upgrade had
// ended, proves nothing and runs again.
TEST(LabSoakParts, TheJudgementOfACase) {
  SoakCase heals;
  heals.family = "fault";
  heals.ends = "completed";
  SoakCase crash;
  crash.family = "crash";
  crash.hook.state = "Prepare";
  SoakCase handOver = crash;
  handOver.hook.state = "Switchover";
  const std::string copyLimit = "the target's copy of the database met the cut as it connected and failed by its 10 s connect limit";
  const std::string banner = "a call to the peer met the cut in its ssh banner exchange and gave up at its 5 s connect limit";
  struct Row {
    const char* what;
    const SoakCase* c;
    bool completed, canceled, checksOk;
    bool fired, afterEnd;
    std::string cause;
    double recovered;
    bool ok, limit, again;
    std::string outcomeHolds;
  } rows[] = {
      {"a healing cut that completed", &heals, true, false, true, true, false, "", -1, true, false, false, "completed after it healed"},
      {"a healing cut whose copy met its connect limit", &heals, false, true, true, true, false, copyLimit, -1, true, true, false,
       "10 s connect limit"},
      {"... and the source not as before", &heals, false, true, false, true, false, copyLimit, -1, false, true, false,
       "not as before"},
      {"a healing cut whose call met its banner's limit", &heals, false, true, true, true, false, banner, -1, true, true, true,
       "banner"},
      {"a healing cut cancelled for nothing it met", &heals, false, true, true, true, false, "", -1, false, false, false, "ended canceled"},
      {"a kill that recovered", &crash, true, false, true, true, false, "", 3, true, false, false, "went on"},
      {"a kill that struck after the end", &crash, true, false, true, true, true, "", 0.2, false, false, true, "not reached"},
      {"a kill never fired", &crash, true, false, true, false, false, "", -1, false, false, true, "not reached"},
      {"a kill before the hand-over that cancelled cleanly", &crash, false, true, true, true, false, "", 3, true, false, false,
       "went on"},
      {"a kill in the hand-over that completed", &handOver, true, false, true, true, false, "", 3, true, false, false, "went on"},
      {"a kill in the hand-over that cancelled cleanly", &handOver, false, true, true, true, false, "", 3, false, false, false,
       "must be resumed to COMPLETED"},
  };
  for (const Row& t : rows) {
    UpgradeReport r;
    r.completed = t.completed;
    r.canceled = t.canceled;
    r.totalSeconds = 100;
    r.checks = {{"the upgrade's status", true, ""}, {"every acknowledged row is on the source", t.checksOk, ""}};
    HookRecord h;
    h.fired = t.fired;
    h.afterEnd = t.afterEnd;
    h.at = 40;
    h.note = "done";
    h.cause = t.cause;
    h.recovered = t.recovered;
    SoakJudgement v = JudgeCase(*t.c, r, h);
    EXPECT_EQ(v.ok, t.ok) << t.what << ": " << v.outcome;
    EXPECT_EQ(v.limit, t.limit) << t.what;
    EXPECT_EQ(v.again, t.again) << t.what;
    EXPECT_NE(v.outcome.find(t.outcomeHolds), std::string::npos) << t.what << ": " << v.outcome;
  }
  // An event that came while its hook waited for the case before it to
  // recover has passed: struck later, the hook would strike elsewhere.
  {
    UpgradeReport r;
    r.completed = true;
    HookRecord h;
    h.passed = true;
    SoakJudgement v = JudgeCase(crash, r, h);
    EXPECT_FALSE(v.ok);
    EXPECT_TRUE(v.again);
    EXPECT_NE(v.outcome.find("while it waited for the case before it"), std::string::npos) << v.outcome;
  }
  // A hook that could not hold its point, or struck at its first and missed
  // a later one, proved nothing of its case, however the run ended: it runs
  // once more, and its line says why.
  for (const std::string& note : {std::string(kNotStruck) + "the target could not be held: fanotify_init: Operation not permitted",
                                 std::string("kill -9 of zelc 7 on the source; a later point missed: no retirement seen")}) {
    UpgradeReport r;
    r.completed = true;
    r.checks = {{"the upgrade's status", true, ""}};
    HookRecord h;
    h.fired = true;
    h.at = 40;
    h.recovered = 0;
    h.note = note;
    SoakJudgement v = JudgeCase(crash, r, h);
    EXPECT_FALSE(v.ok) << note;
    EXPECT_TRUE(v.again) << note;
    EXPECT_NE(v.outcome.find("could not act"), std::string::npos) << v.outcome;
    EXPECT_NE(v.detail.find(note), std::string::npos) << v.detail;
  }
}

// A kill at a step proves that step only: one that struck with its
// appliance's log at another step (a late look let the service run on)
// is not counted, whatever became of the run, and runs once more.
TEST(LabSoakParts, AKillAtAStepCountsOnlyAtItsStep) {
  SoakCase c;
  c.family = "crash";
  c.hook.state = "Switchover";
  c.step = 24;
  UpgradeReport r;
  r.completed = true;
  r.totalSeconds = 100;
  r.checks = {{"the upgrade's status", true, ""}};
  const struct {
    int struck;
    bool ok, again;
    const char* outcome;
  } rows[] = {
      {24, true, false, "went on"},
      {31, false, true, "could not act at its step 24 (struck at step 31)"},
      {23, false, true, "could not act at its step 24 (struck at step 23)"},
      {-1, false, true, "could not act at its step 24 (where it struck is not known)"},
  };
  for (const auto& t : rows) {
    HookRecord h;
    h.fired = true;
    h.at = 40;
    h.recovered = 3;
    h.note = "kill -9 of zelc 7 on the target";
    h.step = t.struck;
    const SoakJudgement v = JudgeCase(c, r, h);
    EXPECT_EQ(v.ok, t.ok) << t.struck << ": " << v.outcome;
    EXPECT_EQ(v.again, t.again) << t.struck;
    EXPECT_EQ(v.step, t.struck);
    EXPECT_NE(v.outcome.find(t.outcome), std::string::npos) << v.outcome;
  }
  // In a run that failed after it, a kill that struck elsewhere is not
  // counted as ridden out either.
  std::vector<SoakCase> cases = {c, c};
  cases[1].step = 0;
  UpgradeReport failed;
  failed.error = "the upgrade did not end within 1500 s";
  failed.hooks.resize(2);
  for (size_t i = 0; i < 2; ++i) {
    failed.hooks[i].fired = true;
    failed.hooks[i].at = 10.0 * static_cast<double>(i + 1);
    failed.hooks[i].recovered = i == 0 ? 2 : -1;
    failed.hooks[i].note = "kill -9 of zelc 7 on the target";
  }
  failed.hooks[0].step = 31;
  const std::vector<SoakJudgement> v = JudgeRun(cases, failed);
  EXPECT_FALSE(v[0].ok) << v[0].outcome;
  EXPECT_TRUE(v[0].again);
  // The matrix names each step kill's step.
  int named = 0;
  for (const SoakCase& m : SoakMatrix(7)) {
    if (m.hook.name.find(" of the switchover") == std::string::npos || m.hook.name.find(" at step ") == std::string::npos) continue;
    ++named;
    EXPECT_EQ(m.hook.name.find(" at step " + std::to_string(m.step) + " "), m.hook.name.find(" at step ")) << m.hook.name;
  }
  EXPECT_EQ(named, 6);
}

// A group run that failed fails only the case that struck last before the
// failure: the kills before it had been ridden out (the upgrade ran again,
// the appliance answering) and count as they ended; a case the run never
// reached, or moved to a run of its own, runs again.
TEST(LabSoakParts, AFailedRunFailsTheCaseThatStruckLast) {
  std::vector<SoakCase> cases(5);
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].family = "crash";
    cases[i].hook.name = "kill " + std::to_string(i);
  }
  UpgradeReport r;
  r.error = "the upgrade did not end within 1500 s";
  r.totalSeconds = 1500;
  r.hooks.resize(cases.size());
  const struct {
    bool fired;
    double at, recovered;
    const char* spaced;
  } hooks[] = {{true, 10, 4, ""}, {true, 50, 6, ""}, {true, 90, -1, ""}, {false, -1, -1, ""}, {false, -1, -1, "past the limit"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    r.hooks[i].fired = hooks[i].fired;
    r.hooks[i].at = hooks[i].at;
    r.hooks[i].recovered = hooks[i].recovered;
    r.hooks[i].spaced = hooks[i].spaced;
    r.hooks[i].note = hooks[i].fired ? "kill -9 of zelc 1 on the target" : "";
  }
  std::vector<SoakJudgement> v = JudgeRun(cases, r);
  ASSERT_EQ(v.size(), cases.size());
  EXPECT_TRUE(v[0].ok) << v[0].outcome;
  EXPECT_TRUE(v[1].ok) << v[1].outcome;
  EXPECT_NE(v[1].outcome.find("ridden out"), std::string::npos) << v[1].outcome;
  EXPECT_FALSE(v[2].ok) << v[2].outcome;
  EXPECT_NE(v[2].detail.find("failed after this case struck; the earlier cases of this run were ridden out"), std::string::npos)
      << v[2].detail;
  EXPECT_FALSE(v[3].ok);
  EXPECT_TRUE(v[3].again);
  EXPECT_FALSE(v[4].ok);
  EXPECT_TRUE(v[4].again);
  EXPECT_NE(v[4].outcome.find("run of its own"), std::string::npos) << v[4].outcome;
  // The same run completed: each case as it ended, none blamed.
  r.error.clear();
  r.completed = true;
  r.checks = {{"the upgrade's status", true, ""}};
  r.hooks[2].recovered = 3;
  v = JudgeRun(cases, r);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(v[i].ok) << i << ": " << v[i].outcome;
    EXPECT_EQ(v[i].detail.find("failed after"), std::string::npos) << v[i].detail;
  }
}

// The kills of one run stay within the service manager's restart limit
// (five restarts within ten seconds leave the service down): a kill of an
// instance waits until the instance struck last answers again, and the
// fifth within the window (a second more for the launcher's whole seconds)
// moves to a run of its own. The target's kills at the starts of
// TargetSwitchover, Contract and PostUpgrade come within seconds of the
// ones before them.
TEST(LabSoakParts, KillsAreSpacedWithinTheRestartLimit) {
  using V = KillSpacing::Verdict;
  KillSpacing s;
  EXPECT_EQ(s.May("target", 0, false), V::kStrike);  // nothing struck yet
  s.Struck("target", 0);
  EXPECT_EQ(s.May("target", 0.5, false), V::kWait);  // not answered again yet
  EXPECT_EQ(s.May("target", 0.5, true), V::kStrike);
  EXPECT_EQ(s.May("source", 0.5, false), V::kStrike);  // each appliance on its own
  for (double t : {2.0, 4.0, 6.0}) s.Struck("target", t);
  EXPECT_EQ(s.May("target", 7, true), V::kOwnRun);     // the fifth within ten seconds
  EXPECT_EQ(s.May("target", 10.99, true), V::kOwnRun);  // the launcher counts whole seconds
  EXPECT_EQ(s.May("target", 11, true), V::kStrike);     // the first has left the window
  EXPECT_EQ(s.May("target", 11, false), V::kWait);
  // An act that killed twice counts twice.
  KillSpacing twice;
  twice.Struck("source", 0, 2);
  twice.Struck("source", 1, 2);
  EXPECT_EQ(twice.May("source", 2, true), V::kOwnRun);
}

// A point the service passes within milliseconds is held while the soak
// strikes: the open of a file in the folder by the process waits for the
// judgement, which may read the folder itself (its own opens pass), and a
// process killed there never gets past the open. Opens by other processes
// pass at once.
TEST(LabSoakParts, AnOpenHeldUntilItsJudgement) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify's permission events need root";
  char tmpl[] = "/tmp/zelc-hold-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  { std::ofstream(dir + "/context") << "stored"; }
  int go[2], told[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(go[1]);
    ::close(told[0]);
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    const std::string path = dir + "/held";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 && ::write(told[1], "opened", 6) != 6) ::_exit(3);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(told[1]);
  int status = 0;
  std::string judged, read;
  {
    OpenHold hold(dir, child, [&](const std::string& path) {
      std::ifstream in(dir + "/context");
      std::getline(in, read);
      judged = path;
      return ::kill(child, SIGKILL) == 0;
    });
    const bool armed = hold.error().empty();
    if (armed) {
      // Another process's open passes at once.
      EXPECT_EQ(std::system(("cat " + dir + "/context >/dev/null").c_str()), 0);
    }
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    if (armed) {
      EXPECT_TRUE(hold.Wait(std::chrono::minutes(2)));
    } else {
      ::kill(child, SIGKILL);
    }
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (!armed) GTEST_SKIP() << hold.error();
  }
  char buf[16];
  EXPECT_EQ(::read(told[0], buf, sizeof buf), 0) << "the killed process got past its open";
  ::close(go[1]);
  ::close(told[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(judged, dir + "/held");
  EXPECT_EQ(read, "stored");
}

// A step the service passes within a millisecond is struck with its first
// line the log's last: each line a process writes to its log waits at the
// end of its write for the judgement, whichever of its threads writes it
// (threads it starts once held included), while its other writes pass.
// A process the hold lets go runs on to its end.
class LabSoakLineHold : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "tracing another process needs root";
    char tmpl[] = "/tmp/zelc-linehold-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/zelc.log";
  }
  void TearDown() override {
    if (child_ > 0) ::kill(child_, SIGKILL);
    if (parent_ > 0) ::waitpid(parent_, nullptr, 0);
    if (go_ >= 0) ::close(go_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A process whose four threads, started once it is told to go, write
  // `lines` numbered lines to the log in turn, one write each as the
  // service's log does, and other bytes elsewhere between them. It is the
  // child of a child, as the service is the launcher's: its parent tells
  // how it ended.
  void Start(int lines) {
    int go[2], told[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    parent_ = ::fork();
    ASSERT_GE(parent_, 0);
    if (parent_ == 0) {
      ::close(told[0]);
      const pid_t worker = ::fork();
      if (worker != 0) {
        ::close(go[0]);
        ::close(go[1]);
        if (worker < 0 || ::write(told[1], &worker, sizeof worker) != sizeof worker) ::_exit(100);
        int status = 0;
        if (::waitpid(worker, &status, 0) != worker) ::_exit(101);
        ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
      }
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(2);
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (log < 0 || null < 0) ::_exit(3);
      std::mutex mu;
      int next = 1;
      std::vector<std::thread> writers;
      for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
          for (;;) {
            {
              std::lock_guard l(mu);
              if (next > lines) return;
              const std::string line = "[ObjectID=" + std::to_string(next++) + "] step\n";
              if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
            }
            if (::write(null, "x", 1) != 1) ::_exit(5);
          }
        });
      }
      for (auto& t : writers) t.join();
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(told[1]);
    go_ = go[1];
    ASSERT_EQ(::read(told[0], &child_, sizeof child_), static_cast<ssize_t>(sizeof child_));
    ::close(told[0]);
  }
  void Go() { ASSERT_EQ(::write(go_, "g", 1), 1); }
  int Lines() {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string LastLine() {
    std::ifstream in(log_);
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last;
  }
  // How the process ended: its exit status, or 128 and the signal.
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(parent_, &status, 0), parent_);
    parent_ = child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_, log_;
  pid_t parent_ = -1, child_ = -1;
  int go_ = -1;
};

TEST_F(LabSoakLineHold, StrikesWithTheLineItJudgedTheLast) {
  Start(2000);
  int seen = -1;
  LineHold hold(child_, log_, std::chrono::minutes(2), [&] {
    seen = Lines();
    if (seen < 300) return LineHold::Verdict::kGoOn;
    return ::kill(child_, SIGKILL) == 0 ? LineHold::Verdict::kStruck : LineHold::Verdict::kGiveUp;
  });
  ASSERT_EQ(hold.error(), "");
  Go();
  EXPECT_TRUE(hold.Wait());
  EXPECT_EQ(Wait(), 128 + SIGKILL);
  // The first judgement as the hold began, then one at each line.
  EXPECT_EQ(seen, 300);
  EXPECT_EQ(hold.judged(), 301);
  EXPECT_EQ(Lines(), 300) << "lines came past the one struck at";
  EXPECT_EQ(LastLine(), "[ObjectID=300] step");
}

TEST_F(LabSoakLineHold, LetsAProcessItDidNotStrikeRunOn) {
  Start(500);
  {
    LineHold hold(child_, log_, std::chrono::minutes(2), [&] { return LineHold::Verdict::kGoOn; });
    ASSERT_EQ(hold.error(), "");
    Go();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         hold.judged() < 50 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::yield();
    }
    EXPECT_GE(hold.judged(), 50);
  }
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Lines(), 500);
}

// A hold that finds the process past its point gives up at once and
// strikes nothing.
TEST_F(LabSoakLineHold, GivesUpWhenItsFirstJudgementSaysSo) {
  Start(100);
  {
    LineHold hold(child_, log_, std::chrono::minutes(2), [&] { return LineHold::Verdict::kGiveUp; });
    ASSERT_EQ(hold.error(), "");
    EXPECT_FALSE(hold.Wait());
    EXPECT_EQ(hold.judged(), 1);
  }
  Go();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Lines(), 100);
}

// The lab's crash, cancel and fault runs as CI takes them: the sample of a
// seed that changes from run to run (ZELC_SOAK_SEED gives one), the whole
// matrix being `tests/lab/lab soak`.
TEST(LabSoak, RotatingSample) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  SoakOptions o;
  o.sample = true;
  o.seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch() / std::chrono::seconds(1) % 1000000);
  if (const char* s = std::getenv("ZELC_SOAK_SEED"); s && *s) o.seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::printf("soak sample of seed %u (ZELC_SOAK_SEED=%u or `tests/lab/lab soak --sample --seed %u` runs it again)\n", o.seed,
              o.seed, o.seed);
  RecordProperty("soak_seed", std::to_string(o.seed));
  // Flushed: under CTest the output is a pipe, and a run cut at its bound
  // must still show how far it came.
  o.print = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  SoakReport r = RunSoak(o);
  std::printf("%s", r.Table().c_str());
  EXPECT_TRUE(r.ok()) << "seed " << o.seed << "\n" << r.Table();
}

}  // namespace
}  // namespace zelc::lab

// The lab's runs 3, 4 and 5: the upgrade killed (kill -9 of either
// appliance's zelc at each state's start and at random points inside the
// file replication and the switchover), cancelled at each state before the
// point of no return, and faulted (the lan cut, the target's disk full, the
// target's zelc stopped), as one table. Each case is a hook of an upgrade
// run (UpgradeHook): the cases an upgrade survives share one run, a case
// that ends the upgrade (a cancel, a fault) has a run of its own, and a run
// that ended CANCELED with every check passing leaves its lab to the next
// run (the source is as before). Every run has a writer on the source from
// the apply to its end, and every acknowledged row must be on whichever
// appliance serves.
//
//   SoakOptions o;
//   o.sample = true;  // two crash cases, one cancel, one fault
//   o.seed = 42;      // the sample, and the random points
//   o.print = [](const std::string& l) { std::puts(l.c_str()); };
//   SoakReport r = RunSoak(o);
//   std::fputs(r.Table().c_str(), stdout);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/lab/upgrade.h"

namespace zelc::lab {

struct SoakCase {
  std::string family;  // "crash", "cancel", "fault"
  UpgradeHook hook;
  // How the run ends: "completed", or "canceled" (a cancel, or a fault that
  // fails the upgrade and the run then cancels).
  std::string ends = "completed";
  // The case's position in the upgrade (the state's order, 1 for
  // Initialize), for the runs' order.
  int order = 0;
  // A case the matrix lists but that cannot act: why (the appliance does
  // not exist or runs no more at that state).
  std::string notApplicable;
  // Cases that complete share the run of their group.
  std::string group;
  // A fault's documented bound from the fault to the error, seconds
  // (negative: none).
  double bound = -1;
  // In every sample, in a run of its own (the hand-over's fixed cases).
  bool fixed = false;
  // A fault of the service this case still meets, in words: the whole
  // matrix runs and reports it, the sample CI runs leaves it out.
  std::string known;
  // A kill at a step of its state: that step (0: none). It counts only
  // when it struck there (HookRecord::step).
  int step = 0;
};

struct SoakRow {
  std::string family, name;
  std::string outcome;    // what became of the upgrade after it
  double seconds = -1;    // crash: to recover; cancel: to CANCELED; fault: to the error or the end
  bool ok = false;
  // Judged by what the service gives at a limit it met (a fault meant to
  // be ridden out that met a connect limit): its error and a clean cancel.
  bool limit = false;
  std::string detail;
  int run = 0;            // which run of the report held it
  // The runs it took (a point not reached, nothing to act on or the
  // restart limit has it run once more); 0: not run.
  int tries = 0;
  // Where a kill struck: the step of its state the killed appliance's log
  // showed (negative: no kill).
  int step = -1;
};

struct SoakRun {
  std::string cases;      // the case names
  std::string outcome;    // COMPLETED, CANCELED or the failure
  double seconds = 0;
  std::vector<UpgradeCheck> checks;
};

struct SoakReport {
  unsigned seed = 0;
  std::vector<SoakRow> rows;
  std::vector<SoakRun> runs;
  double seconds = 0;
  std::string error;  // a lab that could not be brought up
  bool ok() const;
  // The table: each case, its run, the runs it took, where its kill struck
  // (the step of its state), its outcome and its time; then each run's
  // checks, and the count of cases that took more than one run.
  std::string Table() const;
};

struct SoakOptions {
  unsigned seed = 1;
  // The rotating sample instead of the whole matrix.
  bool sample = false;
  // Only the cases whose name holds this text (empty: all).
  std::string only;
  std::function<void(const std::string&)> print;
  // Each lab's appliance logs are kept below this folder (empty: not kept).
  std::string keepLogs;
};

// The whole matrix, in the order it runs; the random points come from the
// seed.
std::vector<SoakCase> SoakMatrix(unsigned seed);
// The sample of a seed: two crash cases, one cancel and one fault of the
// matrix, in the order they run.
std::vector<SoakCase> SoakSample(unsigned seed);
// The runs that hold the cases: groups of the cases' indexes, each one
// upgrade run, in order.
std::vector<std::vector<size_t>> SoakRuns(const std::vector<SoakCase>& cases);

// The judgement of one case from its run's report and its hook's record:
// its row's outcome, time and whether it held, and whether it runs once
// more in a run of its own (its point not reached, nothing to act on, or a
// limit met by chance).
struct SoakJudgement {
  std::string outcome;
  double seconds = -1;
  bool ok = false;
  bool limit = false;
  std::string detail;
  bool again = false;
  int step = -1;  // where its kill struck (SoakRow::step)
};
// Where the target's log stands in its part of the hand-over (its
// PHASE:SourceSwitchover(Transfer)), followed line by line from lines
// stamped at or after `since` (the switchover's start): `step`, the count
// of its steps since then at the line of its zor.TargetSwitchover step
// starting its orchestrator (0: not come); `ended`, the phase has ended
// (its answer on the way).
struct HandOverPoint {
  size_t step = 0;
  bool ended = false;
  bool inside = false;
  std::set<std::string> ids;
};
void FollowHandOver(std::string_view lines, double since, HandOverPoint* point);
// Whether the target's upgrade context (its text) shows it inside its
// take-over step: the step's first save made (the source's states stored
// ended, Switchover among them) and its aim of PostUpgrade not stored yet
// (the desired state another, WaitForSourceShutdown not begun).
bool InTakeOverStep(const std::string& contextJson);

// The opens of files in one folder by one process, held by the kernel
// (fanotify's permission events) until the soak has judged them: a point
// the service passes within milliseconds (a step between two saves of its
// context) waits there while the soak strikes, whatever the load. The
// judge runs on a thread of its own for each such open, the open held
// meanwhile; it strikes there (kills, stops) and says so by returning true,
// after which the hold lets everything through. Opens by any other process,
// the soak's own included, pass at once, so a judge may read the folder.
// Every open is let through once judged (the one struck at fails, if asked):
// a process killed meanwhile dies as it returns, before its next
// instruction. Closing the hold (or the
// soak's end) lets every open it holds through.
class OpenHold {
 public:
  using Judge = std::function<bool(const std::string& path)>;
  struct Options {
    // Any process but the soak (pid 0), or only this one.
    pid_t pid = 0;
    // The opens held: every open, or only those of a program run (its
    // exec).
    bool execs = false;
    // The open it struck at fails (the program held at its exec never
    // runs) instead of going on.
    bool refuse = false;
  };
  // The opens of the files in `path`, a folder, or of that one file.
  OpenHold(const std::string& path, pid_t pid, Judge judge) : OpenHold(path, Options{pid}, std::move(judge)) {}
  OpenHold(const std::string& path, Options options, Judge judge);
  ~OpenHold();
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;
  // Why the hold could not be made (empty: it holds).
  const std::string& error() const { return error_; }
  // Until the judge struck or `bound` passed: whether it struck.
  bool Wait(std::chrono::steady_clock::duration bound);
  // Opens of the process judged so far.
  int judged() const { return judged_; }

 private:
  void Read();
  void JudgeEach();
  void Answer(int fd, bool allow = true);

  Options options_;
  Judge judge_;
  std::string error_;
  int group_ = -1;
  std::atomic<bool> reading_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
  bool ending_ = false;
  std::atomic<bool> struck_{false};
  std::atomic<int> judged_{0};
  std::thread reader_, judger_;
};

// The lines one process writes to its log, each held by the kernel at the
// end of its write (ptrace's system-call stops) until the soak has judged
// it: a step of the service whose first line comes within a millisecond
// of the next step's is struck with that line the log's last, whatever
// the load. Every thread of the process is traced from the hold's start,
// and each one it starts meanwhile. The service's log takes one writer at
// a time, which stays inside its write while held: no other line comes
// while the soak judges. The judge runs on the hold's own thread, once as
// the hold begins (every thread stopped) and then at the end of each write
// to the log; it strikes there (kills) and says so, or gives up. Either
// ends the hold, as do its bound, the process's end and the hold's
// destruction; a process not struck is let go (detached) and runs on.
class LineHold {
 public:
  enum class Verdict { kGoOn, kStruck, kGiveUp };
  using Judge = std::function<Verdict()>;
  // The writes of `pid` (a process) to the file `log`, for at most `bound`.
  // Returns once the process is held (or could not be).
  LineHold(pid_t pid, const std::string& log, std::chrono::steady_clock::duration bound, Judge judge);
  ~LineHold();
  LineHold(const LineHold&) = delete;
  LineHold& operator=(const LineHold&) = delete;
  // Why the process could not be held (empty: it was).
  const std::string& error() const { return error_; }
  // Until the hold ended: whether the judge struck.
  bool Wait();
  // The judge's calls so far.
  int judged() const { return judged_; }

 private:
  void Trace(std::chrono::steady_clock::duration bound);

  pid_t pid_;
  std::string log_;
  Judge judge_;
  std::string error_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool attached_ = false, ended_ = false, struck_ = false;
  pid_t waker_ = -1;
  std::atomic<int> judged_{0};
  std::thread tracer_;
};

SoakJudgement JudgeCase(const SoakCase& c, const UpgradeReport& r, const HookRecord& h);

// The judgements of one run's cases (in the run's order, its report's hooks
// beside them): each as JudgeCase gives it, except that a run which failed
// fails only the case that struck last before it (said in its detail); the
// crash cases before it that the upgrade rode out count as they ended.
std::vector<SoakJudgement> JudgeRun(const std::vector<SoakCase>& cases, const UpgradeReport& r);

SoakReport RunSoak(const SoakOptions& options);

}  // namespace zelc::lab

// The lab's whole upgrade: the source appliance moved onto a target that
// the managed server deploys from the lab's OVA, driven over the source's
// API as a user would (`curl --unix-socket`): a session, the upgrade spec
// set, checked and applied, the status followed until it ends. While the
// source replicates, a writer puts rows into a table on the source and
// changes files; afterwards the checks say whether the target took over
// (the source's address and host name, the source VM off, the rows and
// files whole, the target's context at PostUpgrade succeeded), and the
// figures say how long it took against plain pg_basebackup and rsync.
//
//   auto lab = Lab::Up(Description::Deployment(), &err);
//   UpgradeOptions o;
//   o.print = [](const std::string& line) { std::puts(line.c_str()); };
//   UpgradeReport r = RunUpgrade(*lab, o);
//   std::printf("%s", r.Figures().c_str());
//   for (const auto& c : r.checks) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/lab/lab.h"

namespace zelc::lab {

struct HookContext;

// What a run does at a point of the upgrade ("at this state, do X"): once
// the state's start (its key in the upgrade context, "FileReplicate") is
// recorded in the source's or the target's context file (its log line,
// "Execute state: FileReplicate", has the watch look for the record every
// 2 ms), `after` seconds have passed and the event it names has come
// (`due`), `act` runs once on the run's watcher thread (within about 20 ms
// of that moment). A hook after one that resumes waits until that one has
// recovered; an event that comes meanwhile has passed it, and it is not
// struck (HookRecord::passed).
struct UpgradeHook {
  std::string name;  // the case, as the table shows it
  std::string state;
  double after = 0;
  // The event inside the state that the hook names (a line of a log):
  // asked about every 20 ms from the state's start on; empty, the state's
  // start itself. It must answer at once: the other hooks wait meanwhile.
  std::function<bool(HookContext&)> due;
  // The upgrade is expected to fail from it and to be resumed: once it
  // reports FAILED, the run checks and applies it again, as a user would.
  bool resumes = false;
  // The appliance whose zelc must answer again before the hook counts as
  // recovered ("source", "target"; empty: none).
  std::string appliance;
  // Where the run applies again after it: empty, the appliance it follows;
  // "target", the target (once it has taken the upgrade over and answers).
  std::string resumeOn;
  // What it did, for the log; an empty text when it found nothing to act on,
  // or kNotStruck and why when it could not strike there.
  std::function<std::string(HookContext&)> act;
  // A fault that heals: `heal` runs `lasting` seconds after `act`, or when
  // the run ends, whichever comes first.
  double lasting = -1;
  std::function<std::string(HookContext&)> heal;
  // When the upgrade fails after it acted: the cause its own doing met, as
  // the appliances show it (a limit of the service, in words), asked before
  // the run cancels and the target goes; empty when none shows.
  std::function<std::string(HookContext&)> explain;
};

// How an act's note begins when it could not strike at its point (the
// soak could not hold it there): as if it found nothing to act on.
inline constexpr std::string_view kNotStruck = "not struck: ";

// The kills of one run, kept within what each appliance's service manager
// restarts (the lab's launcher as the appliance's: at most five restarts
// within ten seconds, in whole seconds of its clock, then the service stays
// down). A kill of an instance strikes only once the instance struck last
// has answered on its socket again, and never as the fifth within ten
// seconds (a second more for the launcher's whole seconds); a point that
// comes then cannot be spaced so and moves to a run of its own.
class KillSpacing {
 public:
  static constexpr int kMostWithin = 4;
  static constexpr double kWindowSeconds = 10 + 1;
  enum class Verdict { kStrike, kWait, kOwnRun };
  // answered: the appliance's zelc answers, and it is not the instance
  // killed last.
  Verdict May(const std::string& appliance, double now, bool answered) const;
  void Struck(const std::string& appliance, double now, int kills = 1);
  // Whether an appliance has been struck in this run (its instance must
  // answer before the next kill).
  bool Struck(const std::string& appliance) const { return kills_.count(appliance) > 0; }

 private:
  std::map<std::string, std::vector<double>> kills_;
};

// What a hook may use.
struct HookContext {
  Lab& lab;
  double runSeconds;  // since the run began
  // A call of the API on the appliance the run follows (the source until
  // it is shut down, then the target): the HTTP status.
  std::function<int(const std::string& method, const std::string& pathAndQuery)> call;
  // Seconds since the epoch from which the hook looks: for `due` its
  // state's start, for `explain` its act; 0 for a heal.
  double since = 0;
  // The run's appliances. Hooks take them from here, not from the lab:
  // the lab holds its lock through each of the managed server's requests
  // (a deployment, a power-off stopping the source), seconds in which a
  // hook asking the lab would wait and strike late.
  Appliance* source = nullptr;
  Appliance* target = nullptr;
  // Set by an act that killed: the step of its state (the activities the
  // appliance's log names since the state's start, see AddSteps) that the
  // killed appliance's log showed as it struck.
  int step = -1;
};

// One hook's part of the run.
struct HookRecord {
  std::string name, state;
  bool fired = false;
  double at = -1;         // run seconds when it fired
  double late = 0;        // seconds it fired after its point (waiting for an earlier hook to recover)
  std::string note;       // what it did
  bool failed = false;    // the upgrade reported FAILED after it
  double failedAt = -1;   // run seconds when it did
  std::string failure;    // that status's error
  std::string cause;      // what its explain found then
  int resumed = 0;        // checks and applies it took
  double recovered = -1;  // seconds from firing to the upgrade running again (and the appliance answering)
  double wall = -1;       // when it acted, seconds since the epoch
  // Its point came only after the upgrade had ended (it waited for an
  // earlier hook to recover): it proved nothing, as if not reached.
  bool afterEnd = false;
  // Not struck: the event it names came while an earlier hook kept it from
  // striking (that hook's act, its recovery, the kill spacing); struck
  // later, it would strike elsewhere.
  bool passed = false;
  // Not struck: its point came when the kill would have passed the service
  // manager's restart limit (KillSpacing); why, for a run of its own.
  std::string spaced;
  // Where its kill struck (HookContext::step); negative: no kill.
  int step = -1;
};

struct UpgradeOptions {
  // Rows the writer puts into the source's table during replication.
  int rows = 10000;
  // Files under the replicated folder at the start, and how many of them
  // the writer changes (and adds) during replication.
  int files = 200;
  int changedFiles = 40;
  // The appliance at a real size, in GB (0: the lab's own few dozen MB):
  // before the upgrade the source gets about that much of server database
  // (SeedPlan) and half as much of replicated files, and through the
  // replication a big table is updated and a session outside the services
  // writes WAL without pause (housekeeping that the services' stop does
  // not end).
  double sizeGB = 0;
  // The whole run's bound: the upgrade that has not ended by then fails.
  int timeoutSeconds = 3600;
  // The version the spec asks for; empty: the OVA's.
  std::string version;
  // The source's root password for the session; empty: the lab's.
  std::string rootPassword;
  // Each line of progress as it comes.
  std::function<void(const std::string&)> print;
  // The points at which the run acts on the upgrade, in the order they
  // come.
  std::vector<UpgradeHook> hooks;
  // The writer inserts rows from the apply to the end of the run, batch by
  // batch, instead of `rows` during replication; every row whose insert was
  // acknowledged must then be on whichever appliance serves at the end.
  bool writeThroughout = false;
  // A FAILED upgrade that no resuming hook explains, or one still failing
  // after `resumes` checks and applies, is cancelled (the run follows the
  // cancel to CANCELED and checks the source is as before); otherwise the
  // run ends there.
  bool cancelOnFailure = false;
  int resumes = 12;
  // The run's bound from a cancel request to CANCELED.
  int cancelTimeoutSeconds = 600;
};

struct UpgradeCheck {
  std::string name;
  bool ok = false;
  std::string detail;
};

struct UpgradeReport {
  bool completed = false;  // the status said SUCCEEDED
  bool canceled = false;   // the status said CANCELED
  std::string error;       // why not, when not
  std::string finalStatus;
  // The first failure the upgrade reported, for a run that cancelled it.
  std::string failure;
  // Seconds in each state, in the order the upgrade went through them.
  std::vector<std::pair<std::string, double>> states;
  // Switchover downtime and its parts, seconds; negative: not seen.
  double downtime = -1, serviceStop = -1, addressMove = -1, serviceStart = -1;
  // Catch-up of the upgrade and of the plain tools on the same data.
  double dbCatchUp = -1, basebackup = -1, fileCatchUp = -1, rsync = -1;
  // Both replications caught up (BothCaughtUpSeconds) against the plain
  // tools of the same data started together (until the later ends); from
  // that catch-up to the switchover's start; from the apply to UPGRADED.
  double bothCatchUp = -1, sideBySide = -1, switchoverReady = -1, upgradeSeconds = -1;
  // pg_basebackup with its own defaults (a manifest, no progress, the WAL
  // beside the data), where `basebackup` has the replication's flags.
  double basebackupPlain = -1;
  // At a real size the reference above runs beside the busy database; this
  // is the same tools' time on the idle one (negative: not run).
  double sideBySideIdle = -1;
  // Seconds the seeding of a sized run took (negative: none), and what it
  // made.
  double seeding = -1;
  int64_t databaseBytes = 0, fileBytes = 0, fileCount = 0;
  // Why the database's catch-up was not seen, when it was not; what saw it
  // first, when it was.
  std::string dbCatchUpWhy, dbCatchUpBy;
  double totalSeconds = 0;
  // Rows the writer had acknowledged, and how many of them the serving
  // appliance holds whole.
  int64_t acknowledged = 0, found = -1;
  std::vector<HookRecord> hooks;
  std::vector<UpgradeCheck> checks;

  bool AllChecksPass() const;
  // The figures as lines for people.
  std::string Figures() const;
};

// Runs the upgrade on a lab made with Description::Deployment(); the lab
// stays up for the caller to look at and take down. On a lab whose last
// upgrade was cancelled (its target removed) it runs a new one.
UpgradeReport RunUpgrade(Lab& lab, const UpgradeOptions& options);

// The upgrade's init spec for the lab, as the API takes it (JSON).
std::string LabUpgradeSpec(const Lab& lab, const std::string& ovaPath, const std::string& repository,
                           const std::string& version, const std::string& rootPassword);

// The upgrade repository of the lab's release in the folder dir (made
// anew): "package-pool/rpm-manifest.json" and "manifest/manifest-latest.xml",
// each with a ".sha256" beside it, and the upgrade-scripts package
// "patch-metadata-scripts" with the patch-script stand-in and what its
// phases report.
bool MakeLabRepository(const std::string& dir, const std::string& version, std::string* error);

// One line of progress from a status answer (JSON): state, percent and
// message; empty when the answer is no status.
std::string ProgressLine(const std::string& statusJson);

// Seconds per state from an upgrade context file's text (its
// CombinedStatus), in the states' order; and whether the state of that key
// ended without an error.
std::vector<std::pair<std::string, double>> StateSeconds(const std::string& contextJson);
bool StateSucceeded(const std::string& contextJson, const std::string& key);

// Seconds from the first line of a service log holding `from` to the first
// later line holding `to` (lines begin with their UTC time); negative when
// either is missing.
double LogSpan(const std::string& log, const std::string& from, const std::string& to);
// The time (seconds since the epoch) of the log's first line at or after
// `since` that holds `text`; negative if none.
double LogTimeAfter(const std::string& log, double since, const std::string& text);
// When the state `key` of an upgrade context started (seconds since the
// epoch); negative if it has not.
double StateStart(const std::string& contextJson, const std::string& key);
// When it ended; negative if it has not.
double StateEnd(const std::string& contextJson, const std::string& key);

// The database's catch-up: seconds from Prepare's start to the first sight
// (seconds since the epoch, negative: none) of the target's standby
// streaming with nothing left to send, by the service's log or the lab's
// own watch of the source, whichever came first; negative when neither saw
// it after the start.
double CatchUpSeconds(double prepareStart, double logged, double watched);

// The lab's own watch of the database's catch-up, fed what it reads of the
// source every 100 ms from Prepare's start: whether the target's base copy
// (pg_basebackup's connections) is under way, whether its standby is
// connected and how far that has replayed, and the source's own position
// (bytes of WAL). Caught up once the standby has replayed past where the
// source stood as the copy ended (at the first look without it, or at the
// first sight of the standby when no look saw the copy): every run comes
// there, however busy the source, where a lag of exactly 0 may never be
// seen beside a database that writes without pause.
class CatchUpWatch {
 public:
  struct Look {
    double at = 0;  // when it was read, seconds since the epoch
    bool copying = false;
    bool standby = false;
    int64_t replayed = 0, position = 0;
  };
  void Add(const Look& look);
  // When it was seen caught up (seconds since the epoch); negative: not yet.
  double At() const { return at_; }
  // Where the source stood as the copy ended, and when that was read;
  // negative: not yet.
  int64_t Mark() const { return mark_; }
  double MarkAt() const { return markAt_; }

 private:
  bool sawCopy_ = false;
  int64_t mark_ = -1;
  double markAt_ = -1, at_ = -1;
};

// The two plain tools side by side, as the upgrade replicates both: each
// on a thread of its own, started together; the seconds until the later
// ends, or negative when either failed.
double SideBySide(const std::function<bool()>& first, const std::function<bool()>& second);

// The catch-up of both replications: seconds from the start of the first
// replication state (start) until both the database's catch-up (dbAt) and
// the files' first full pass (filesAt) have ended, times in seconds since
// the epoch; negative when either was not seen after the start.
double BothCaughtUpSeconds(double start, double dbAt, double filesAt);

// Seconds from `from` to `to` (seconds since the epoch), 0 when `to` came
// first (it was seen late); negative when either is missing.
double SecondsAfter(double from, double to);

// One psql session to an appliance's database, kept open across
// statements: the lab's writers and watches send several statements a
// second, and a psql (and a server backend) started for each took a good
// part of the cores the two appliances share. A statement that fails, or
// a session that ends or does not answer in time, gives nullopt, and the
// next statement starts a session again.
class PsqlSession {
 public:
  // `socketDir`: the server's socket folder; `database` and `user`: whom
  // to connect as, where.
  PsqlSession(std::string psql, std::string socketDir, std::string database, std::string user = "postgres");
  ~PsqlSession();
  PsqlSession(const PsqlSession&) = delete;
  PsqlSession& operator=(const PsqlSession&) = delete;

  // The statement's output (tuples only, unaligned), or nullopt.
  std::optional<std::string> Query(const std::string& statement, int timeoutMs);
  // Ends the session (the next statement starts another).
  void End();

 private:
  bool Start();
  bool WriteAll(const std::string& text);

  std::string psql_, socketDir_, database_, user_;
  pid_t pid_ = -1;
  int fd_ = -1;  // both ways: a socket pair
  uint64_t count_ = 0;
  std::string buffer_;
};

// What a sized run gives the source: rows per database table and the
// sizes of the files, for about `gb` GB of database and half as much of
// files (a few thousand of 4-64 KB, the rest of 1-10 MB); drawn from a
// fixed seed, so runs of one size hold the same shapes.
struct SeedPlan {
  struct Table {
    std::string name;
    int64_t rows = 0;
  };
  std::vector<Table> tables;
  std::vector<int64_t> files;  // bytes of each
  int64_t FileBytes() const;
};
SeedPlan PlanSeed(double gb);

// When the services of an appliance stopped, from the text of the lab's
// events file ("SECONDS APPLIANCE service-stop BEGIN NAMES"): the time of
// their last stop, or negative when they run (never stopped, or started
// again since).
double ServicesStoppedAt(const std::string& eventsText, const std::string& appliance);

// The steps of the service a log shows from `since` on (seconds since the
// epoch): each line stamped at or after it that names an activity
// ("[ObjectID=ID ..." or "[ObjectID=ID]") adds its ID to `ids`; the count
// of them is how far the service has come, whatever its speed.
void AddSteps(std::string_view lines, double since, std::set<std::string>* ids);

// Whether a replication slot or publication the source's database still
// holds after a cancel ("NAME temporary|kept WAIT_EVENT CLIENT_ADDRESS",
// "-" for none) is the database's own, not one the service left: a copy's
// temporary slot whose session the service told to end ("Ending the
// database sessions from ADDRESS" in its log) and which is stuck in its
// farewell write to a peer gone behind a cut, until the kernel gives the
// connection up.
bool SlotEndingWithItsSession(const std::string& row, const std::string& sourceLog);

}  // namespace zelc::lab

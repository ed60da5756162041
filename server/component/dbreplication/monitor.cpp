/*
 * Tracks a standby's replication from the source side and lets callers block until the backup
 * ends, the standby's lag has been followed, or it has replayed a given WAL position. Each wait
 * first registers through Join, which hands it the current stop signal, then polls
 * pg_stat_replication or sleeps until an event. Stop and Reset raise that signal and return only
 * when the registered waits have left. A wait ended by a stop reports success, so callers cannot
 * read success alone as "replicated". Reset then installs fresh signals and addresses for the next
 * run.
 */
#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/gotext.h"
#include "server/component/dbreplication/dbreplication.h"
#include "server/database/database.h"
#include "server/logger/logger.h"
#include "server/util/retry/retry.h"

namespace zelc::component::dbreplication {

namespace {

constexpr ErrorKind ErrNoRows{"sql: no rows in result set"};

// A one-shot event: raised once, never cleared; callbacks run on raising.
class Signal {
 public:
  // The first call swaps the list out under the lock and runs it on the caller's thread after
  // unlocking; later calls return early, so a callback runs at most once. Running them unlocked
  // lets a callback take a mutex whose holder is calling Raised(), as WaitBackup does, without a
  // deadlock.
  void Raise() {
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard l(mu_);
      if (raised_) return;
      raised_ = true;
      cbs.swap(cbs_);
    }
    cv_.notify_all();
    for (auto& f : cbs) f();
  }
  bool Raised() const {
    std::lock_guard l(mu_);
    return raised_;
  }
  // Runs f at once when raised already.
  void OnRaise(std::function<void()> f) {
    {
      std::lock_guard l(mu_);
      // Checked under the same lock that Raise sets it in: a callback either enters the list
      // before the swap or runs here, so none is lost or run twice.
      if (!raised_) {
        cbs_.push_back(std::move(f));
        return;
      }
    }
    f();
  }
  std::mutex& mu() { return mu_; }
  std::condition_variable_any& cv() { return cv_; }
  bool RaisedLocked() const { return raised_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
  std::vector<std::function<void()>> cbs_;
};

// Reads only the first column of the first row. No row is an error (ErrNoRows), while SQL NULL
// counts as false: a standby whose replay_lsn is still NULL is "not yet", not a failure.
Result<bool> QueryBool(const Context& ctx, const std::string& sql, const std::vector<database::Param>& params) {
  auto rows = database::GetSQLDb()->Query(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->rows.empty() || rows->rows[0].empty()) return Fail(Error(ErrNoRows));
  const auto& v = rows->rows[0][0];
  return v && *v == "t";
}

// lock_ guards the signals and the address list, wgMu_ the count of running waits; where both are
// needed, lock_ is taken first. Signals are raised with lock_ held, so a callback registered on
// them must not take lock_.
class monitor final : public Monitor {
 public:
  explicit monitor(MonitorTiming t) : timing_(t), stop_(std::make_shared<Signal>()) {}

  void BackupCompleted(const Context& ctx, bool failed) override {
    std::lock_guard l(lock_);
    if (!backupCompleted_) backupCompleted_ = std::make_shared<Signal>();
    // The first result stands: after a success, a later call with failed=true changes nothing
    // until Reset installs a new signal.
    if (backupCompleted_->Raised()) {
      logger::WithCtxOpID(ctx).Info("pgbasebackup already completed");
      return;
    }
    // Must be set before the signal is raised. WaitBackup reads it without lock_, after Raised()
    // has returned true, and relies on the signal's mutex to make this write visible.
    backupFailed_ = failed;
    backupCompleted_->Raise();
  }

  void Reset(const Context& ctx, const std::vector<network::config::Address>& passive) override {
    logger::WithCtxOpID(ctx).Info("Reset the replication monitor");
    std::lock_guard l(lock_);
    // Has to come first: running waits read passive_ without a lock, so it may change only once
    // they have all left. lock_ stays held throughout, which keeps new ones from joining
    // meanwhile.
    stopImpl(ctx);
    passive_.clear();
    for (const auto& a : passive) passive_.push_back(a.AsString());
    // A raised signal cannot be cleared, so it is replaced. Waits of the previous run hold their
    // own pointer to the old one.
    stop_ = std::make_shared<Signal>();
    backupCompleted_ = std::make_shared<Signal>();
  }

  void Stop(const Context& ctx) override {
    std::lock_guard l(lock_);
    stopImpl(ctx);
  }

  bool Tracking() override {
    std::lock_guard l(lock_);
    // Turns true with the first Reset or BackupCompleted and stays true after a Stop.
    return backupCompleted_ != nullptr;
  }

  Status WaitBackup(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    auto w = Join(ctx);
    if (!w) return {};
    std::shared_ptr<Signal> done;
    {
      std::lock_guard g(lock_);
      done = backupCompleted_;
    }
    // Before any Reset there is no completion to wait for but the stop.
    if (!done) done = std::make_shared<Signal>();
    // One wait over the three events: the stop, the context, the completion.
    auto wake = std::make_shared<std::condition_variable_any>();
    auto mu = std::make_shared<std::mutex>();
    // Owns wake and mu by shared pointer because the signals may keep this callback, and run it,
    // long after the wait has returned. Taking mu means a notification cannot slip in between the
    // loop's checks and its sleep.
    auto notify = [wake, mu] {
      std::lock_guard l(*mu);
      wake->notify_all();
    };
    w->stop->OnRaise(notify);
    done->OnRaise(notify);
    // Registered before mu is locked, since an event that has already happened runs notify right
    // here and would lock mu twice. Being declared before the lock, it is also destroyed after it:
    // its destructor waits for a notify in progress, which needs mu.
    std::stop_callback onCtx(ctx.StopToken(), notify);
    std::unique_lock l(*mu);
    for (;;) {
      // The order of the checks decides ties: with both the stop and a failed backup raised, the
      // wait returns success.
      if (w->stop->Raised()) {
        log.Info("Stop waiting, the monitor stopped");
        return {};
      }
      if (ctx.Done()) {
        log.Error("Stop waiting, context cancelled");
        return Fail(*ctx.Err());
      }
      if (done->Raised()) {
        if (backupFailed_) {
          log.Error("Stop waiting, pgbasebackup failed");
          return Fail(Error(ErrBackupFailed));
        }
        log.Info("Stop waiting, the backup completed");
        return {};
      }
      auto dl = ctx.Deadline();
      if (dl) {
        // Wakes at the deadline at the latest, so that ctx.Done() is looked at again then.
        wake->wait_until(l, *dl);
      } else {
        wake->wait(l);
      }
    }
  }

  // The polling step returns either Again or Done with an error, so success comes from a stop. The
  // report callback runs inside a counted wait: calling Stop or Reset from it would block for ever
  // on its own count.
  Status TrackProgress(const Context& ctx, const std::function<void(const Context&, Bytes)>& report) override {
    auto log = logger::WithCtxOpID(ctx);
    auto w = Join(ctx);
    if (!w) return {};
    auto [dctx, cancel] = WithCancel(ctx);
    // Captures by value, as the signal keeps the callback after this method has returned.
    w->stop->OnRaise([cancel, log] {
      log.Info("Stopping tracking progress");
      cancel();
    });
    std::optional<std::chrono::steady_clock::time_point> missingSince;
    // Whether a missing connection is still within its grace.
    auto bearMissing = [&] {
      const auto now = std::chrono::steady_clock::now();
      // The grace runs from the first miss and is not extended by later ones. With a grace of 10 s
      // and a first miss at 0 s, a check at 9 s polls again and one at 10 s gives up.
      if (!missingSince) missingSince = now;
      if (now - *missingSince >= timing_.missingGrace) return false;
      log.Warnf("The standby's replication connection is missing; waiting up to {} for it",
                FormatDuration(timing_.missingGrace));
      return true;
    };
    Status s = util::retry::Until(dctx, timing_.progressInterval, 0, std::chrono::nanoseconds(0), [&]() -> util::retry::Attempt {
      log.Info("Checking if  the replication slot is present");
      auto present = QueryBool(dctx, "SELECT COUNT(pid) > 0 as replicationFlag FROM pg_stat_replication where client_addr=ANY($1);",
                               {database::FormatTextArray(passive_)});
      if (!present) log.Errorf("Failed to check if replication is present: {}", present.error().Text());
      // Only an answered query that finds no connection gets the grace; a failed query ends the
      // tracking at once.
      if (present && !*present && bearMissing()) return util::retry::Again();
      if (!present || !*present) {
        log.Info("The replication slot is missing");
        return util::retry::Done(Error(ErrTrackProgressFailed, "track progress failed: replication slot is missing"));
      }
      auto rows = database::GetSQLDb()->Query(
          dctx,
          "SELECT state, COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(),replay_lsn)::bigint, 0) as total_lag FROM "
          "pg_stat_replication where client_addr=ANY($1) and state in ('startup', 'catchup', 'streaming');",
          {database::FormatTextArray(passive_)});
      // The connection went between the two reads: the same glitch as one
      // found missing, borne alike.
      if (rows && rows->rows.empty() && bearMissing()) return util::retry::Again();
      // Cleared only here, not after the first query: that one also counts connections in other
      // states, such as a running base backup, which this one filters out.
      if (rows && !rows->rows.empty()) missingSince.reset();
      std::optional<Error> err;
      if (!rows) err = rows.error();
      else if (rows->rows.empty() || rows->rows[0].size() < 2) err = Error(ErrNoRows);
      int64_t lag = 0;
      std::string state;
      if (!err) {
        state = rows->rows[0][0].value_or("");
        std::string t = rows->rows[0][1].value_or("0");
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), lag);
        if (ec != std::errc()) err = Error("invalid lag " + t);
      }
      if (err) {
        log.Errorf("Failed to get remaining data: {}", err->Text());
        return util::retry::Done(Error::WithCause("track progress failed: " + err->Text(), *err, &ErrTrackProgressFailed));
      }
      log.Infof("Remaining data to be replicated is {}, state:{}", lag, state);
      // A negative lag is reported as 0; -16, for example, would not fit a remaining size.
      if (report) report(dctx, lag < 0 ? 0 : static_cast<Bytes>(lag));
      return util::retry::Again();
    });
    log.Info("Tracking progress end");
    cancel();
    if (w->stop->Raised()) return {};
    return s;
  }

  Status WaitInSync(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    auto w = Join(ctx);
    if (!w) return {};
    auto [dctx, cancel] = WithCancel(ctx);
    w->stop->OnRaise(cancel);
    log.Info("Waiting both peers to be in sync");
    std::optional<Error> last;
    // The source's position is read once, at the first read that succeeds:
    // the services are stopped and the checkpoint has run, so all they wrote
    // lies before it. What is written later (autovacuum, a checkpoint, an
    // agent) is housekeeping the target does again on its own; waiting to
    // catch a moving position would end only by luck.
    std::optional<std::string> at;
    bool waited = false;
    // Suppose syncInterval is 5 s and syncCheck 1 s. A lagging standby is asked about every second
    // for 5 s, waited becomes true and the next attempt follows without a pause. A failed query
    // leaves waited false, so the full 5 s pass before the next attempt.
    Status s = util::retry::UntilInterval(
        dctx, [&] { return waited ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(timing_.syncInterval); },
        timing_.syncAttempts, std::chrono::nanoseconds(0), [&]() -> util::retry::Attempt {
      waited = false;
      if (!at) {
        auto pos = database::GetSQLDb()->Query(dctx, "SELECT pg_current_wal_lsn()::text;", {});
        std::optional<Error> bad;
        if (!pos) bad = pos.error();
        else if (pos->rows.empty() || pos->rows[0].empty() || !pos->rows[0][0]) bad = Error(ErrNoRows);
        else if (!ValidLSN(*pos->rows[0][0])) bad = Error(ErrUnsafeSQLValue, "invalid LSN: " + *pos->rows[0][0]);
        if (bad) {
          log.Errorf("Failed to check sync status: {}", bad->Text());
          last = Error::WithCause("sync failed: " + bad->Text(), *bad, &ErrSyncFailed);
          return util::retry::Again(*last);
        }
        at = *pos->rows[0][0];
        log.Infof("Waiting for the standby to replay the source's position {}", *at);
      }
      // Within an attempt the standby is asked every check until the
      // attempt's interval has passed, which then stands for the wait
      // between attempts; a failed query ends the attempt at once.
      Result<bool> in = false;
      (void)util::retry::Until(dctx, timing_.syncCheck, 0, timing_.syncInterval, [&]() -> util::retry::Attempt {
        in = QueryBool(dctx, "SELECT ($1 <= replay_lsn) as check FROM pg_stat_replication where "
                             "client_addr=ANY($2) and state in ('startup', 'catchup', 'streaming');",
                       {*at, database::FormatTextArray(passive_)});
        return !in || *in ? util::retry::Done() : util::retry::Again();
      });
      // The inner loop's own status is dropped, because running out of its interval only means
      // "not yet"; the last answer in `in` decides.
      waited = in && !*in;
      if (!in) {
        log.Errorf("Failed to check sync status: {}", in.error().Text());
        last = Error::WithCause("sync failed: " + in.error().Text(), in.error(), &ErrSyncFailed);
        return util::retry::Again(*last);
      }
      last.reset();
      if (*in) {
        log.Info("The peers are in sync");
        return util::retry::Done();
      }
      return util::retry::Again();
    });
    cancel();
    if (w->stop->Raised()) return {};
    if (s) return {};
    // Running out of attempts becomes ErrNotSynced under ErrSyncFailed; other errors pass through
    // unchanged.
    if (s.error().Is(util::retry::ErrLimitReached)) {
      return Fail(Error::WithCause("sync failed: not synced", Error(ErrNotSynced), &ErrSyncFailed));
    }
    return s;
  }

  // Equality is enough: a standby that has replayed exactly lsn passes. Unlike WaitInSync, a
  // failed query ends this wait at once, and so does finding no matching connection.
  Status WaitLSNIsReplicated(const Context& ctx, const std::string& lsn) override {
    auto log = logger::WithCtxOpID(ctx);
    auto w = Join(ctx);
    if (!w) return {};
    log.Infof("Wait LSN({}) to be replicated", lsn);
    auto [dctx, cancel] = WithCancel(ctx);
    w->stop->OnRaise(cancel);
    Status s;
    if (!ValidLSN(lsn)) {
      s = Fail(Error(ErrUnsafeSQLValue, "invalid LSN: " + lsn));
    } else {
      s = util::retry::Until(dctx, timing_.syncInterval, timing_.syncAttempts, std::chrono::nanoseconds(0),
                             [&]() -> util::retry::Attempt {
        auto ok = QueryBool(dctx, "SELECT ($1 <= replay_lsn) as check FROM pg_stat_replication where client_addr=ANY($2) "
                                  "and state in ('startup', 'catchup', 'streaming');",
                            {lsn, database::FormatTextArray(passive_)});
        if (!ok) {
          log.Errorf("Failed to check LSN({}) is replicated: {}", lsn, ok.error().Text());
          return util::retry::Done(ok.error());
        }
        return *ok ? util::retry::Done() : util::retry::Again();
      });
    }
    cancel();
    // Looked at before the error, so a stop turns even a failure or an invalid LSN into success.
    if (w->stop->Raised()) return {};
    if (!s) {
      log.Errorf("Wait LSN({}) to be replicated failed: {}", lsn, s.error().Text());
      return s;
    }
    log.Infof("LSN({}) is replicated", lsn);
    return {};
  }

 private:
  // A running wait: counted until it returns.
  struct Waiting {
    monitor* m;
    std::shared_ptr<Signal> stop;
    ~Waiting() {
      // Takes wgMu_ and not lock_: stopImpl holds lock_ while it waits for the count to reach
      // zero, so lock_ here would deadlock.
      std::lock_guard l(m->wgMu_);
      if (--m->wg_ == 0) m->wgCv_.notify_all();
    }
  };

  // Returns null when stopped, which the waits turn into immediate success. The check and the
  // count both happen under lock_, so stopImpl either counts this wait or has already raised the
  // signal it sees.
  std::unique_ptr<Waiting> Join(const Context& ctx) {
    std::lock_guard l(lock_);
    if (stop_->Raised()) {
      logger::WithCtxOpID(ctx).Info("Replication monitor is stopped");
      return nullptr;
    }
    std::lock_guard w(wgMu_);
    ++wg_;
    return std::unique_ptr<Waiting>(new Waiting{this, stop_});
  }

  // The caller must hold lock_. Even when the signal was raised earlier, it still waits for the
  // count, so returning means that no wait is running.
  void stopImpl(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Stopping replication monitor");
    if (stop_->Raised()) {
      log.Info("Replication monitor already stopped");
    } else {
      log.Info("Stopping replication monitor");
      stop_->Raise();
    }
    std::unique_lock w(wgMu_);
    wgCv_.wait(w, [&] { return wg_ == 0; });
  }

  const MonitorTiming timing_;
  std::mutex lock_;
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int wg_ = 0;
  std::shared_ptr<Signal> stop_;
  std::shared_ptr<Signal> backupCompleted_;
  bool backupFailed_ = false;
  std::vector<std::string> passive_;
};

}  // namespace

// The new monitor is not stopped and has no addresses: waits can join before any Reset, but their
// queries then match no connection.
std::shared_ptr<Monitor> NewMonitor(MonitorTiming timing) { return std::make_shared<monitor>(timing); }

}  // namespace zelc::component::dbreplication

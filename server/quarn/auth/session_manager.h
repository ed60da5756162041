// The in-memory store of API sessions: idle expiry of 30 minutes moved by
// each lookup, an absolute limit of 8 hours, a limit on the number of
// sessions and a smaller one per user, and one timer armed for the
// earliest expiry.
//
//   auth::InitializeSessionManager(1000);
//   auto* m = auth::GetSessionManager();
//   m->Create(ctx, id, now + 30min, "alice", "local", {"Admins"});
//   if (auto s = m->Get(ctx, id)) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::quarnapi::auth {

using TimePoint = std::chrono::system_clock::time_point;
using SessionID = std::string;

inline constexpr std::chrono::minutes kIdleLifetime{30};
inline constexpr std::chrono::hours kAbsoluteLifetime{8};

struct Session {
  SessionID ID;
  std::string Username;
  std::optional<std::string> Domain;
  std::optional<std::vector<std::string>> Groups;
  TimePoint CreatedAt{};
  TimePoint LastAccessAt{};
  TimePoint Expiration{};
  bool IsValid(TimePoint now) const { return now < Expiration && now < CreatedAt + kAbsoluteLifetime; }
};

// Whom a session is of, with what ranks it as a caller, kept with the
// session so that a request's lookup computes nothing: Root (IsRootUser),
// and Key, the caller it counts as (SessionUserKey, or kRootUserKey).
struct SessionUser {
  std::string Username;
  std::optional<std::string> Domain;
  std::string Key;
  bool Root = false;
};

inline constexpr ErrorKind ErrTooManySessions{"Maximum number of sessions reached."};
// One user's share of the store is full; the session API answers it as it
// answers a full store.
inline constexpr ErrorKind ErrTooManyUserSessions{"Maximum number of sessions of one user reached."};

// The user a session of anyone but root counts against: the user name, with
// "@" and the domain unless the domain is absent or "localos", letters in
// one case and the domain's trailing dot dropped ("Alice@Example.Local."
// is "alice@example.local").
std::string SessionUserKey(const std::string& user, const std::optional<std::string>& domain);
// Root's own key beside them (IsRootUser): no user key holds a capital
// letter, so no name that folds to "root" ("ROOT", "root@localos") is
// counted as root where callers are told apart by key.
inline constexpr const char* kRootUserKey = "Root";
// A user may hold a tenth of the store (at least one session), so that no
// caller, however many sessions it makes, keeps the others from theirs.
inline constexpr unsigned MaxSessionsPerUser(unsigned maxSessions) {
  return maxSessions / 10 > 0 ? maxSessions / 10 : 1;
}
// Places of the store kept for root (IsRootUser; a hundredth: 10 of 1000,
// none in a store under 100): the other users together hold at most the
// rest, so that however many of them fill their shares root can still log
// in. Root's records count apart from every user key, so that a name that
// folds to "root" ("ROOT", "Root@localos") neither takes those places nor
// root's share.
inline constexpr unsigned SessionsKeptForRoot(unsigned maxSessions) { return maxSessions / 100; }

class SessionManager {
 public:
  explicit SessionManager(unsigned maxSessions);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // ErrTooManySessions when full, or for a user other than root when the
  // others hold all but root's kept places; ErrTooManyUserSessions when the
  // user holds its share already (records dead but not yet purged count for
  // all three); an expiration already past stores nothing and is no error.
  Status Create(const Context& ctx, const SessionID& id, TimePoint expiration, const std::string& user,
                std::optional<std::string> domain, std::optional<std::vector<std::string>> groups);
  Status Reload(const Context& ctx, const Session& s);
  // A copy of a live record; its idle expiry moves forward.
  std::optional<Session> Get(const Context& ctx, const SessionID& id);
  // The user of a live record, which stays as it was: a look that neither
  // logs nor moves its expiry, for callers that must answer at once.
  std::optional<SessionUser> Peek(const SessionID& id) const;
  void Cancel(const Context& ctx, const SessionID& id);
  std::vector<Session> GetAllSessions() const;

  // For tests: the clock, and whether a purge timer is armed.
  void SetClock(std::function<TimePoint()> now);
  // For tests: runs in each Get while it holds what it holds of the store
  // (unset: nothing).
  void SetLookupSeam(std::function<void()> seam);
  bool TimerArmed() const;
  size_t Size() const;

 private:
  struct Record;
  TimePoint Now() const;
  void Push(Record* r);
  void Remove(Record* r);
  void Fix(size_t i);
  void Up(size_t i);
  void Down(size_t i);
  void Swap(size_t i, size_t j);
  void Erase(std::map<SessionID, std::unique_ptr<Record>>::iterator it);
  void ResetCleanupTimerLocked();
  void TimerLoop();
  void PurgeExpiredLocked();

  mutable std::shared_mutex mu_;
  std::map<SessionID, std::unique_ptr<Record>> sessions_;
  std::vector<Record*> queue_;  // min-heap by Record::queued
  std::map<std::string, unsigned> perUser_;  // records of users other than root, by SessionUserKey
  unsigned rootHeld_ = 0;                     // root's records
  unsigned maxSessions_;
  unsigned maxPerUser_;
  unsigned keptForRoot_;
  std::function<TimePoint()> now_;
  std::function<void()> lookupSeam_;

  // The one clean-up timer.
  std::optional<TimePoint> fireAt_;
  bool stop_ = false;
  std::condition_variable_any timerCv_;
  std::thread timer_;  // started by the first armed timer
};

// The process-wide store.
void InitializeSessionManager(unsigned limit);
SessionManager* GetSessionManager();

}  // namespace zelc::quarnapi::auth

#include "server/quarn/auth/session_manager.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/gotext.h"
#include "server/logger/logger.h"
#include "server/quarn/auth/identity.h"

namespace zelc::quarnapi::auth {

// A lookup moves a record's expiry under the shared lock, so that lookups
// never wait for one another: its expiry and last access are atomics, and
// the purge queue keeps the expiry it was sorted by until the purge finds
// it moved (a later expiry needs no earlier wake-up).
struct SessionManager::Record {
  Session s;  // its LastAccessAt and Expiration are those below
  std::atomic<TimePoint::rep> lastAccess{0};
  std::atomic<TimePoint::rep> expiration{0};
  TimePoint queued{};  // the purge queue's key
  std::string userKey;
  bool root = false;  // IsRootUser: counted in rootHeld_, not perUser_
  size_t index = static_cast<size_t>(-1);

  TimePoint Expiration() const { return TimePoint(TimePoint::duration(expiration.load(std::memory_order_relaxed))); }
  bool IsValid(TimePoint now) const { return now < Expiration() && now < s.CreatedAt + kAbsoluteLifetime; }
  Session Copy() const {
    Session out = s;
    out.LastAccessAt = TimePoint(TimePoint::duration(lastAccess.load(std::memory_order_relaxed)));
    out.Expiration = Expiration();
    return out;
  }
};

namespace {

std::unique_ptr<SessionManager> processStore;

std::string TimeText(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string UserOf(const Session& s) { return s.Domain ? s.Username + "@" + *s.Domain : s.Username; }

}  // namespace

std::string SessionUserKey(const std::string& user, const std::optional<std::string>& domain) {
  // A domain named with its root's dot ("example.local.") is the same
  // domain; only that one dot goes, and only after a name.
  std::string_view d = domain ? std::string_view(*domain) : std::string_view();
  if (d.size() > 1 && d.back() == '.' && d[d.size() - 2] != '.') d.remove_suffix(1);
  std::string key = !domain || d == "localos" ? user : user + "@" + std::string(d);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

SessionManager::SessionManager(unsigned maxSessions)
    : maxSessions_(maxSessions),
      maxPerUser_(MaxSessionsPerUser(maxSessions)),
      keptForRoot_(SessionsKeptForRoot(maxSessions)) {}

SessionManager::~SessionManager() {
  {
    std::unique_lock l(mu_);
    stop_ = true;
  }
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

TimePoint SessionManager::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

void SessionManager::SetClock(std::function<TimePoint()> now) {
  std::unique_lock l(mu_);
  now_ = std::move(now);
}

void SessionManager::SetLookupSeam(std::function<void()> seam) {
  std::unique_lock l(mu_);
  lookupSeam_ = std::move(seam);
}

bool SessionManager::TimerArmed() const {
  std::shared_lock l(mu_);
  return fireAt_.has_value();
}

size_t SessionManager::Size() const {
  std::shared_lock l(mu_);
  return sessions_.size();
}

void SessionManager::Swap(size_t i, size_t j) {
  std::swap(queue_[i], queue_[j]);
  queue_[i]->index = i;
  queue_[j]->index = j;
}

void SessionManager::Up(size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!(queue_[i]->queued < queue_[p]->queued)) break;
    Swap(i, p);
    i = p;
  }
}

void SessionManager::Down(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < queue_.size() && queue_[l]->queued < queue_[m]->queued) m = l;
    if (r < queue_.size() && queue_[r]->queued < queue_[m]->queued) m = r;
    if (m == i) return;
    Swap(i, m);
    i = m;
  }
}

void SessionManager::Fix(size_t i) {
  Up(i);
  Down(i);
}

void SessionManager::Push(Record* r) {
  r->index = queue_.size();
  queue_.push_back(r);
  Up(r->index);
}

void SessionManager::Remove(Record* r) {
  size_t i = r->index;
  if (i >= queue_.size()) return;
  size_t last = queue_.size() - 1;
  if (i != last) Swap(i, last);
  queue_.pop_back();
  r->index = static_cast<size_t>(-1);
  if (i < queue_.size()) Fix(i);
}

void SessionManager::ResetCleanupTimerLocked() {
  if (queue_.empty()) return;
  const TimePoint next = queue_.front()->queued;
  // A later time needs no wake-up: the timer wakes at the earlier one, finds
  // nothing due and waits again. Waking it at every lookup cost the lookups
  // most of their time.
  const bool sooner = !fireAt_ || next < *fireAt_;
  fireAt_ = next;
  // The timer's thread starts with the first session to expire.
  if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
  if (sooner) timerCv_.notify_all();
}

void SessionManager::TimerLoop() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (!fireAt_) {
      timerCv_.wait(l);
      continue;
    }
    // The clock may be replaced by tests; wake at least every 50 ms.
    TimePoint now = Now();
    if (now < *fireAt_) {
      auto wait = std::min<std::chrono::nanoseconds>(*fireAt_ - now, std::chrono::milliseconds(50));
      timerCv_.wait_for(l, wait);
      continue;
    }
    PurgeExpiredLocked();
    // A record expiring exactly now is kept until the clock moves past it;
    // do not spin on it.
    if (fireAt_ && !(Now() > *fireAt_)) timerCv_.wait_for(l, std::chrono::milliseconds(1));
  }
}

void SessionManager::PurgeExpiredLocked() {
  auto log = logger::Process();
  for (;;) {
    if (queue_.empty()) {
      fireAt_.reset();
      return;
    }
    Record* r = queue_.front();
    if (const TimePoint e = r->Expiration(); e != r->queued) {
      // Moved by lookups since it was queued.
      r->queued = e;
      Fix(0);
      continue;
    }
    if (!(r->queued < Now())) {
      ResetCleanupTimerLocked();
      return;
    }
    log.Infof("Deleting session for user {} expired at {}", r->s.Username, TimeText(r->queued));
    Erase(sessions_.find(r->s.ID));
  }
}

void SessionManager::Erase(std::map<SessionID, std::unique_ptr<Record>>::iterator it) {
  Record* r = it->second.get();
  Remove(r);
  if (r->root) {
    --rootHeld_;
  } else if (auto u = perUser_.find(r->userKey); u != perUser_.end() && --u->second == 0) {
    perUser_.erase(u);
  }
  sessions_.erase(it);
}

Status SessionManager::Create(const Context& ctx, const SessionID& id, TimePoint expiration, const std::string& user,
                              std::optional<std::string> domain, std::optional<std::vector<std::string>> groups) {
  auto log = logger::WithCtxOpID(ctx);
  std::unique_lock l(mu_);
  if (sessions_.size() >= maxSessions_) {
    log.Warnf("Reached max number of sessions ({})", maxSessions_);
    return Fail(Error(ErrTooManySessions));
  }
  if (Now() > expiration) {
    log.Warnf("Session won't be created as expiration time ({}) is not valid", TimeText(expiration));
    return Ok();
  }
  const bool root = IsRootUser(user, domain);
  std::string key = SessionUserKey(user, domain);
  auto old = sessions_.find(id);
  auto sameUser = [&](const Record& r) { return r.root == root && (root || r.userKey == key); };
  unsigned held = root ? rootHeld_ : 0;
  if (!root) {
    if (auto u = perUser_.find(key); u != perUser_.end()) held = u->second;
  }
  // A record that replaces one of the same user's takes no more of its share.
  if (old != sessions_.end() && sameUser(*old->second)) --held;
  if (held >= maxPerUser_) {
    log.Warnf("Reached max number of sessions ({}) of user {}", maxPerUser_, logger::Truncated(key));
    return Fail(Error(ErrTooManyUserSessions));
  }
  if (!root) {
    // The other users together may fill the store but for root's kept
    // places; a record replaced here leaves its place.
    size_t others = sessions_.size() - rootHeld_;
    if (old != sessions_.end() && !old->second->root) --others;
    if (others >= maxSessions_ - keptForRoot_) {
      log.Warnf("Reached max number of sessions ({}) of users other than {}, the other {} being kept for it",
                maxSessions_ - keptForRoot_, kRootUser, keptForRoot_);
      return Fail(Error(ErrTooManySessions));
    }
  }
  auto r = std::make_unique<Record>();
  r->userKey = std::move(key);
  r->root = root;
  r->s.ID = id;
  r->s.Username = user;
  r->s.Domain = std::move(domain);
  r->s.Groups = std::move(groups);
  r->s.CreatedAt = Now();
  r->lastAccess.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
  r->expiration.store(expiration.time_since_epoch().count(), std::memory_order_relaxed);
  r->queued = expiration;
  // A second record under one identifier replaces the first everywhere, so
  // the old record's purge cannot delete the new one.
  if (old != sessions_.end()) Erase(old);
  Record* raw = r.get();
  if (root) {
    ++rootHeld_;
  } else {
    ++perUser_[raw->userKey];
  }
  sessions_[id] = std::move(r);
  // A privileged account's session line is never thinned with the others'
  // logins: another user's login churn must not hide root's.
  std::optional<logger::KeepWhole> whole;
  if (root) whole.emplace();
  if (raw->s.Domain) {
    log.Infof("Created session for {}@{}", user, *raw->s.Domain);
  } else {
    log.Infof("Created session for {}", user);
  }
  Push(raw);
  ResetCleanupTimerLocked();
  return Ok();
}

Status SessionManager::Reload(const Context& ctx, const Session& s) {
  // A handed-over session keeps its creation time, so that a hand-over does
  // not restart its absolute lifetime; a time ahead of now is taken as now.
  const TimePoint now = Now();
  const TimePoint created = std::min(s.CreatedAt, now);
  if (auto st = Create(ctx, s.ID, std::min(s.Expiration, created + kAbsoluteLifetime), s.Username, s.Domain, s.Groups);
      !st) {
    return st;
  }
  std::unique_lock l(mu_);
  if (auto it = sessions_.find(s.ID); it != sessions_.end()) {
    it->second->s.CreatedAt = created;
    it->second->lastAccess.store(std::min(s.LastAccessAt, now).time_since_epoch().count(), std::memory_order_relaxed);
  }
  return Ok();
}

std::optional<Session> SessionManager::Get(const Context& ctx, const SessionID& id) {
  auto log = logger::WithCtxOpID(ctx);
  std::optional<Session> out;
  {
    std::shared_lock l(mu_);
    if (lookupSeam_) lookupSeam_();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      l.unlock();
      log.Info("Session not found");
      return std::nullopt;
    }
    Record* r = it->second.get();
    const TimePoint now = Now();
    if (!r->IsValid(now)) {
      l.unlock();
      log.Info("Session is not valid");
      return std::nullopt;
    }
    // Under the shared lock: lookups at once store times microseconds
    // apart, and the purge re-sorts what they moved.
    r->lastAccess.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    r->expiration.store(std::min(now + kIdleLifetime, r->s.CreatedAt + kAbsoluteLifetime).time_since_epoch().count(),
                        std::memory_order_relaxed);
    out = r->Copy();
  }
  if (log.Enabled(pkg::logger::Level::Debug)) {
    log.Debugf("Changing expiry time for session's user {} to {}", out->Username, TimeText(out->Expiration));
  }
  log.Infof("Got session for {}", UserOf(*out));
  return out;
}

void SessionManager::Cancel(const Context& ctx, const SessionID& id) {
  std::unique_lock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    logger::WithCtxOpID(ctx).Info("Cancel: session not found");
    return;
  }
  Erase(it);
  ResetCleanupTimerLocked();
}

std::optional<SessionUser> SessionManager::Peek(const SessionID& id) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->IsValid(Now())) return std::nullopt;
  const Record& r = *it->second;
  return SessionUser{r.s.Username, r.s.Domain, r.root ? std::string(kRootUserKey) : r.userKey, r.root};
}

std::vector<Session> SessionManager::GetAllSessions() const {
  std::shared_lock l(mu_);
  std::vector<Session> out;
  out.reserve(sessions_.size());
  for (const auto& [_, r] : sessions_) out.push_back(r->Copy());
  return out;
}

void InitializeSessionManager(unsigned limit) { processStore = std::make_unique<SessionManager>(limit); }
SessionManager* GetSessionManager() { return processStore.get(); }

}  // namespace zelc::quarnapi::auth

#include "server/quarn/auth/session_manager.h"

#include <mutex>

#include "base/gotext.h"
#include "server/logger/logger.h"

namespace zelc::quarnapi::auth {

struct SessionManager::Record {
  Session s;
  size_t index = static_cast<size_t>(-1);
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

SessionManager::SessionManager(unsigned maxSessions) : maxSessions_(maxSessions) {}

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
    if (!(queue_[i]->s.Expiration < queue_[p]->s.Expiration)) break;
    Swap(i, p);
    i = p;
  }
}

void SessionManager::Down(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < queue_.size() && queue_[l]->s.Expiration < queue_[m]->s.Expiration) m = l;
    if (r < queue_.size() && queue_[r]->s.Expiration < queue_[m]->s.Expiration) m = r;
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
  const TimePoint next = queue_.front()->s.Expiration;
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
    if (!(r->s.Expiration < Now())) {
      ResetCleanupTimerLocked();
      return;
    }
    log.Infof("Deleting session for user {} expired at {}", r->s.Username, TimeText(r->s.Expiration));
    SessionID id = r->s.ID;
    Remove(r);
    sessions_.erase(id);
  }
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
  auto r = std::make_unique<Record>();
  r->s.ID = id;
  r->s.Username = user;
  r->s.Domain = std::move(domain);
  r->s.Groups = std::move(groups);
  r->s.CreatedAt = Now();
  r->s.LastAccessAt = Now();
  r->s.Expiration = expiration;
  // A second record under one identifier replaces the first everywhere, so
  // the old record's purge cannot delete the new one.
  if (auto old = sessions_.find(id); old != sessions_.end()) Remove(old->second.get());
  Record* raw = r.get();
  sessions_[id] = std::move(r);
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
    it->second->s.LastAccessAt = std::min(s.LastAccessAt, now);
  }
  return Ok();
}

std::optional<Session> SessionManager::Get(const Context& ctx, const SessionID& id) {
  auto log = logger::WithCtxOpID(ctx);
  std::unique_lock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    log.Info("Session not found");
    return std::nullopt;
  }
  Record* r = it->second.get();
  TimePoint now = Now();
  if (!r->s.IsValid(now)) {
    log.Info("Session is not valid");
    return std::nullopt;
  }
  r->s.LastAccessAt = now;
  r->s.Expiration = std::min(now + kIdleLifetime, r->s.CreatedAt + kAbsoluteLifetime);
  if (log.Enabled(pkg::logger::Level::Debug)) {
    log.Debugf("Changing expiry time for session's user {} to {}", r->s.Username, TimeText(r->s.Expiration));
  }
  Fix(r->index);
  ResetCleanupTimerLocked();
  log.Infof("Got session for {}", UserOf(r->s));
  return r->s;
}

void SessionManager::Cancel(const Context& ctx, const SessionID& id) {
  std::unique_lock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    logger::WithCtxOpID(ctx).Info("Cancel: session not found");
    return;
  }
  Remove(it->second.get());
  sessions_.erase(it);
  ResetCleanupTimerLocked();
}

std::vector<Session> SessionManager::GetAllSessions() const {
  std::shared_lock l(mu_);
  std::vector<Session> out;
  out.reserve(sessions_.size());
  for (const auto& [_, r] : sessions_) out.push_back(r->s);
  return out;
}

void InitializeSessionManager(unsigned limit) { processStore = std::make_unique<SessionManager>(limit); }
SessionManager* GetSessionManager() { return processStore.get(); }

}  // namespace zelc::quarnapi::auth

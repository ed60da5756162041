#include "http/budget.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace zelc::http::internal {

std::size_t KeptAnswer::Keep(const iovec* iov, int n, std::string* body) {
  std::size_t add = 0;
  for (int i = 0; i < n; ++i) {
    if (iov[i].iov_len == 0) continue;
    if (body && iov[i].iov_base == body->data() && iov[i].iov_len == body->size()) {
      out_.push_back(std::move(*body));
    } else {
      out_.emplace_back(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    add += iov[i].iov_len;
  }
  return add;
}

std::size_t KeptAnswer::Keep(std::string&& bytes) {
  const std::size_t add = bytes.size();
  if (add > 0) out_.push_back(std::move(bytes));
  return add;
}

KeptAnswer::Sent KeptAnswer::SendTo(int fd) {
  Sent sent;
  sent.read = full_;
  while (!out_.empty()) {
    iovec iov[16];
    int n = 0;
    std::size_t asked = 0;
    for (auto it = out_.begin(); it != out_.end() && n < 16; ++it, ++n) {
      const std::size_t skip = n == 0 ? at_ : 0;
      iov[n] = {it->data() + skip, it->size() - skip};
      asked += iov[n].iov_len;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) sent.error = errno;
      full_ = true;
      break;
    }
    std::size_t done = static_cast<std::size_t>(w);
    if (done < asked) full_ = true;
    sent.bytes += done;
    sent.owed += Owed(done);
    while (done > 0) {
      const std::size_t left = out_.front().size() - at_;
      if (done < left) {
        at_ += done;
        break;
      }
      done -= left;
      out_.pop_front();
      at_ = 0;
    }
  }
  if (out_.empty()) full_ = false;
  return sent;
}

void KeptAnswer::Clear() {
  std::deque<std::string>().swap(out_);
  at_ = 0;
  full_ = false;
}

namespace {

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Budget::Join(Share& s) {
  std::lock_guard l(mu_);
  if (s.joined_) return;
  s.joined_ = true;
  s.cut_ = false;
  s.answer_ = s.request_ = s.claim_ = 0;
  s.requestDone_ = s.known_ = s.admitted_ = s.waiting_ = false;
  s.keptSince_ = s.readAt_ = s.waitSince_ = 0;
  s.index_ = shares_.size();
  shares_.push_back(&s);
}

void Budget::Leave(Share& s, std::int64_t nowNs) {
  std::lock_guard l(mu_);
  if (!s.joined_) return;
  if (!s.cut_) {
    totals_.answerBytes -= s.answer_;
    totals_.requestBytes -= s.request_;
    totals_.requestCounted -= s.Counted();
    if (s.waiting_) --totals_.waiting;
  }
  Share* last = shares_.back();
  last->index_ = s.index_;
  shares_[s.index_] = last;
  shares_.pop_back();
  s.joined_ = false;
  s.answer_ = s.request_ = s.claim_ = 0;
  s.admitted_ = s.waiting_ = false;
  AdmitLocked(nowNs != 0 ? nowNs : SteadyNs(), nullptr);
}

void Budget::CutLocked(Share& s, Cut why) {
  s.cut_ = true;
  totals_.answerBytes -= s.answer_;
  totals_.requestBytes -= s.request_;
  totals_.requestCounted -= s.Counted();
  if (s.waiting_) --totals_.waiting;
  s.waiting_ = false;
  ++(why == Cut::kAnswer ? totals_.answerCuts : totals_.requestCuts);
  cut_(s, why);
}

void Budget::Recount(const Share& s, std::size_t before) {
  totals_.requestCounted = totals_.requestCounted - before + s.Counted();
}

bool Budget::Quiet(const Share& o, std::int64_t nowNs) const {
  std::int64_t at = o.heardAt_.load(std::memory_order_relaxed);
  if (at == 0) at = nowNs;
  return nowNs - at >= quietNs_;
}

bool Budget::MayGo(const Share& o, bool forKnown, std::int64_t nowNs) const {
  if (o.cut_ || o.requestDone_ || o.Counted() == 0) return false;
  if (o.known_ != forKnown) return forKnown;  // a known caller's request goes only for another's
  // Of one rank, one that waits for room holds only what it read before,
  // and is not quiet of its own doing.
  return !o.waiting_ && Quiet(o, nowNs);
}

void Budget::SetBytesLocked(Share& s, std::size_t bytes) {
  totals_.requestBytes = totals_.requestBytes - s.request_ + bytes;
  if (bytes > s.request_) totals_.added += bytes - s.request_;
  s.request_ = bytes;
}

bool Budget::GrewLocked(Share& s, bool done, std::int64_t nowNs, std::size_t* cuts) {
  if (totals_.requestCounted <= requestTotal_ || MakeRoomLocked(s, 0, true, nowNs, cuts)) return true;
  // Nothing that may go for it frees enough: it goes itself (unless its
  // handler has it), then what may go for what is still over.
  if (!done) {
    CutLocked(s, Cut::kRequest);
    if (cuts) ++*cuts;
  }
  MakeRoomLocked(s, 0, false, nowNs, cuts);
  return !s.cut_;
}

bool Budget::Answer(Share& s, std::size_t add, std::size_t sub, bool read, std::int64_t nowNs, std::size_t* cuts) {
  std::lock_guard l(mu_);
  if (!s.joined_) return false;
  if (s.answer_ == 0 && add > sub) s.keptSince_ = nowNs;
  s.answer_ = s.answer_ + add - sub;
  if (read && sub > 0) s.readAt_ = nowNs;
  if (s.cut_) return false;
  totals_.answerBytes = totals_.answerBytes + add - sub;
  totals_.added += add;
  while (totals_.answerBytes > answerTotal_) {
    // Who read nothing for longest: never before ever, then the oldest
    // last read.
    Share* go = nullptr;
    for (Share* o : shares_) {
      if (o->cut_ || o->answer_ == 0) continue;
      if (!go) {
        go = o;
        continue;
      }
      const bool oRead = o->readAt_ != 0, goRead = go->readAt_ != 0;
      const std::int64_t oAt = oRead ? o->readAt_ : o->keptSince_, goAt = goRead ? go->readAt_ : go->keptSince_;
      if (oRead < goRead || (oRead == goRead && oAt < goAt)) go = o;
    }
    if (!go) break;
    CutLocked(*go, Cut::kAnswer);
    if (cuts) ++*cuts;
  }
  return !s.cut_;
}

void Budget::Rank(Share& s, bool known) {
  std::lock_guard l(mu_);
  s.known_ = known;
}

bool Budget::MakeRoomLocked(Share& s, std::size_t room, bool all, std::int64_t nowNs, std::size_t* cuts) {
  auto over = [&] { return totals_.requestCounted + room > requestTotal_; };
  if (!over()) return true;
  struct Candidate {
    Share* share;
    bool known, waiting;
    std::int64_t heardAt;
  };
  std::vector<Candidate> go;
  std::size_t frees = 0;
  for (Share* o : shares_) {
    if (o == &s || !MayGo(*o, s.known_, nowNs)) continue;
    std::int64_t at = o->heardAt_.load(std::memory_order_relaxed);
    go.push_back({o, o->known_, o->waiting_, at == 0 ? nowNs : at});
    frees += o->Counted();
  }
  // Cutting frees what is over only if enough may go: else none goes.
  if (all && totals_.requestCounted + room > requestTotal_ + frees) return false;
  // Lower rank first; of one rank those that read on (they hold their
  // claims) before those that wait, then the quietest.
  std::sort(go.begin(), go.end(), [](const Candidate& a, const Candidate& b) {
    if (a.known != b.known) return !a.known;
    if (a.waiting != b.waiting) return !a.waiting;
    return a.heardAt < b.heardAt;
  });
  for (const Candidate& c : go) {
    if (!over()) break;
    CutLocked(*c.share, Cut::kRequest);
    if (cuts) ++*cuts;
  }
  return !over();
}

bool Budget::Request(Share& s, std::size_t bytes, bool done, std::int64_t nowNs, std::size_t* cuts) {
  std::lock_guard l(mu_);
  if (!s.joined_) return false;
  const std::size_t before = s.Counted();
  if (s.cut_) {
    s.request_ = bytes;
    s.requestDone_ = done;
    return false;
  }
  SetBytesLocked(s, bytes);
  s.requestDone_ = done;
  if (done && s.waiting_) {
    s.waiting_ = false;
    --totals_.waiting;
  }
  if (done && bytes == 0) {
    // Given back: the next request on the connection starts afresh.
    s.known_ = s.admitted_ = false;
    s.claim_ = 0;
  }
  Recount(s, before);
  // Only growth past the total makes room: what waiting requests read
  // before they waited may pass it.
  if (s.Counted() > before) GrewLocked(s, done, nowNs, cuts);
  if (s.Counted() < before) AdmitLocked(nowNs, cuts);
  return !s.cut_;
}

bool Budget::AdmitOneLocked(Share& s, std::int64_t nowNs, std::size_t* cuts) {
  const std::size_t room = s.ClaimRoom();
  if (totals_.requestCounted + room > requestTotal_ && !MakeRoomLocked(s, room, true, nowNs, cuts)) return false;
  const std::size_t before = s.Counted();
  s.waiting_ = false;
  --totals_.waiting;
  s.admitted_ = true;
  Recount(s, before);
  // Its wait was no silence of its sender's.
  s.heardAt_.store(nowNs, std::memory_order_relaxed);
  return true;
}

Budget::Room Budget::Claim(Share& s, std::size_t bytes, std::size_t whole, std::int64_t nowNs, std::size_t* cuts) {
  std::lock_guard l(mu_);
  if (!s.joined_ || s.cut_) return Room::kOut;
  const std::size_t before = s.Counted();
  SetBytesLocked(s, bytes);
  s.claim_ = whole;
  s.requestDone_ = false;
  Recount(s, before);
  if (!s.admitted_) {
    if (whole > requestTotal_) {
      CutLocked(s, Cut::kRequest);
      if (cuts) ++*cuts;
      return Room::kOut;
    }
    if (!s.waiting_) {
      s.waiting_ = true;
      ++totals_.waiting;
      s.waitSince_ = nowNs;
    }
    if (AdmitOneLocked(s, nowNs, cuts)) return Room::kIn;
  }
  // One that waits holds what it read before it waited, at most a read
  // past the total: the claims let in are not all memory yet. One let in
  // that read past its claim is one that grows.
  if (s.admitted_ && s.Counted() > before && !GrewLocked(s, false, nowNs, cuts)) return Room::kOut;
  return s.admitted_ ? Room::kIn : Room::kWait;
}

void Budget::AdmitLocked(std::int64_t nowNs, std::size_t* cuts) {
  if (totals_.waiting == 0) return;
  std::vector<Share*> waiting;
  waiting.reserve(totals_.waiting);
  // What may go for a waiting request of either rank, in all: a waiting
  // request that even all of it would not make room for is passed by at
  // once.
  std::size_t frees[2] = {0, 0};
  auto count = [&] {
    frees[0] = frees[1] = 0;
    for (Share* o : shares_) {
      for (int known : {0, 1}) {
        if (MayGo(*o, known, nowNs)) frees[known] += o->Counted();
      }
    }
  };
  for (Share* o : shares_) {
    if (!o->cut_ && !o->requestDone_ && o->waiting_) waiting.push_back(o);
  }
  count();
  // Known callers first, then in the order they came.
  std::sort(waiting.begin(), waiting.end(), [](const Share* a, const Share* b) {
    if (a->known_ != b->known_) return a->known_;
    return a->waitSince_ < b->waitSince_;
  });
  for (Share* w : waiting) {
    if (w->cut_ || !w->waiting_) continue;
    const std::size_t room = w->ClaimRoom();
    const std::size_t free = requestTotal_ > totals_.requestCounted ? requestTotal_ - totals_.requestCounted : 0;
    if (room > free && room - free > frees[w->known_ ? 1 : 0]) continue;
    const std::size_t cutsBefore = totals_.requestCuts;
    if (!AdmitOneLocked(*w, nowNs, cuts)) continue;
    if (wake_) wake_(*w);
    if (totals_.requestCuts != cutsBefore) count();  // what went is no longer there to go
  }
}

void Budget::Admit(std::int64_t nowNs, std::size_t* cuts) {
  std::lock_guard l(mu_);
  AdmitLocked(nowNs, cuts);
}

bool Budget::Refuse(Share& s) {
  std::lock_guard l(mu_);
  if (!s.joined_ || s.cut_ || !s.waiting_) return false;
  CutLocked(s, Cut::kRequest);
  return true;
}

std::size_t Budget::Kept(const Share& s) const {
  std::lock_guard l(mu_);
  return s.answer_;
}

Budget::Totals Budget::Get() const {
  std::lock_guard l(mu_);
  return totals_;
}

}  // namespace zelc::http::internal

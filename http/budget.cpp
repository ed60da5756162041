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
  JoinLocked(s);
}

void Budget::JoinLocked(Share& s) {
  if (s.joined_) return;
  s.joined_ = true;
  s.cut_ = false;
  s.answer_ = s.request_ = s.claim_ = 0;
  s.requestDone_ = s.admitted_ = s.waiting_ = false;
  s.rank_ = kAnonymous;
  s.caller_ = &anonymous_;
  s.keptSince_ = s.readAt_ = s.waitSince_ = 0;
  s.place_ = Share::Place::kNone;
  s.inUse_ = s.listed_ = false;
  s.prev_ = s.next_ = nullptr;
  s.index_ = shares_.size();
  shares_.push_back(&s);
}

void Budget::SetCallerLocked(Share& s, int rank, std::string_view key) {
  CallerLoad* to = &anonymous_;
  if (!key.empty()) {
    // One load per caller and rank: a user whose rank changed is another
    // caller till its earlier requests are given back.
    std::string k = std::to_string(rank);
    k.append(":").append(key);
    auto& slot = callers_[k];
    if (!slot) {
      slot = std::make_unique<CallerLoad>();
      slot->key = std::move(k);
      slot->rank = rank;
    }
    to = slot.get();
  } else {
    rank = kAnonymous;
  }
  CallerLoad* from = s.caller_;
  s.rank_ = rank;
  if (from == to) return;
  const std::size_t counted = s.cut_ ? 0 : s.Counted();
  const bool waiting = !s.cut_ && s.waiting_;
  const bool seated = s.place_ == Share::Place::kSeated, listed = seated && s.listed_;
  if (from) {
    from->counted -= counted;
    if (waiting) --from->waiting;
    if (seated) --from->places;
    if (listed) Unlink(from->seats, s);
    if (from != &anonymous_ && --from->refs == 0) callers_.erase(from->key);
  }
  to->counted += counted;
  if (waiting) ++to->waiting;
  if (to != &anonymous_) ++to->refs;
  s.caller_ = to;
  if (seated) ++to->places;
  if (listed) Append(to->seats, s);
}

void Budget::Leave(Share& s, std::int64_t nowNs) {
  std::lock_guard l(mu_);
  if (!s.joined_) return;
  // Only room it held lets others in: one that waited held what it read
  // before, and the timer's turn sees what its going changed of the shares.
  const bool freesRoom = !s.cut_ && !s.waiting_ && s.Counted() > 0;
  if (!s.cut_) {
    totals_.answerBytes -= s.answer_;
    totals_.requestBytes -= s.request_;
    totals_.requestCounted -= s.Counted();
    s.caller_->counted -= s.Counted();
    SetWaiting(s, false);
  }
  s.request_ = s.claim_ = 0;
  s.admitted_ = false;
  if (s.inUse_) --totals_.inUse;
  s.inUse_ = false;
  UnplaceLocked(s);
  SetCallerLocked(s, kAnonymous, {});
  Share* last = shares_.back();
  last->index_ = s.index_;
  shares_[s.index_] = last;
  shares_.pop_back();
  s.joined_ = false;
  s.answer_ = 0;
  s.caller_ = nullptr;
  // Thousands of waiters going at once (their time passed) cost no scan each.
  if (freesRoom) AdmitLocked(nowNs != 0 ? nowNs : SteadyNs(), nullptr);
}

void Budget::SetWaiting(Share& s, bool waiting) {
  if (s.waiting_ == waiting) return;
  s.waiting_ = waiting;
  if (waiting) {
    ++totals_.waiting;
    ++s.caller_->waiting;
  } else {
    --totals_.waiting;
    --s.caller_->waiting;
  }
}

void Budget::CutLocked(Share& s, Cut why) {
  totals_.answerBytes -= s.answer_;
  totals_.requestBytes -= s.request_;
  totals_.requestCounted -= s.Counted();
  s.caller_->counted -= s.Counted();
  SetWaiting(s, false);
  s.cut_ = true;
  ++(why == Cut::kAnswer ? totals_.answerCuts : totals_.requestCuts);
  cut_(s, why);
}

void Budget::Recount(const Share& s, std::size_t before) {
  totals_.requestCounted = totals_.requestCounted - before + s.Counted();
  s.caller_->counted = s.caller_->counted - before + s.Counted();
}

bool Budget::Quiet(const Share& o, std::int64_t nowNs) const {
  std::int64_t at = o.heardAt_.load(std::memory_order_relaxed);
  if (at == 0) at = nowNs;
  return nowNs - at >= quietNs_;
}

Budget::Shares Budget::SharesLocked(const Share& s) const {
  std::size_t active[2] = {0, 0};
  auto count = [&](const CallerLoad& c) {
    if (c.counted > 0 || c.waiting > 0 || &c == s.caller_) ++active[ClassOf(c.rank)];
  };
  count(anonymous_);
  for (const auto& [key, c] : callers_) count(*c);
  Shares sh;
  for (int k : {0, 1}) sh.of[k] = requestTotal_ / std::max<std::size_t>(1, active[k]);
  return sh;
}

Budget::Why Budget::MayGo(const Share& o, const Share& w, bool under, const Shares& shares,
                          std::int64_t nowNs) const {
  if (&o == &w || o.cut_ || o.requestDone_ || o.Counted() == 0) return Why::kNo;
  const int oClass = ClassOf(o.rank_), wClass = ClassOf(w.rank_);
  // No one without privilege holds room a privileged caller wants, nor
  // takes a privileged caller's.
  if (oClass != wClass) return oClass < wClass ? Why::kAlways : Why::kNo;
  // A quiet one holds room for nothing, but never for one of a lower rank.
  // One that waits holds only what it read before, and is not quiet of its
  // own doing.
  if (o.rank_ <= w.rank_ && !o.waiting_ && Quiet(o, nowNs)) return Why::kAlways;
  // Past its share, a caller gives room back to one under its own (down
  // to its share: MakeRoomLocked).
  if (o.caller_ != w.caller_ && under && o.caller_->counted > shares.of[oClass]) return Why::kExcess;
  return Why::kNo;
}

bool Budget::OverItsTurnLocked(const Share& s, const Shares& shares) const {
  const int k = ClassOf(s.rank_);
  // A caller may pass its share by its last request.
  if (s.caller_->counted - s.Counted() < shares.of[k]) return false;
  auto waitsBeside = [&](const CallerLoad& c) {
    return &c != s.caller_ && c.waiting > 0 && ClassOf(c.rank) == k;
  };
  if (waitsBeside(anonymous_)) return true;
  for (const auto& [key, c] : callers_) {
    if (waitsBeside(*c)) return true;
  }
  return false;
}

void Budget::SetBytesLocked(Share& s, std::size_t bytes) {
  totals_.requestBytes = totals_.requestBytes - s.request_ + bytes;
  if (bytes > s.request_) totals_.added += bytes - s.request_;
  s.request_ = bytes;
  totals_.peak = std::max(totals_.peak, totals_.requestBytes + totals_.answerBytes);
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
  if (read && sub > 0) {
    s.readAt_ = nowNs;
    // Its client reads: its seat is its caller's last to go.
    if (s.listed_ && s.place_ == Share::Place::kSeated) {
      Unlink(s.caller_->seats, s);
      Append(s.caller_->seats, s);
    }
  }
  if (s.cut_) return false;
  totals_.answerBytes = totals_.answerBytes + add - sub;
  totals_.added += add;
  totals_.peak = std::max(totals_.peak, totals_.requestBytes + totals_.answerBytes);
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

void Budget::Rank(Share& s, int rank, std::string_view caller) {
  std::lock_guard l(mu_);
  if (!s.joined_) return;
  SetCallerLocked(s, rank, caller);
}

Budget::Room Budget::StateOf(const Share& s) const {
  std::lock_guard l(mu_);
  if (!s.joined_ || s.cut_) return Room::kOut;
  return s.waiting_ ? Room::kWait : Room::kIn;
}

bool Budget::MakeRoomLocked(Share& s, std::size_t room, bool all, std::int64_t nowNs, std::size_t* cuts) {
  if (totals_.requestCounted + room <= requestTotal_) return true;
  const std::size_t need = totals_.requestCounted + room - requestTotal_;
  const Shares shares = SharesLocked(s);
  // What its caller holds beside this request.
  const bool under = s.caller_->counted - s.Counted() < shares.of[ClassOf(s.rank_)];
  struct Candidate {
    Share* share;
    Why why;
    std::int64_t heardAt;
  };
  std::vector<Candidate> may;
  for (Share* o : shares_) {
    const Why why = MayGo(*o, s, under, shares, nowNs);
    if (why == Why::kNo) continue;
    const std::int64_t at = o->heardAt_.load(std::memory_order_relaxed);
    may.push_back({o, why, at == 0 ? nowNs : at});
    o->caller_->left = o->caller_->counted;
  }
  // Lower rank first; then those that may always go before those over
  // their callers' shares; of those, the ones that read on (they hold their
  // claims) before those that wait, then the quietest.
  std::sort(may.begin(), may.end(), [](const Candidate& a, const Candidate& b) {
    if (a.share->rank_ != b.share->rank_) return a.share->rank_ < b.share->rank_;
    if (a.why != b.why) return a.why == Why::kAlways;
    if (a.share->waiting_ != b.share->waiting_) return !a.share->waiting_;
    return a.heardAt < b.heardAt;
  });
  // Who would go, in that order, till enough is free: one over its
  // caller's share goes only while that caller still holds more than it.
  std::vector<Share*> go;
  std::size_t frees = 0;
  for (const Candidate& c : may) {
    if (frees >= need) break;
    CallerLoad& of = *c.share->caller_;
    const std::size_t counted = c.share->Counted();
    // A caller may pass its share by its last request: what goes of it
    // leaves it at its share at least.
    if (c.why == Why::kExcess && of.left < shares.of[ClassOf(c.share->rank_)] + counted) continue;
    of.left -= counted;
    frees += counted;
    go.push_back(c.share);
  }
  // Cutting frees what is over only if enough may go: else none goes.
  if (all && frees < need) return false;
  for (Share* o : go) {
    if (totals_.requestCounted + room <= requestTotal_) break;
    CutLocked(*o, Cut::kRequest);
    if (cuts) ++*cuts;
  }
  return totals_.requestCounted + room <= requestTotal_;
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
  if (done) SetWaiting(s, false);
  Recount(s, before);
  if (done && bytes == 0) {
    // Given back: the next request on the connection starts afresh (its
    // caller stays: its connection's place is that caller's).
    s.admitted_ = false;
    s.claim_ = 0;
  }
  // Only growth past the total makes room: what waiting requests read
  // before they waited may pass it.
  if (s.Counted() > before) GrewLocked(s, done, nowNs, cuts);
  if (s.Counted() < before) AdmitLocked(nowNs, cuts);
  return !s.cut_;
}

bool Budget::AdmitOneLocked(Share& s, std::int64_t nowNs, std::size_t* cuts) {
  const std::size_t room = s.ClaimRoom();
  if (OverItsTurnLocked(s, SharesLocked(s))) return false;
  if (totals_.requestCounted + room > requestTotal_ && !MakeRoomLocked(s, room, true, nowNs, cuts)) return false;
  const std::size_t before = s.Counted();
  SetWaiting(s, false);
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
      SetWaiting(s, true);
      s.waitSince_ = nowNs;
      if (AdmitOneLocked(s, nowNs, cuts)) return Room::kIn;
    }
    return Room::kWait;
  }
  // One let in that read past its claim is one that grows.
  if (s.Counted() > before && !GrewLocked(s, false, nowNs, cuts)) return Room::kOut;
  return Room::kIn;
}

void Budget::AdmitLocked(std::int64_t nowNs, std::size_t* cuts) {
  if (totals_.waiting == 0) return;
  // The waiting requests by caller, each caller's oldest first.
  std::vector<Share*> waiting;
  waiting.reserve(totals_.waiting);
  for (Share* o : shares_) {
    if (!o->cut_ && !o->requestDone_ && o->waiting_) waiting.push_back(o);
  }
  std::sort(waiting.begin(), waiting.end(), [](const Share* a, const Share* b) {
    if (a->caller_ != b->caller_) return a->caller_ < b->caller_;
    return a->waitSince_ < b->waitSince_;
  });
  struct Turn {
    CallerLoad* caller;
    std::size_t next, end;
  };
  std::vector<Turn> turns;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (turns.empty() || turns.back().caller != waiting[i]->caller_) turns.push_back({waiting[i]->caller_, i, i});
    turns.back().end = i + 1;
  }
  // What may go at most for a waiting request of either class, in all:
  // one that even all of it would not make room for is passed by at once.
  std::size_t bound[2] = {0, 0};
  auto count = [&] {
    bound[0] = bound[1] = 0;
    const Shares shares = SharesLocked(*waiting.front());
    for (Share* o : shares_) {
      if (o->cut_ || o->requestDone_ || o->Counted() == 0) continue;
      const int k = ClassOf(o->rank_);
      const bool quiet = !o->waiting_ && Quiet(*o, nowNs);
      const bool over = o->caller_->counted > shares.of[k];
      if (k == 0) bound[1] += o->Counted();
      if (quiet || over) bound[k] += o->Counted();
    }
  };
  count();
  // By caller in turn: the privileged first, then whoever holds least.
  for (;;) {
    Turn* t = nullptr;
    for (Turn& o : turns) {
      if (o.next == o.end) continue;
      if (!t) {
        t = &o;
        continue;
      }
      const int oc = ClassOf(o.caller->rank), tc = ClassOf(t->caller->rank);
      if (oc != tc ? oc > tc
                   : o.caller->counted != t->caller->counted
                         ? o.caller->counted < t->caller->counted
                         : waiting[o.next]->waitSince_ < waiting[t->next]->waitSince_) {
        t = &o;
      }
    }
    if (!t) break;
    Share* w = waiting[t->next];
    if (w->cut_ || !w->waiting_) {
      ++t->next;
      continue;
    }
    const std::size_t room = w->ClaimRoom();
    const std::size_t free = requestTotal_ > totals_.requestCounted ? requestTotal_ - totals_.requestCounted : 0;
    if (room > free && room - free > bound[ClassOf(w->rank_)]) {
      ++t->next;
      continue;
    }
    const std::size_t cutsBefore = totals_.requestCuts;
    if (!AdmitOneLocked(*w, nowNs, cuts)) {
      t->next = t->end;  // this caller's turn is over till room comes
      continue;
    }
    ++t->next;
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

void Budget::Append(ShareList& l, Share& s) {
  s.prev_ = l.back;
  s.next_ = nullptr;
  (l.back ? l.back->next_ : l.front) = &s;
  l.back = &s;
  s.listed_ = true;
}

void Budget::Unlink(ShareList& l, Share& s) {
  (s.prev_ ? s.prev_->next_ : l.front) = s.next_;
  (s.next_ ? s.next_->prev_ : l.back) = s.prev_;
  s.prev_ = s.next_ = nullptr;
  s.listed_ = false;
}

ShareList& Budget::ListOf(Share& s) { return s.place_ == Share::Place::kHead ? heads_ : s.caller_->seats; }

void Budget::SetPlaces(std::size_t conns, std::size_t fds, std::size_t mostGiving, std::int64_t headGraceNs) {
  std::lock_guard l(mu_);
  headGraceNs_ = headGraceNs;
  conns_ = fds > 0 ? std::min(conns, fds) : conns;
  fds_ = fds;
  headsRoom_ = HeadsRoom(conns_);
  mostGiving_ = mostGiving;
}

void Budget::UnplaceLocked(Share& s) {
  if (s.listed_) Unlink(ListOf(s), s);
  switch (s.place_) {
    case Share::Place::kNone:
      break;
    case Share::Place::kHead:
      --totals_.heads;
      break;
    case Share::Place::kSeated:
      --totals_.seated;
      --s.caller_->places;
      break;
    case Share::Place::kGiving:
      --totals_.giving;
      break;
  }
  s.place_ = Share::Place::kNone;
}

void Budget::GiveLocked(Share& o) {
  UnplaceLocked(o);
  o.place_ = Share::Place::kGiving;
  ++totals_.giving;
  ++totals_.displaced;
  cut_(o, Cut::kPlace);
}

void Budget::SetSent(SentFunc sent) {
  std::lock_guard l(mu_);
  sent_ = std::move(sent);
}

std::int64_t Budget::PlaceLocked(std::int64_t nowNs, Share** go) const {
  // Heads past their grace looked at, at most, for one whose loop has read
  // all it sent.
  constexpr int kLooked = 16;
  *go = nullptr;
  // Those chosen to give their place hold it till they are closed.
  const auto& t = totals_;
  const std::size_t open = t.heads + t.seated + t.giving;
  if (open < conns_ && (fds_ == 0 || open + t.files < fds_)) return 0;
  // The seats and file answers leave the heads their room: there is a
  // head to make way, unless too many chosen ones are closing still.
  if (!heads_.front) return t.giving > 0 ? kTillClosed : kNever;
  if (t.giving >= mostGiving_) return kTillClosed;
  std::int64_t at = 0;
  int looked = 0;
  for (Share* h = heads_.front; h; h = h->next_) {
    // Heads came in order: the others' graces end later.
    if (const std::int64_t end = h->enteredAt_ + headGraceNs_; end > nowNs) {
      at = at == 0 ? end : std::min(at, end);
      break;
    }
    // A head sent (at once, or within its grace) is read, not closed.
    if (!sent_ || !sent_(*h)) {
      *go = h;
      return 0;
    }
    at = nowNs + kSentRecheckNs;
    if (++looked == kLooked) break;
  }
  return at;
}

bool Budget::Enter(Share& s, std::int64_t nowNs, std::int64_t* when, std::int64_t connectedNs) {
  std::lock_guard l(mu_);
  if (s.joined_) return true;
  if (nowNs == 0) nowNs = SteadyNs();
  Share* go = nullptr;
  if (const std::int64_t at = PlaceLocked(nowNs, &go); at != 0) {
    if (when) *when = at == kNever ? 0 : at;
    return false;
  }
  if (go) GiveLocked(*go);
  JoinLocked(s);
  s.place_ = Share::Place::kHead;
  s.enteredAt_ = connectedNs > 0 ? std::min(connectedNs, nowNs) : nowNs;
  ++totals_.heads;
  Append(heads_, s);
  return true;
}

std::int64_t Budget::WhenPlace(std::int64_t nowNs) const {
  std::lock_guard l(mu_);
  Share* go = nullptr;
  const std::int64_t at = PlaceLocked(nowNs, &go);
  return at == kNever ? 0 : at;
}

bool Budget::SeatFitsLocked() const {
  if (conns_ == SIZE_MAX) return true;
  const std::size_t seats = conns_ - headsRoom_;
  if (totals_.seated >= seats) return false;
  return fds_ == 0 || totals_.seated + totals_.files + headsRoom_ < fds_;
}

bool Budget::MakeSeatLocked(Share& w) {
  // No bound on those closing here: the head's own place stays taken till
  // the one that gives its seat is closed, so no more descriptors are open.
  const int k = ClassOf(w.rank_);
  auto each = [&](auto&& f) {
    f(anonymous_);
    for (auto& [key, c] : callers_) f(*c);
  };
  CallerLoad* from = nullptr;
  if (k == 1) {
    // The rest make way for the privileged: the one holding most.
    each([&](CallerLoad& c) {
      if (ClassOf(c.rank) == 0 && c.seats.front && (!from || c.places > from->places)) from = &c;
    });
  }
  if (!from) {
    std::size_t callers = 0, others = 0;
    each([&](CallerLoad& c) {
      if (ClassOf(c.rank) != k) {
        others += c.places;
      } else if (c.places > 0 || &c == w.caller_) {
        ++callers;
      }
    });
    // The seats are what the file answers, and the other class, leave of
    // them.
    std::size_t seats = conns_ - headsRoom_;
    if (fds_ > 0) seats = std::min(seats, fds_ - std::min(fds_, headsRoom_ + totals_.files));
    seats -= std::min(seats, others);
    const std::size_t share = seats / std::max<std::size_t>(1, callers);
    // The one past its share holding most; w's own caller is past it
    // already at its share (w would take it over), and on a tie it gives
    // its own.
    each([&](CallerLoad& c) {
      if (ClassOf(c.rank) != k || !c.seats.front) return;
      const bool mine = &c == w.caller_;
      if (mine ? c.places < share : c.places <= share) return;
      if (!from || c.places > from->places || (c.places == from->places && mine)) from = &c;
    });
  }
  if (!from) return false;
  GiveLocked(*from->seats.front);
  return true;
}

bool Budget::Seat(Share& s, int rank, std::string_view caller) {
  std::lock_guard l(mu_);
  if (!s.joined_ || s.place_ == Share::Place::kGiving) return false;
  SetCallerLocked(s, rank, caller);
  if (s.place_ == Share::Place::kSeated) {
    // Its place is its caller's now: heard from now.
    if (s.listed_) {
      Unlink(s.caller_->seats, s);
      Append(s.caller_->seats, s);
    }
    return true;
  }
  if (!SeatFitsLocked() && !MakeSeatLocked(s)) return false;
  UnplaceLocked(s);
  s.place_ = Share::Place::kSeated;
  ++totals_.seated;
  ++s.caller_->places;
  if (!s.inUse_) Append(s.caller_->seats, s);
  return true;
}

void Budget::Progress(Share& s) {
  std::lock_guard l(mu_);
  if (s.place_ != Share::Place::kSeated || !s.listed_) return;
  Unlink(s.caller_->seats, s);
  Append(s.caller_->seats, s);
}

void Budget::InUse(Share& s, bool inUse) {
  std::lock_guard l(mu_);
  if (!s.joined_) return;
  if (s.inUse_ != inUse) inUse ? ++totals_.inUse : --totals_.inUse;
  s.inUse_ = inUse;
  if (s.place_ != Share::Place::kSeated) return;
  if (s.listed_) Unlink(s.caller_->seats, s);
  if (!inUse) Append(s.caller_->seats, s);
}

bool Budget::TakeFile() {
  std::lock_guard l(mu_);
  const auto& t = totals_;
  if (fds_ > 0 && (t.seated + t.files + headsRoom_ >= fds_ || t.heads + t.seated + t.giving + t.files >= fds_)) {
    return false;
  }
  ++totals_.files;
  return true;
}

void Budget::GiveFile() {
  std::lock_guard l(mu_);
  if (totals_.files > 0) --totals_.files;
}

void Budget::ResetPeak() {
  std::lock_guard l(mu_);
  totals_.peak = totals_.requestBytes + totals_.answerBytes;
}

Budget::Totals Budget::Get() const {
  std::lock_guard l(mu_);
  return totals_;
}

}  // namespace zelc::http::internal

#include "http/budget.h"

#include <sys/socket.h>

#include <cerrno>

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

void Budget::Join(Share& s) {
  std::lock_guard l(mu_);
  if (s.joined_) return;
  s.joined_ = true;
  s.cut_ = false;
  s.answer_ = s.request_ = 0;
  s.requestDone_ = false;
  s.keptSince_ = s.readAt_ = 0;
  s.index_ = shares_.size();
  shares_.push_back(&s);
}

void Budget::Leave(Share& s) {
  std::lock_guard l(mu_);
  if (!s.joined_) return;
  if (!s.cut_) {
    totals_.answerBytes -= s.answer_;
    totals_.requestBytes -= s.request_;
  }
  Share* last = shares_.back();
  last->index_ = s.index_;
  shares_[s.index_] = last;
  shares_.pop_back();
  s.joined_ = false;
  s.answer_ = s.request_ = 0;
}

void Budget::CutLocked(Share& s, Cut why) {
  s.cut_ = true;
  totals_.answerBytes -= s.answer_;
  totals_.requestBytes -= s.request_;
  ++(why == Cut::kAnswer ? totals_.answerCuts : totals_.requestCuts);
  cut_(s, why);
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

bool Budget::Request(Share& s, std::size_t bytes, bool done, std::int64_t nowNs, std::size_t* cuts) {
  std::lock_guard l(mu_);
  if (!s.joined_) return false;
  const std::size_t before = s.request_;
  s.request_ = bytes;
  s.requestDone_ = done;
  if (s.cut_) return false;
  totals_.requestBytes = totals_.requestBytes - before + bytes;
  if (bytes > before) totals_.added += bytes - before;
  while (totals_.requestBytes > requestTotal_) {
    // Whose sender went quiet longest: a request that keeps arriving goes
    // after every one that trickles, however large it is.
    Share* go = nullptr;
    std::int64_t goAt = 0;
    for (Share* o : shares_) {
      if (o->cut_ || o->requestDone_ || o->request_ == 0) continue;
      std::int64_t at = o->heardAt_.load(std::memory_order_relaxed);
      if (at == 0) at = nowNs;
      if (!go || at < goAt || (at == goAt && o->request_ > go->request_)) {
        go = o;
        goAt = at;
      }
    }
    if (!go) break;  // only requests whose handlers run: they end soon
    CutLocked(*go, Cut::kRequest);
    if (cuts) ++*cuts;
  }
  return !s.cut_;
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

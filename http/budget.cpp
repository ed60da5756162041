#include "http/budget.h"

namespace zelc::http::internal {

void Budget::Join(Share& s) {
  std::lock_guard l(mu_);
  if (s.joined_) return;
  s.joined_ = true;
  s.cut_ = false;
  s.answer_ = s.body_ = 0;
  s.bodyDone_ = false;
  s.keptSince_ = s.readAt_ = 0;
  s.index_ = shares_.size();
  shares_.push_back(&s);
}

void Budget::Leave(Share& s) {
  std::lock_guard l(mu_);
  if (!s.joined_) return;
  if (!s.cut_) {
    totals_.answerBytes -= s.answer_;
    totals_.bodyBytes -= s.body_;
  }
  Share* last = shares_.back();
  last->index_ = s.index_;
  shares_[s.index_] = last;
  shares_.pop_back();
  s.joined_ = false;
  s.answer_ = s.body_ = 0;
}

void Budget::CutLocked(Share& s, Cut why) {
  s.cut_ = true;
  totals_.answerBytes -= s.answer_;
  totals_.bodyBytes -= s.body_;
  ++(why == Cut::kAnswer ? totals_.answerCuts : totals_.bodyCuts);
  cut_(s, why);
}

bool Budget::Answer(Share& s, std::size_t add, std::size_t sub, bool read, std::int64_t nowNs) {
  std::lock_guard l(mu_);
  if (!s.joined_) return false;
  if (s.answer_ == 0 && add > sub) s.keptSince_ = nowNs;
  s.answer_ = s.answer_ + add - sub;
  if (read && sub > 0) s.readAt_ = nowNs;
  if (s.cut_) return false;
  totals_.answerBytes = totals_.answerBytes + add - sub;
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
  }
  return !s.cut_;
}

bool Budget::Body(Share& s, std::size_t bytes, bool done) {
  std::lock_guard l(mu_);
  if (!s.joined_) return false;
  const std::size_t before = s.body_;
  s.body_ = bytes;
  s.bodyDone_ = done;
  if (s.cut_) return false;
  totals_.bodyBytes = totals_.bodyBytes - before + bytes;
  while (totals_.bodyBytes > bodyTotal_) {
    Share* go = nullptr;
    for (Share* o : shares_) {
      if (o->cut_ || o->bodyDone_ || o->body_ == 0) continue;
      if (!go || o->body_ > go->body_) go = o;
    }
    if (!go) break;  // only bodies whose handlers run: they end soon
    CutLocked(*go, Cut::kBody);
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

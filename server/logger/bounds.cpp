#include "server/logger/bounds.h"

#include <fmt/core.h>

#include <limits>
#include <string>
#include <utility>

#include "quarnrt/log/logger.h"

namespace zelc::logger {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

class BoundedOutput : public pkg::logger::Output {
 public:
  BoundedOutput(std::shared_ptr<Output> inner, BurstOptions o)
      : inner_(std::move(inner)), limiter_(std::move(o)) {
    level = inner_->level;
  }

  void Write(const pkg::logger::Entry& e) override {
    pkg::logger::Entry out = e;
    std::uint64_t site = quarn::log::ForwardedSite();
    if (site == 0) site = quarn::log::SiteKey(e.file, e.line);
    if (site != quarn::log::kUnthinnedSite && e.level != pkg::logger::Level::Fatal &&
        e.level != pkg::logger::Level::Panic) {
      const BurstLimiter::Verdict v = limiter_.Admit(site);
      if (!v.write) return;
      if (v.leftOut > 0) {
        const std::string note = fmt::format("{} lines of this call site left out", v.leftOut);
        out.message = note;
        out.fields = nullptr;  // not the line's own operation
        inner_->Write(out);
        out.message = e.message;
        out.fields = e.fields;
      }
    }
    std::string cut;
    if (e.message.size() > kMaxLineBytes) {
      cut = quarn::log::Truncated(e.message, kMaxLineBytes);
      out.message = cut;
    }
    inner_->Write(out);
  }

 private:
  std::shared_ptr<Output> inner_;
  BurstLimiter limiter_;
};

}  // namespace

BurstLimiter::BurstLimiter(BurstOptions o) : opts_(std::move(o)), slots_(new Slot[kSlots]) {
  if (!opts_.now) opts_.now = [] { return std::chrono::steady_clock::now(); };
  for (std::size_t i = 0; i < kSlots; ++i) slots_[i].start.store(kNever, std::memory_order_relaxed);
  shared_.start.store(kNever, std::memory_order_relaxed);
}

std::int64_t BurstLimiter::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.now().time_since_epoch()).count();
}

BurstLimiter::Slot& BurstLimiter::Find(std::uint64_t site) {
  for (std::size_t i = 0; i < kProbes; ++i) {
    Slot& s = slots_[(site + i) & (kSlots - 1)];
    std::uint64_t have = s.site.load(std::memory_order_acquire);
    if (have == site) return s;
    if (have == 0 && s.site.compare_exchange_strong(have, site, std::memory_order_acq_rel)) return s;
    if (have == site) return s;  // another thread claimed it for this site
  }
  return shared_;
}

BurstLimiter::Verdict BurstLimiter::Admit(std::uint64_t site) {
  Slot& s = Find(site);
  const std::int64_t now = Now();
  std::int64_t start = s.start.load(std::memory_order_acquire);
  const std::int64_t interval = opts_.interval.count();
  // start + interval <= now, without overflow for the first line.
  if (start == kNever || now - start >= interval) {
    if (s.start.compare_exchange_strong(start, now, std::memory_order_acq_rel)) {
      // This line opens the site's next interval; the lines counted
      // meanwhile by threads that still saw the old one fall into it.
      s.count.store(1, std::memory_order_relaxed);
      return {true, s.leftOut.exchange(0, std::memory_order_acq_rel)};
    }
  }
  if (s.count.fetch_add(1, std::memory_order_relaxed) < opts_.lines) return {true, 0};
  s.leftOut.fetch_add(1, std::memory_order_relaxed);
  return {false, 0};
}

std::shared_ptr<pkg::logger::Output> NewBoundedOutput(std::shared_ptr<pkg::logger::Output> inner,
                                                      BurstOptions o) {
  return std::make_shared<BoundedOutput>(std::move(inner), std::move(o));
}

}  // namespace zelc::logger

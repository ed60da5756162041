#include "server/logger/bounds.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "quarnrt/log/logger.h"

namespace zelc::logger {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

// "<dir>/<file>:<line>", as the line layout names a caller, and the kind
// when the site's budget is one of several.
std::string SiteName(std::string_view file, unsigned line, std::string_view kind) {
  std::string_view shown = file;
  if (size_t last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (size_t prev = file.rfind('/', last - 1); prev != std::string_view::npos) shown = file.substr(prev + 1);
  }
  if (kind.empty()) return fmt::format("{}:{}", shown, line);
  return fmt::format("{}:{} ({})", shown, line, quarn::log::Truncated(kind));
}

bool NeverThinned(pkg::logger::Level l) {
  return l == pkg::logger::Level::Fatal || l == pkg::logger::Level::Panic;
}

class BoundedOutput : public pkg::logger::Output {
 public:
  BoundedOutput(std::shared_ptr<Output> inner, BurstOptions o)
      : inner_(std::move(inner)), limiter_(std::move(o)) {
    level = inner_->level;
  }

  void Write(const pkg::logger::Entry& e) override {
    pkg::logger::Entry out = e;
    const quarn::log::Site& fwd = quarn::log::Forwarded();
    const std::uint64_t site = fwd.key != 0 ? fwd.key : quarn::log::SiteKey(e.file, e.line);
    if (quarn::log::ServingCaller() && site != quarn::log::kUnthinnedSite && !NeverThinned(e.level)) {
      const BurstLimiter::Verdict v = limiter_.Admit(site);
      if (!v.write) return;
      if (v.leftOut > 0) {
        // The line's own caller may be the logger that forwards the
        // framework's lines: the note names the site they came from.
        const std::string name = fwd.file ? SiteName(fwd.file, fwd.line, fwd.kind) : SiteName(e.file, e.line, {});
        const std::string note = fmt::format("{} lines of call site {} left out", v.leftOut, name);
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
    // A field's value may come from a caller too (an operation ID): each
    // is cut like a caller's text, so no field swells the line either.
    pkg::logger::Fields bounded;
    if (e.fields && std::any_of(e.fields->begin(), e.fields->end(),
                                [](const auto& kv) { return kv.second.size() > kMaxFieldBytes; })) {
      bounded = *e.fields;
      for (auto& kv : bounded) {
        if (kv.second.size() > kMaxFieldBytes) kv.second = quarn::log::Truncated(kv.second, kMaxFieldBytes);
      }
      out.fields = &bounded;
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

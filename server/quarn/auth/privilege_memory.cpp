#include "server/quarn/auth/privilege_memory.h"

#include <mutex>

namespace zelc::quarnapi::auth {

PrivilegeMemory::PrivilegeMemory(Clock::duration lifetime, std::size_t maxUsers)
    : lifetime_(lifetime), maxUsers_(maxUsers > 0 ? maxUsers : 1) {}

PrivilegeMemory::Clock::time_point PrivilegeMemory::Now() const { return now_ ? now_() : Clock::now(); }

void PrivilegeMemory::Confirm(const std::string& user) {
  std::unique_lock l(mu_);
  const Clock::time_point now = Now();
  if (auto it = byUser_.find(user); it != byUser_.end()) {
    it->second->at = now;
    order_.splice(order_.end(), order_, it->second);
  } else {
    order_.push_back({user, now});
    byUser_.emplace(user, std::prev(order_.end()));
  }
  // The oldest go first: those past their time, then whoever passes the
  // bound.
  while (!order_.empty() && (order_.size() > maxUsers_ || now - order_.front().at >= lifetime_)) {
    byUser_.erase(order_.front().user);
    order_.pop_front();
  }
}

void PrivilegeMemory::Drop(const std::string& user) {
  std::unique_lock l(mu_);
  auto it = byUser_.find(user);
  if (it == byUser_.end()) return;
  order_.erase(it->second);
  byUser_.erase(it);
}

bool PrivilegeMemory::Holds(const std::string& user) const {
  std::shared_lock l(mu_);
  auto it = byUser_.find(user);
  return it != byUser_.end() && Now() - it->second->at < lifetime_;
}

std::size_t PrivilegeMemory::Size() const {
  std::shared_lock l(mu_);
  return order_.size();
}

void PrivilegeMemory::SetClockForTest(std::function<Clock::time_point()> now) {
  std::unique_lock l(mu_);
  now_ = std::move(now);
}

void PrivilegeMemory::ClearForTest() {
  std::unique_lock l(mu_);
  byUser_.clear();
  order_.clear();
}

PrivilegeMemory& UpgradeConfirmations() {
  static PrivilegeMemory m;
  return m;
}

}  // namespace zelc::quarnapi::auth

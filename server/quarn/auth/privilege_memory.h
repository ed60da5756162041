// The users the authorization filter lately confirmed hold the upgrade
// privilege (KrLifecycle.Upgrade), for what must know at once who may
// upgrade and cannot ask the Korvane server: the HTTP server ranks each
// large request's caller on its event loop. A check of that privilege that
// succeeds confirms its user; one the server refuses drops it; one that
// could not be made changes nothing. Users are named as the checks name
// them: the user name, with "@" and the domain when there is one.
//
//   auth::UpgradeConfirmations().Confirm("alice@corp.local");   // the filter
//   if (auth::UpgradeConfirmations().Holds("alice@corp.local")) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <shared_mutex>
#include <string>

namespace zelc::quarnapi::auth {

// How long a confirmation stands with no check since: a privilege taken
// away on the server keeps its user's rank that much longer at most. The
// rank gives no access (every call is still checked), only precedence for
// the memory of requests being read; an upgrading user's calls check it
// again far more often than this.
inline constexpr std::chrono::minutes kUpgradeConfirmationLifetime{10};
// Users remembered at most: past it the one confirmed longest ago goes, so
// that no number of users grows the memory.
inline constexpr std::size_t kMaxUpgradeConfirmations = 1000;

class PrivilegeMemory {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PrivilegeMemory(Clock::duration lifetime = kUpgradeConfirmationLifetime,
                           std::size_t maxUsers = kMaxUpgradeConfirmations);
  PrivilegeMemory(const PrivilegeMemory&) = delete;
  PrivilegeMemory& operator=(const PrivilegeMemory&) = delete;

  // The user holds the privilege, as of now.
  void Confirm(const std::string& user);
  // The user does not hold it.
  void Drop(const std::string& user);
  // Whether a confirmation of the user stands. Takes a short shared lock,
  // and neither logs nor allocates.
  bool Holds(const std::string& user) const;
  std::size_t Size() const;

  // For tests: the clock (unset: the steady clock), and a memory of no one.
  void SetClockForTest(std::function<Clock::time_point()> now);
  void ClearForTest();

 private:
  struct Confirmation {
    std::string user;
    Clock::time_point at;
  };
  Clock::time_point Now() const;

  const Clock::duration lifetime_;
  const std::size_t maxUsers_;
  mutable std::shared_mutex mu_;
  std::list<Confirmation> order_;  // confirmed longest ago first
  std::map<std::string, std::list<Confirmation>::iterator, std::less<>> byUser_;
  std::function<Clock::time_point()> now_;
};

// The process-wide memory of the upgrade privilege, which the authorization
// filter keeps.
PrivilegeMemory& UpgradeConfirmations();

}  // namespace zelc::quarnapi::auth

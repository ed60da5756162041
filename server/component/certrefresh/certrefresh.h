// The service's reaction to a change of the appliance's certificates: the
// system root certificates reloaded, the token-service client reloaded and
// the pooled managed-object sessions released, so later calls log in anew
// with the new trust. A process-wide switch (on at start, never persisted)
// lets the upgrade hold refreshes back while it moves certificates.
//
//   certrefresh::Refresher r({.reloadRoots = ..., .reloadTokenClient = ..., .releaseSessions = ...});
//   r.SetEnabled(false);          // notifications now change nothing
//   r.Refresh(ctx);               // logs a warning, succeeds
#pragma once

#include <atomic>
#include <functional>

#include "base/context.h"
#include "base/result.h"

namespace zelc::component::certrefresh {

class Refresher {
 public:
  // The parts the service host owns; an unset one is skipped.
  struct Actions {
    std::function<void(const Context&)> reloadRoots;
    std::function<Status(const Context&)> reloadTokenClient;
    std::function<void(const Context&)> releaseSessions;
  };
  explicit Refresher(Actions a) : actions_(std::move(a)) {}

  void SetEnabled(bool on) { enabled_.store(on); }
  bool Enabled() const { return enabled_.load(); }
  // While switched off only logs that it is not allowed; the token client's
  // failure is the refresh's failure (sessions are then kept).
  Status Refresh(const Context& ctx) const;
  // The system root certificates alone.
  void ReloadCertificates(const Context& ctx) const;

 private:
  Actions actions_;
  std::atomic<bool> enabled_{true};
};

}  // namespace zelc::component::certrefresh

// The operator side of the service: what the process that starts zelc
// (with its standard input on a pipe) relies on.
//
// WatchController turns the end of standard input into SIGTERM on the
// service's signal queue, so the starting process stops the service by
// closing the pipe. The hand-over flag file marks a replacement of the
// running instance by a new release.
#pragma once

#include <csignal>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"

namespace zelc::zor::operatorctl {

// "/var/lib/tarvik-zelc/operator/operator_upgrade.flag" under the root prefix.
std::string UpgradeFlagPath();
// Creates (or truncates) the flag, mode 0600.
Status CreateUpgradeFlag();
bool UpgradeFlagExists();

class Controller {
 public:
  // Logs "Starting watch controller routine" and starts a task that reads
  // fd line by line (lines up to 64 KiB) until it ends or fails, then puts
  // SIGTERM on the queue, waiting for room.
  void WatchController(const Context& ctx, std::shared_ptr<Channel<int>> signals, int fd = 0);
};

}  // namespace zelc::zor::operatorctl

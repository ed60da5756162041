// The operator controller: the installed releases ("operators") of the
// service in folders under "/var/lib/tarvik-zelc/operator", "baseline" and
// one per staged release, and the link "current" naming the running one.
//
// Operator side (every zelc): WatchController turns the end of standard
// input into SIGTERM on the service's signal queue, so the starting process
// stops the service by closing the pipe. Supervising side: Run starts the
// current release's "operator.launcher" with its input on a pipe and
// restarts it, giving up after three quick failures; Upgrade stages another
// release, stops the running one, re-points "current", starts the new one
// and waits until it removes the hand-over flag.
//
//   operatorctl::Controller& c = operatorctl::Process();
//   std::thread([&] { c.Run(ctx); }).detach();
//   auto st = c.Upgrade(ctx, "9.1.0.0.200", spec, ec);   // one switch at a time
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/types.h"

namespace zelc::zor::operatorctl {

// Fixed paths under the root prefix.
std::string OperatorDir();   // "/var/lib/tarvik-zelc/operator"
std::string CurrentLink();   // OperatorDir() + "/current"
std::string BaselineDir();   // OperatorDir() + "/baseline"
// "/var/lib/tarvik-zelc/operator/operator_upgrade.flag".
std::string UpgradeFlagPath();
// Creates (or truncates) the flag, mode 0600.
Status CreateUpgradeFlag();
inline Status CreateFlagFile() { return CreateUpgradeFlag(); }
bool UpgradeFlagExists();

// The operator child: its launcher, and once started its process and the
// write end of its input pipe. Shared by the run loop and the switch.
struct Command {
  std::string Path;
  std::mutex Mu;
  pid_t Pid = 0;     // 0 before the start and once reaped
  int StdinFd = -1;  // the parent's end of the input pipe
  int ChildStdin = -1;  // the child's end, until it is started
  // Tests only: called with the child's pid in the starting thread as soon
  // as it is started, while the child may already be running.
  std::function<void(pid_t)> Started;
};
using CommandPtr = std::shared_ptr<Command>;

// What a stage of a release needs to know.
struct StageRequest {
  std::string Version;
  std::string URL, Username, Password;
  bool SkipVerify = false;
  std::optional<std::string> CertificateDER;
};

// The operation "upgrade_operator"'s spec.
struct OperatorUpgradeSpec {
  std::optional<quarnapi::korvane::lcm::deployment::RepositorySpec> repository;
};

// The replaceable operations, swapped as a whole.
struct Ops {
  // Starts the command and waits for its exit: a start failure, a
  // non-zero status or a signal is an error.
  std::function<Status(const Context&, const CommandPtr&)> RunOperator;
  std::function<Status(const CommandPtr&, int)> SignalOperator;
  // The release folder of the staged version.
  std::function<Result<std::string>(const Context&, const StageRequest&)> StageOperatorPackage;
  // The current state of the running zelc's migration upgrade, if any.
  std::function<Result<std::optional<std::string>>(const Context&, const quarn::core::ExecutionContextPtr&)>
      GetRduStatus;
  std::function<Result<bool>(const Context&)> IsInPlaceUpgradeRunning;
  // Empty version: "current" names "baseline".
  std::function<Result<bool>(const Context&, const std::string&)> IsOperatorAtVersion;
};
Ops DefaultOps();
// The default status read: the current state of the migration-based
// upgrade as the instance on the current operator's socket reports it,
// asked with the caller's security and application context; none when
// there is none; the status client's error when it cannot be read.
Result<std::optional<std::string>> getRduStatusImpl(const Context& ctx, const quarn::core::ExecutionContextPtr& ec);

class Controller {
 public:
  Controller();

  // Logs "Starting watch controller routine" and starts a task that reads
  // fd line by line (lines up to 64 KiB) until it ends or fails, then puts
  // SIGTERM on the queue, waiting for room.
  void WatchController(const Context& ctx, std::shared_ptr<Channel<int>> signals, int fd = 0);

  // The supervising loop; returns when its operator was stopped on request
  // or after the third start that failed within ResetAfter of itself.
  void Run(const Context& ctx);

  Status Upgrade(const Context& ctx, std::optional<std::string> version, std::optional<OperatorUpgradeSpec> spec,
                 const quarn::core::ExecutionContextPtr& ec);

  Status WaitFlagFileRemoved(std::chrono::milliseconds timeout);

  // The number of Run loops that have not returned.
  int ActiveRuns() const { return activeRuns_.load(); }

  // Where Run reports that it gave up; none: not reported.
  std::shared_ptr<Channel<Status>> ErrorCh;
  Ops ops;
  // Read by the loop at each wait, so it may change while a loop runs.
  std::atomic<std::chrono::milliseconds> ResetAfter{std::chrono::seconds(60)};
  std::chrono::milliseconds StopTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds FlagTimeout{std::chrono::seconds(20)};

  // The steps of Upgrade.
  Status validateOperatorVersionParam(const Context& ctx, const std::string& version);
  Status validateSpecParam(const Context& ctx, const std::optional<OperatorUpgradeSpec>& spec);
  Status validateOperatorNotRunningRDU(const Context& ctx, const quarn::core::ExecutionContextPtr& ec);
  Result<std::string> prepareOperatorUpgrade(const Context& ctx, const std::string& version,
                                             const std::optional<OperatorUpgradeSpec>& spec);
  Status switchOperators(const Context& ctx, const std::string& folder);
  Status setUpOperatorSymlink(const Context& ctx, const std::string& folder);
  Status removeOperatorFolder(const Context& ctx, const std::string& previous, const std::string& folder);

 private:
  std::mutex mu_;  // guards the three fields below
  CommandPtr operatorCmd_;
  bool stopOldOperator_ = false;
  std::shared_ptr<Channel<Status>> oldOperatorDone_;

  std::atomic<int> activeRuns_{0};
  std::mutex desiredMu_;
  std::optional<std::string> desiredOperatorVersion_;
};

// The one controller of the process.
Controller& Process();

// The default stage: a "download-*" folder under "/storage/lifecycle/zelc"
// (removed at the end), then the custom repository, or the local depot when
// no address is given and the depot integration is on.
Result<std::string> stageOperatorPackage(const Context& ctx, const StageRequest& r);

}  // namespace zelc::zor::operatorctl

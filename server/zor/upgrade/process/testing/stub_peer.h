// A stub peer appliance for the upgrade's pools: its own engine and
// workflow controller over one pool whose labels each run one recording
// step, and the loopback carrier that hands a controller's events to it (and
// its events back) in the same process.
//
//   testing::StubPeer target("target", testing::TargetLabels(), log);
//   target.Connect(*source.Base());     // source events to "target" reach the stub, and back
//   target.Steps().On("stub(PHASE:DbReplication(Backup))", testing::Outcome("failed"));
//
// An asynchronous label ends at its "<label>.Completed" label, or, when its
// step's outcome is "failed", at "<label>.Failed" (the suffix goes inside
// the label's last parenthesis: "PHASE:DbReplication(Backup.Completed)").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/workflow/controller/adapter.h"
#include "server/workflow/controller/controller.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/process/process.h"
#include "server/zor/upgrade/process/testing/recording.h"

namespace zelc::zor::upgrade::process::testing {

struct StubLabel {
  std::string Label;
  bool Async = false;
};

struct StubPool {
  std::string Pool;
  std::vector<StubLabel> Labels;
};

// The labels of the target pool that the source pool runs.
std::vector<StubLabel> TargetLabels();
// "PHASE:X(Y)" with suffix ".Done" gives "PHASE:X(Y.Done)"; a label without
// parentheses gets the suffix at its end.
std::string Suffixed(const std::string& label, const std::string& suffix);

// Feeds each payload to a transport's Receive, as a carrier between two
// appliances would.
class LoopCarrier final : public workflow::controller::TransportHandler {
 public:
  explicit LoopCarrier(workflow::controller::Transport* to) : to_(to) {}
  Result<std::string> SendRequest(const Context& ctx, const std::string& address, const std::string& payload) override;

 private:
  workflow::controller::Transport* to_;
};

class StubPeer {
 public:
  // The steps log "<pool>: <step>" into log; each step is named
  // "stub(<label>)".
  StubPeer(std::string pool, std::vector<StubLabel> labels, std::shared_ptr<Log> log);
  // A peer of several pools; its steps log "<name>: <step>".
  StubPeer(std::string name, std::vector<StubPool> pools, std::shared_ptr<Log> log);
  ~StubPeer();
  StubPeer(const StubPeer&) = delete;
  StubPeer& operator=(const StubPeer&) = delete;

  // Both of other's transports carry its events here; this side's carry
  // them back to other.
  void Connect(workflow::controller::Controller& other);
  RecordingSteps& Steps() { return *steps_; }
  const std::shared_ptr<workflow::engine::Engine>& Engine() const { return engine_; }
  workflow::controller::Controller& Controller() { return *controller_; }
  const workflow::process::Process& Process() const { return process_; }

 private:
  std::shared_ptr<RecordingSteps> steps_;
  workflow::controller::Adapter adapter_;
  workflow::process::Process process_;
  std::shared_ptr<workflow::controller::Controller> controller_;
  std::shared_ptr<workflow::engine::Engine> engine_;
  workflow::controller::Transport in_, back_;
};

}  // namespace zelc::zor::upgrade::process::testing

// Test support for the upgrade's pools: a step maker whose steps carry the
// real step names and, when run, write their name to a shared log and give
// a scripted outcome or failure; the two-sided "NetConfig Swap" wait on a
// clock the test moves.
//
//   auto log = std::make_shared<testing::Log>();
//   auto steps = std::make_shared<testing::RecordingSteps>(log);
//   steps->On("vm.Exists(target)", testing::Outcome("yes"));
//   steps->On("net.SetHostName", testing::Failure());        // by prefix and method: every peer
//   ... build the pools over steps, run them ...
//   EXPECT_EQ(log->Names(), golden);
//
// Waits end by events, bounded by kEventTimeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/workflow/process/process.h"
#include "server/zor/upgrade/process/steps.h"

namespace zelc::zor::upgrade::process::testing {

inline constexpr auto kEventTimeout = std::chrono::seconds(120);

// The names of the steps that ran, in order, from every maker that shares it.
class Log {
 public:
  void Add(std::string name);
  std::vector<std::string> Names() const;
  // The names from the first one that equals from on (empty when absent).
  std::vector<std::string> From(const std::string& from) const;
  std::size_t Count(const std::string& name) const;
  // Waits until the name was logged count times.
  bool WaitFor(const std::string& name, std::size_t count = 1) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> names_;
};

using Body = std::function<wf::ExecResult(const Context&)>;
Body Outcome(std::string outcome);
// A bare error of kind "ERROR", with an outcome text when given.
Body Failure(std::string outcome = "");
Body FailureWith(Error err);
// The bodies in turn, the last one for every later run.
Body InTurn(std::vector<Body> bodies);

class RecordingSteps final : public StepMaker {
 public:
  // tag goes in front of every logged name ("target: ").
  explicit RecordingSteps(std::shared_ptr<Log> log, std::string tag = "");
  wf::ObjectPtr Make(const StepRequest& r) override;

  // The body of the steps whose full name, or else whose prefix and method,
  // equal name; it runs after the name is logged. Unscripted steps succeed
  // with an empty outcome. May be called while the pool runs.
  void On(const std::string& name, Body body);
  // Every request made, in build order.
  std::vector<StepRequest> Requests() const;
  const std::shared_ptr<Log>& GetLog() const { return log_; }

 private:
  Body find(const std::string& name, const std::string& step) const;

  std::shared_ptr<Log> log_;
  std::string tag_;
  mutable std::mutex mu_;
  std::map<std::string, Body> scripts_;
  std::vector<StepRequest> requests_;
};

// The handshake of the network swap: "netSwap.Start" arms the wait and
// stores "no" in "netSwap.Complete"; "netSwap.Complete" marks it ready and
// waits for the acknowledgement until the clock has moved 180 s past that
// moment; "netSwap.WaitAck" acknowledges a ready wait ("yes") or answers
// "no"; "netSwap.Failed" always fails.
class FakeSwap {
 public:
  explicit FakeSwap(std::chrono::seconds timeout = std::chrono::seconds(180)) : timeout_(timeout) {}
  // Registers the four bodies.
  void Install(RecordingSteps& steps);
  // Moves the clock; a waiting Complete whose time ran out fails.
  void Advance(std::chrono::seconds d);
  // Waits until a Complete is waiting for the acknowledgement.
  bool WaitReady() const;

 private:
  wf::ExecResult start(const Context& ctx);
  wf::ExecResult complete(const Context& ctx);
  wf::ExecResult waitAck(const Context& ctx);

  const std::chrono::seconds timeout_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::chrono::seconds now_{0};
  bool armed_ = false, ready_ = false, acked_ = false;
  std::chrono::seconds deadline_{0};
};

}  // namespace zelc::zor::upgrade::process::testing

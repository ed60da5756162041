// The workflow controller: couples one engine with the engine of the peer
// appliance. An event without a peer is processed here; one with a peer
// goes through a transport to the peer's controller, which runs it in its
// engine and answers with its state, merged here.
//
//   auto c = std::make_shared<Controller>();
//   c->Process = def; c->Engine = e; c->ReportDirectory = {...};
//   e->Listeners().Add(".processEvent", [c](const Context& ctx) { c->ProcessEventComplete(ctx); });
//   e->SetCheckpointFailureHandler([c](const Context&, const Error& err) { c->CheckpointFailed(err); });
//   e->SetOptions(false, [c](const Context&, const process::Object& o, const std::string& out,
//                            const Error& err) { c->ProcessEventError(o, err); return process::ExecResult{out, err}; });
//   c->ResetEngine(ctx, upgradeID);
//   Status s = c->SendEvent(ctx, {.Op = "connect", .Pool = "source", .Label = "PHASE:Initialize"});
//   if (IsBreakpoint(s.error())) ...   // a pause, not a failure
//
// Every wait for a domain's end honours the caller's context.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/workflow/controller/event.h"
#include "server/workflow/controller/socket/socket.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/state/report.h"

namespace zelc::workflow::controller {

// A pause at a breakpoint: a failure whose text is the breakpoint's name.
struct BreakpointMarker {
  std::string breakpoint;
};
zelc::Error NewBreakpointMarker(const std::string& name);
// The marker when err is a pause (through any wrapping); none otherwise.
const BreakpointMarker* IsBreakpoint(const zelc::Error& err);

inline constexpr const char* kPropBreakpoint = ".breakpoint";
inline constexpr const char* kPropProcessEvent = ".processEvent";
inline constexpr const char* kPropProcessEventEnv = ".processEventEnv";

class Controller : public EventSender, public EventProcessor {
 public:
  Controller();
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  process::Process Process;
  std::shared_ptr<engine::Engine> Engine;
  std::shared_ptr<Transport> ConnectTransport;
  std::shared_ptr<Transport> ExecuteTransport;
  state::ReportDirectory ReportDirectory;

  Status SendEvent(const Context& ctx, Event e) override;
  ProcessResult ProcessEvent(const Context& ctx, Event e) override;
  Status ResetEngine(const Context& ctx, const std::string& executionID);
  // The engine listener: hands the event to the controller's own worker at
  // once.
  void ProcessEventComplete(const Context& ctx);
  void ProcessEventError(const process::Object& o, const zelc::Error& err);
  // The engine's checkpoint failure handler: every event waiting for the
  // engine ends with the failure (the engine has stopped the execution).
  void CheckpointFailed(const zelc::Error& err);
  void SetActiveBreakpoints(const std::vector<std::string>& names);
  Status StartSocketListener(const Context& ctx, const std::string& path);
  socket::Listener* Control() const { return control_.get(); }

 private:
  struct Result;
  struct processEventDomain;
  struct Completion {
    std::string pool;
    process::ObjectPtr object;
    process::State state;
  };

  Status resumeEngine(const Context& ctx, Event& e);
  std::shared_ptr<processEventDomain> createProcessEventDomain(process::Object* head, bool* running);
  std::optional<zelc::Error> executeProcessEventDomain(const Context& ctx,
                                                       const std::shared_ptr<processEventDomain>& d,
                                                       const Event& e);
  void processEventCompleteImpl(const Completion& c);
  std::string getActiveBreakpoint(const process::Object* o, process::StateCode code,
                                  process::StateFlag flags) const;
  state::Process stateAfterEventProcessing(const Event& e);
  void unregister(const std::shared_ptr<processEventDomain>& d);
  void completionWorker();

  std::mutex execDomainsLock_;
  std::map<std::string, std::shared_ptr<processEventDomain>> execDomains_;

  mutable std::mutex breakpointsLock_;
  std::optional<std::set<std::string>> activeBreakpoints_;

  std::unique_ptr<socket::Listener> control_;

  std::mutex completionsLock_;
  std::condition_variable completionsCv_;
  std::deque<Completion> completions_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace zelc::workflow::controller

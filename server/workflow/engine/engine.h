// The workflow engine: runs one process against one execution state on an
// event loop of its own, checkpointing the whole state through its store
// after every batch of events, so that a restarted service resumes where it
// stopped.
//
//   auto e = engine::CreateEngine(process, store, opened.State);   // suspended
//   e->Listeners().Add("progress", [](const Context& ctx) { ... });
//   e->Resume(ctx, "source", nullptr);     // runs; interrupted objects run again
//   e->Execute("PHASE:Initialize");        // starts the pool at a label
//   e->Suspend();                          // returns once nothing runs
//   e->Shutdown();                         // true once suspended: the loop ends
//
// Every operation below but the accessors posts a message to the loop and
// waits for it: never call one from a listener or the error handler, which
// run on the loop. Refusals are false results, never failures.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/workflow/env/env.h"
#include "server/workflow/process/process.h"
#include "server/workflow/state/db/db.h"
#include "server/workflow/state/state.h"

namespace zelc::workflow::engine {

class Engine;

// What a request context carries for an activity body or a listener.
struct ExecuteContext {
  std::shared_ptr<engine::Engine> Engine;
  state::Process State;
  state::Event Event;
};

// The context refers to the engine without keeping it alive: whoever binds
// a context keeps its engine.
Context WithExecCtx(const Context& ctx, ExecuteContext ec);
// The record the context carries, or one with every field absent.
ExecuteContext ExecCtx(const Context& ctx);

using Listener = std::function<void(const Context&)>;

// Named listeners, called on the loop for every processed event from a copy
// of the set: a listener added or removed meanwhile counts from the next
// event.
class Listeners {
 public:
  void Add(const std::string& name, Listener l);
  void Remove(const std::string& name);
  std::vector<Listener> list() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Listener> listeners_;
};

// Called on the loop for every failed activity before the result is
// classified; a result without failure makes the run a completion.
using ExecErrorHandler = std::function<process::ExecResult(
    const Context& ctx, const process::Object& object, const std::string& outcome,
    const zelc::Error& err)>;

struct Options {
  bool OnErrorStop = false;
  engine::ExecErrorHandler ExecErrorHandler;
};

// Wait points by object ID.
using WaitPoints = std::map<std::string, process::State>;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the current pool at the label (or releases the label when it
  // waits). False: no such label, the engine is not running, or the label
  // is in flight.
  bool Execute(const std::string& label);
  // Sets (add) or clears wait points of an object of any pool of the
  // definition; codes the object's kind cannot wait at are ignored.
  void Wait(const std::string& pool, const std::string& objectID, process::StateCode code,
            bool add);
  // Releases the waiting object, or every waiting object for an empty ID.
  bool Notify(const std::string& objectID);
  // Returns once the engine is suspended: running activities are cancelled
  // and waited for.
  void Suspend();
  // Runs the engine again in the pool (empty: the current one) with extra
  // wait points; objects that were in flight and not waiting run again.
  // The engine keeps ctx's values but not its cancellation or deadline.
  bool Resume(const Context& ctx, const std::string& pool, const WaitPoints* waits);
  // A copy the caller may keep (state::Process::Clone).
  state::Process State();
  // Only while suspended: the same execution keeps its history and drops
  // what was in flight; another one replaces the state, keeping the waits.
  bool ResetState(const Context& ctx, state::Process st);
  // Takes over a peer's pools and environment values.
  void MergeState(state::Process peer);
  void SetOptions(bool onErrorStop, ExecErrorHandler handler);
  // Only while suspended: ends the loop. Every operation afterwards returns
  // at once as refused (Suspend returns, State is empty).
  bool Shutdown();

  // Accessors, safe from any thread.
  std::shared_ptr<env::Env> Env() const;
  engine::Listeners& Listeners() { return listeners_; }
  // The definition of the current pool (an empty pool when none).
  const process::Pool& Pool() const;
  std::string PoolName() const;
  const process::Process& Process() const { return process_; }
  const std::shared_ptr<state::db::Store>& Store() const { return statedb_; }
  // The failed checkpoint of the current run (cleared by Resume); the
  // engine suspended itself on it.
  std::optional<zelc::Error> CheckpointError() const;
  // Called on the loop when a checkpoint fails, after the failure is
  // recorded and before the engine suspends; like a listener it must not
  // call the engine's operations.
  using CheckpointFailureHandler = std::function<void(const Context&, const zelc::Error&)>;
  void SetCheckpointFailureHandler(CheckpointFailureHandler h);

 private:
  friend std::shared_ptr<Engine> CreateEngine(process::Process, std::shared_ptr<state::db::Store>,
                                              state::Process);
  struct Signal;
  struct Message;
  struct ActiveCtx {
    Context ctx;
    CancelFunc cancel;
  };

  Engine(process::Process p, std::shared_ptr<state::db::Store> store, state::Process st);

  // False when the loop has ended and the message was dropped.
  bool post(Message m);
  void eventLoop();
  bool isSuspending() const;
  bool isSuspended() const;

  state::Pool& curPool();
  state::Pool& poolState(const std::string& name);
  state::Event followUp(const state::Event& parent, process::Object* o, process::State s) const;
  void sendEvents(std::vector<state::Event> events);
  void sendEvent(state::Event e) { sendEvents({std::move(e)}); }
  process::State prepareToSend(const state::Event& e);
  void postEvent(const state::Event& e);
  void processEvent(state::Event e);
  void handleActivity(const state::Event& e);
  void handleSplit(const state::Event& e);
  void handleLabel(const state::Event& e);
  void handleSync(const state::Event& e);
  void deactivate(const process::Object* o);
  Context createExecCtx(const state::Event& e);
  void invokeExecuteComplete(const Context& ctx, std::string outcome,
                             std::optional<zelc::Error> err, const state::Event& run);
  // durable false: the write may wait in the store for syncStaged.
  void checkpoint(const Context& ctx, bool durable = true);
  // Makes the staged checkpoints durable: before an activity's body starts,
  // before a waiting caller is released, and when the loop runs dry.
  void syncStaged();
  void checkpointFailed(const Context& ctx, const zelc::Error& err);
  // Writes the whole state through the store's Flush.
  void flush();
  void notifyListeners(const state::Event& e);
  void completeSuspend();
  void stopActivities();

  void waitImpl(const std::string& pool, const std::string& objectID, process::StateCode c,
                bool add);
  bool resumePool(const std::string& pool, const WaitPoints* waits);
  void setSnapshot();
  void markInterrupted();

  const process::Process process_;
  state::Process state_;
  const std::shared_ptr<state::db::Store> statedb_;

  std::mutex queueLock_;
  std::condition_variable queueTrigger_;
  std::deque<std::shared_ptr<Message>> queue_;
  bool exitLoop_ = false;
  bool staged_ = false;  // a checkpoint is not durable yet (loop only)
  // The loop has ended (guarded by queueLock_): messages are refused.
  bool ended_ = false;

  // Loop only.
  std::optional<Context> ctx_;
  std::map<std::int64_t, ActiveCtx> execCtx_;
  std::shared_ptr<Signal> suspend_;
  engine::Listeners listeners_;
  Options options_;

  // What the accessors read; written on the loop.
  mutable std::mutex snapLock_;
  std::string poolName_;
  std::shared_ptr<env::Env> env_;
  std::optional<zelc::Error> checkpointErr_;
  CheckpointFailureHandler checkpointHandler_;
};

// A new, suspended engine; its loop runs until Shutdown. The store is not
// used here.
std::shared_ptr<Engine> CreateEngine(process::Process p, std::shared_ptr<state::db::Store> store,
                                     state::Process initial);

}  // namespace zelc::workflow::engine

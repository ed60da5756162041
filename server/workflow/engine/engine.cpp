/*
 * Runs a workflow as a state machine on one loop thread fed by a message queue. sendEvents records
 * events in the state, checkpoints it and posts them; processEvent then tells the listeners and
 * calls the handler for the object's type, which sends the follow-up events. Activity bodies run
 * on threads of their own and hand their result back as a message. Control calls post a message
 * and block until the loop has run it, so they must not be made on the loop thread itself, which
 * includes listeners and the error handlers. The usual order is Resume, Execute, Suspend,
 * Shutdown.
 */
#include "server/workflow/engine/engine.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "server/logger/logger.h"
#include "server/workflow/engine/env_access.h"

namespace zelc::workflow::engine {

using process::COMPLETE;
using process::ERROR;
using process::READY;
using process::RUN;
using process::STOP;
using process::StateCode;
using process::StateFlag;

namespace {

// What a context holds: the engine by weak reference, so that a context the
// engine keeps (its own, derived from a caller's) never keeps it alive.
struct StoredExecCtx {
  std::weak_ptr<Engine> engine;
  state::Process state;
  state::Event event;
};

// The engine's own key: only WithExecCtx and ExecCtx use it.
constexpr ContextKey<StoredExecCtx> kExecCtxKey{"workflow.ExecuteContext"};

// Prefers a pointer that shares ownership. The fallback owns nothing, so it relies on the object
// outliving the event that carries it.
process::ObjectPtr Ref(process::Object* o) {
  if (o == nullptr) return nullptr;
  if (auto p = o->Ptr()) return p;
  return process::Unowned(o);
}

// Gives at most 64 frames, one a line, and an empty text when the names cannot be allocated.
// backtrace_symbols returns a single block, so one free releases the names too.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);  // NOLINT
  return out;
}

}  // namespace

// A one-shot signal: fired once, waited for by any number of threads.
struct Engine::Signal {
  // Guards fired. ran needs no lock of its own: the loop writes it before Fire takes this mutex,
  // and post reads it after Wait has held it.
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set; a new suspension makes a new Signal instead of resetting this one.
  bool fired = false;
  // Set before Fire when the message ran (not when an ended loop dropped it).
  bool ran = false;
  void Fire() {
    {
      std::lock_guard l(mu);
      fired = true;
    }
    cv.notify_all();
  }
  bool Fired() {
    std::lock_guard l(mu);
    return fired;
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return fired; });
  }
};

// One unit of work for the loop. priority puts it at the front of the queue; wait makes post
// create done and block on it, otherwise done stays null.
struct Engine::Message {
  const char* description = "";
  bool priority = false;
  bool wait = false;
  std::function<void()> run;
  std::shared_ptr<Signal> done;
};

Context WithExecCtx(const Context& ctx, ExecuteContext ec) {
  return WithValue(ctx, kExecCtxKey,
                   StoredExecCtx{ec.Engine, std::move(ec.State), std::move(ec.Event)});
}

// The returned value holds a strong reference, so it keeps the engine alive while it exists.
// Engine is null when the engine is already gone, and the whole value is empty for a context
// without the key.
ExecuteContext ExecCtx(const Context& ctx) {
  if (const StoredExecCtx* ec = ctx.Value(kExecCtxKey)) return {ec->engine.lock(), ec->state, ec->event};
  return {};
}

// Gives the engine's present Env, not the one stored when the context was made; null when there is
// no engine to ask.
std::shared_ptr<env::Env> execCtxEnv(const Context& ctx) {
  const StoredExecCtx* ec = ctx.Value(kExecCtxKey);
  if (ec == nullptr) return nullptr;
  auto e = ec->engine.lock();
  return e ? e->Env() : nullptr;
}

// Empty outside an execution and for objects that are not activities.
std::string TestSpec(const Context& ctx) {
  const StoredExecCtx* ec = ctx.Value(kExecCtxKey);
  if (ec == nullptr || ec->event.Object == nullptr) return "";
  if (const auto* a = ec->event.Object->SpecAs<process::ActivitySpec>()) return a->TestSpec;
  return "";
}

// ---- Listeners ----

void Listeners::Add(const std::string& name, Listener l) {
  std::lock_guard g(lock_);
  // A second listener under the same name replaces the first.
  listeners_[name] = std::move(l);
}

void Listeners::Remove(const std::string& name) {
  std::lock_guard g(lock_);
  listeners_.erase(name);
}

// Hands out copies, so that the callbacks run without the lock and may add or remove listeners.
// One removed meanwhile can still be called from a copy taken earlier.
std::vector<Listener> Listeners::list() const {
  std::lock_guard g(lock_);
  std::vector<Listener> out;
  out.reserve(listeners_.size());
  for (const auto& [name, l] : listeners_) out.push_back(l);
  return out;
}

// ---- Creation and the loop ----

Engine::Engine(process::Process p, std::shared_ptr<state::db::Store> store, state::Process st)
    : process_(std::move(p)), state_(std::move(st)), statedb_(std::move(store)) {
  // The engine is born suspended: the signal has already fired, so Resume is accepted at once,
  // while Execute and Notify return false until then.
  suspend_ = std::make_shared<Signal>();
  suspend_->Fire();
  // markInterrupted finds its pool definition by the name that this copies, so the order matters.
  setSnapshot();
  markInterrupted();
}

// A state read back after the service stopped holds as running what ran when
// it stopped, and nothing runs it in this process until a resume. It is
// recorded as suspended, as a clean suspension records it, so that the peer,
// which reads this pool, does not wait for work that nobody does.
void Engine::markInterrupted() {
  // The count check comes before curPool, which would otherwise create the missing pool.
  if (state_.PoolName.empty() || !state_.Pools || state_.Pools->count(state_.PoolName) == 0) return;
  const process::Pool& def = Pool();
  state::Pool& pool = curPool();
  std::vector<state::Event> marks;
  for (const auto& [id, s] : *pool.Active) {
    // Stopped objects and those already held, parked or ignored keep their state.
    if (s.Code == STOP || (s.Flags & (process::Wait | process::Suspend | process::Ignore)) != 0) continue;
    auto o = def.Index.find(id);
    if (o == def.Index.end() || o->second == nullptr) continue;
    state::Event e;
    const auto& past = (*pool.Events)[id];
    // The mark hangs below the object's last event; 0 means that it has no parent.
    e.ParentID = past.empty() ? 0 : past.back().ID;
    // An activity that was at RUN becomes RUN with Suspend. Resume later strips the flag and sends
    // RUN again, so the body starts from its beginning.
    e.State = {s.Code, static_cast<StateFlag>(s.Flags | process::Suspend)};
    e.Object = o->second;
    marks.push_back(std::move(e));
  }
  for (auto& e : marks) {
    // Written to memory alone; the next checkpoint carries the marks to the store.
    state::Event rec = pool.AddEvent(std::move(e));
    (*pool.Active)[rec.Object->ID] = rec.State;
  }
}

Engine::~Engine() = default;

std::shared_ptr<Engine> CreateEngine(process::Process p, std::shared_ptr<state::db::Store> store,
                                     state::Process initial) {
  std::shared_ptr<Engine> e(new Engine(std::move(p), std::move(store), std::move(initial)));
  // The loop keeps the engine alive until Shutdown ends it.
  std::thread([e]() mutable {
    e->eventLoop();
    e.reset();
  }).detach();
  return e;
}

// Returns true for a message without a waiter once it is queued, and for one with a waiter once it
// has run. False means that the loop had ended, so callers keep their preset result.
bool Engine::post(Message m) {
  auto msg = std::make_shared<Message>(std::move(m));
  std::shared_ptr<Signal> done;
  // Made before queueing, because the loop may run the message at once.
  if (msg->wait) done = msg->done = std::make_shared<Signal>();
  {
    std::lock_guard l(queueLock_);
    // A message that carries the engine and sits in the queue of an ended
    // loop would keep the engine alive for good: refuse it. The message
    // itself goes after the lock is released, since it may hold the last
    // reference to the engine.
    if (ended_) return false;
    // Two priority messages queued together run with the newest first.
    if (msg->priority) {
      queue_.push_front(std::move(msg));
    } else {
      queue_.push_back(std::move(msg));
    }
  }
  queueTrigger_.notify_one();
  if (done) done->Wait();
  return !done || done->ran;
}

void Engine::eventLoop() {
  for (;;) {
    std::shared_ptr<Message> m;
    {
      std::unique_lock l(queueLock_);
      queueTrigger_.wait(l, [&] { return !queue_.empty(); });
      m = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without queueLock_, since handlers post their follow-ups from here.
    m->run();
    bool dry;
    {
      std::lock_guard l(queueLock_);
      dry = queue_.empty();
    }
    // Staged checkpoints are synced when the queue runs dry, so that a burst of events shares one
    // sync. A message with a waiter forces it too, so that the caller is not released before its
    // change has been synced.
    if (dry || m->done) syncStaged();
    completeSuspend();
    if (m->done) {
      m->done->ran = true;
      m->done->Fire();
    }
    // Checked after the waiter was released, so that the caller of Shutdown gets its answer as a
    // message that ran.
    if (exitLoop_) break;
  }
  // What is still queued (follow-ups of the events that suspension parked,
  // completions of cancelled steps) never runs: drop it, so that nothing
  // keeps the engine alive, and release any caller waiting for it.
  std::deque<std::shared_ptr<Message>> left;
  {
    // Setting ended_ and emptying the queue under one lock leaves no gap in which post could add a
    // message that nobody takes.
    std::lock_guard l(queueLock_);
    ended_ = true;
    left.swap(queue_);
  }
  for (const auto& m : left) {
    // ran stays false here, which makes the blocked post return false.
    if (m->done) m->done->Fire();
  }
}

// suspend_ has three meanings: null while the engine runs, a signal not yet fired while activities
// are still winding down, and a fired one when it is suspended.
bool Engine::isSuspending() const { return suspend_ != nullptr && !suspend_->Fired(); }
bool Engine::isSuspended() const { return suspend_ != nullptr && suspend_->Fired(); }

// Copies what other threads may read without going through the loop. It must follow each change of
// state_.PoolName or of the state_.Env pointer; changes inside the Env need no new snapshot, as
// the pointer is shared.
void Engine::setSnapshot() {
  std::lock_guard l(snapLock_);
  poolName_ = state_.PoolName;
  env_ = state_.Env;
}

std::shared_ptr<env::Env> Engine::Env() const {
  std::lock_guard l(snapLock_);
  return env_;
}

std::string Engine::PoolName() const {
  std::lock_guard l(snapLock_);
  return poolName_;
}

// Takes the name from the snapshot instead of state_, so that control calls can use it on their
// own thread.
const process::Pool& Engine::Pool() const { return process_.Pool(PoolName()); }

// Holds the first checkpoint failure since the last successful Resume.
std::optional<zelc::Error> Engine::CheckpointError() const {
  std::lock_guard l(snapLock_);
  return checkpointErr_;
}

// ---- Events ----

state::Pool& Engine::poolState(const std::string& name) {
  // Creates the pool and its maps when missing, so that the handlers can dereference them
  // unchecked. A mere lookup therefore adds an entry for an unknown name.
  if (!state_.Pools) state_.Pools = std::make_shared<state::PoolMap>();
  auto& p = (*state_.Pools)[name];
  if (!p) p = state::Pool::New();
  if (!p->Wait) p->Wait = std::make_shared<state::StateMap>();
  if (!p->Active) p->Active = std::make_shared<state::StateMap>();
  if (!p->Outcomes) p->Outcomes = std::make_shared<state::OutcomeMap>();
  if (!p->Sync) p->Sync = std::make_shared<state::CountMap>();
  if (!p->Retries) p->Retries = std::make_shared<state::CountMap>();
  if (!p->Events) p->Events = std::make_shared<state::EventMap>();
  return *p;
}

state::Pool& Engine::curPool() { return poolState(state_.PoolName); }

// Links the new event to its cause through ParentID. An empty state leaves it to prepareToSend to
// choose the object's entry state.
state::Event Engine::followUp(const state::Event& parent, process::Object* o,
                              process::State s) const {
  state::Event e;
  e.ParentID = parent.ID;
  e.State = s;
  e.Object = Ref(o);
  return e;
}

// Settles the state an event is recorded with; code 0 in the result tells sendEvents to drop the
// event.
process::State Engine::prepareToSend(const state::Event& e) {
  StateCode c = e.State.Code;
  StateFlag f = e.State.Flags;
  const process::Object* o = e.Object.get();
  // Terminal objects stop by default and are subject to neither wait points nor suspension.
  if (process::Terminal(o)) return c == 0 ? process::State{STOP, 0} : process::State{c, f};
  if (c == 0) {
    c = o->Spec->EntryState();
    f = 0;
  }
  state::Pool& pool = curPool();
  // A release counts only while the object is still active at the same code. If it waits at READY,
  // a Notify for READY passes; once it has moved to RUN, the late Notify is dropped. The wait mask
  // below is skipped, or the object would be held again at once.
  if ((f & process::Notify) != 0) {
    auto it = pool.Active->find(o->ID);
    StateCode active = it == pool.Active->end() ? 0 : it->second.Code;
    if (c != active) return {};
  } else if ((f & process::Ignore) == 0) {
    auto it = pool.Wait->find(o->ID);
    // The stored code is a mask of the states to hold at: a READY event that meets a mask with
    // READY becomes READY with Wait and stops in processEvent.
    if (it != pool.Wait->end() && (it->second.Code & c) != 0) f |= process::Wait;
  }
  // A Sync lets the last of its inbound paths through. With three of them the counter goes to 2
  // and 1, both recorded as Ignore, then to 0, which passes and erases the counter so that a later
  // round starts at 3 again.
  if (o->SpecAs<process::SyncSpec>() != nullptr && c == READY && f == 0) {
    std::int64_t& left = (*pool.Sync)[o->ID];
    if (left == 0) left = static_cast<std::int64_t>(o->Inbound.size());
    --left;
    if (left > 0) {
      f = process::Ignore;
    } else {
      pool.Sync->erase(o->ID);
    }
  }
  if (c == STOP || (f & (process::Wait | process::Ignore)) != 0 || suspend_ == nullptr) {
    return {c, f};
  }
  // During a suspension new work is recorded but parked, for Resume to pick up.
  return {c, static_cast<StateFlag>(f | process::Suspend)};
}

// Takes a batch through one checkpoint: record the events, update Active, save, and only then
// post, so that nothing acts on a state before it was handed to the store. Runs on the loop
// thread.
void Engine::sendEvents(std::vector<state::Event> events) {
  std::vector<state::Event> toPost;
  state::Pool& pool = curPool();
  for (state::Event& e : events) {
    if (e.Object == nullptr) continue;  // a broken pool; CreatePool never gives one
    process::State s = prepareToSend(e);
    if (s.Code == 0) continue;
    e.State = s;
    state::Event rec = pool.AddEvent(std::move(e));
    // STOP or ERROR with Ignore alone is the closing record, so the object leaves Active.
    if ((s.Code == STOP || s.Code == ERROR) && s.Flags == process::Ignore) {
      pool.Active->erase(rec.Object->ID);
    } else {
      (*pool.Active)[rec.Object->ID] = s;
    }
    // Ignored events stay in the history but lead to no further processing.
    if ((s.Flags & process::Ignore) == 0) toPost.push_back(std::move(rec));
  }
  // Batches of bookkeeping are taken together into one sync, made before
  // an activity's body can act on them.
  bool startsBody = false;
  for (const state::Event& e : toPost) {
    if (e.State.Code == RUN && e.Object->SpecAs<process::ActivitySpec>() != nullptr) startsBody = true;
  }
  // startsBody asks for a full write, since a body has effects outside the engine; other batches
  // are staged and synced later by the loop.
  checkpoint(ctx_ ? *ctx_ : Context::Background(), startsBody);
  // The events are posted even when the checkpoint failed. By then suspend_ is set, so
  // processEvent parks them instead of starting work.
  for (const state::Event& e : toPost) postEvent(e);
}

// The captured pointer keeps the engine alive while the event is queued. The message must not
// wait: this runs on the loop, which would block on itself.
void Engine::postEvent(const state::Event& e) {
  auto self = shared_from_this();
  post(Message{"processEvent", false, false, [self, e] { self->processEvent(e); }, nullptr});
}

void Engine::processEvent(state::Event e) {
  process::Object* o = e.Object.get();
  StateCode c = e.State.Code;
  StateFlag f = e.State.Flags;
  // With OnErrorStop set, parked work is stopped instead of being kept for a resume.
  if ((f & process::Suspend) != 0 && options_.OnErrorStop) {
    sendEvent(followUp(e, o, {STOP, 0}));
  }
  // This event was queued before the suspension began. It is recorded a second time with Suspend,
  // and f changes too, so that the listeners see it as parked and the handler below is not
  // reached.
  if (suspend_ != nullptr && c != STOP && (f & (process::Wait | process::Suspend)) == 0) {
    f |= process::Suspend;
    sendEvent(followUp(e, o, {c, f}));
  }
  // The second STOP, flagged Ignore, takes the object out of Active.
  if (c == STOP) sendEvent(followUp(e, o, {STOP, static_cast<StateFlag>(f | process::Ignore)}));
  e.State.Flags = f;
  notifyListeners(e);
  // Held and parked objects rest here: the first until Notify or, for a label, Execute, the second
  // until Resume.
  if (c == STOP || (f & (process::Wait | process::Suspend)) != 0) return;
  if (o == nullptr || o->Spec == nullptr) return;
  if (o->SpecAs<process::ActivitySpec>() != nullptr) {
    handleActivity(e);
  } else if (o->SpecAs<process::SplitSpec>() != nullptr) {
    handleSplit(e);
  } else if (o->SpecAs<process::LabelSpec>() != nullptr) {
    handleLabel(e);
  } else if (o->SpecAs<process::SyncSpec>() != nullptr) {
    handleSync(e);
  }
}

void Engine::deactivate(const process::Object* o) { curPool().Active->erase(o->ID); }

void Engine::handleActivity(const state::Event& e) {
  process::Object* o = e.Object.get();
  state::Pool& pool = curPool();
  switch (e.State.Code) {
    case READY:
      // READY and RUN are separate events, so that a wait point can hold the activity before its
      // body starts.
      sendEvent(followUp(e, o, {RUN, 0}));
      return;
    case RUN: {
      // Made here and not in the new thread, because it writes execCtx_, which belongs to the
      // loop.
      Context ctx = createExecCtx(e);
      auto self = shared_from_this();
      // The thread keeps the engine alive and touches its state only by posting a message. If the
      // loop has ended by then, post refuses the message and the result is dropped.
      std::thread([self, ctx, e] {
        const process::Object* obj = e.Object.get();
        process::ExecResult r;
        auto log = logger::WithCtxOpID(ctx);
        // An exception is the activity's failure like any other: logged,
        // then the activity fails with a general error and the engine goes
        // on (retries, the pool's wait or stop).
        auto fault = [&](const std::string& what) {
          zelc::Error err(what);
          logger::LogOutputAndError(log, pkg::logger::Level::Error, StackTrace(), &err,
                                    fmt::format("wfengine: execute [{}] panic", process::String(obj)));
          r = process::ExecResult{"", zelc::Error("the activity failed unexpectedly: " + what)};
        };
        try {
          r = obj->SpecAs<process::ActivitySpec>()->Execute.Call(ctx);
        } catch (const std::exception& ex) {
          fault(ex.what());
        } catch (...) {
          fault("exception of a type other than std::exception");
        }
        // With the outcome cleared, the error's text is recorded in its place unless the error
        // handler supplies another.
        if (r.Err && r.Err->Payload<env::Error>() != nullptr) r.Outcome.clear();
        if (r.Err) {
          log.Errorf("wfengine: execute [{}] error: {}", process::String(obj), r.Err->Text());
        }
        self->post(Message{"invokeExecuteComplete", false, false,
                           [self, ctx, e, r]() mutable {
                             self->invokeExecuteComplete(ctx, std::move(r.Outcome), std::move(r.Err), e);
                           },
                           nullptr});
      }).detach();
      return;
    }
    case COMPLETE: {
      // Success gives the activity its full number of retries again, should the flow come back to
      // it.
      pool.Retries->erase(o->ID);
      std::string outcome;
      auto evs = pool.Events->find(o->ID);
      if (evs != pool.Events->end()) {
        // Outcomes are stored under the ID of the RUN event, so the search goes backwards to the
        // latest run; earlier runs may have ended differently.
        for (auto it = evs->second.rbegin(); it != evs->second.rend(); ++it) {
          if (it->State.Code == RUN) {
            auto oc = pool.Outcomes->find(it->ID);
            if (oc != pool.Outcomes->end()) outcome = oc->second;
            break;
          }
        }
      }
      // The outcome picks the branch; without a match the flow goes on to Next, and without that
      // this path ends.
      process::Object* next = o->FindOutbound(outcome);
      if (next == nullptr) next = o->Next;
      // Deactivating comes before sending, because the next object may be this one again and its
      // new entry must survive.
      deactivate(o);
      if (next != nullptr) sendEvent(followUp(e, next, {}));
      return;
    }
    case ERROR: {
      auto rit = pool.Retries->find(o->ID);
      // The first failure starts from RetryOnError. With 2 the counter is stored as 1, then as 0,
      // and the third failure falls through, which makes three runs in all.
      std::int64_t left = rit != pool.Retries->end() ? rit->second : o->RetryOnError;
      if (left > 0) {
        (*pool.Retries)[o->ID] = left - 1;
        sendEvent(followUp(e, o, {READY, 0}));
        return;
      }
      pool.Retries->erase(o->ID);
      process::Object* n = o->NextOnError;
      // Without an error target the activity itself is entered again, held with Wait if
      // NextOnErrorWait is set and its entry state can wait.
      if (n == nullptr) n = o;
      StateCode code = n->Spec ? n->Spec->EntryState() : 0;
      StateFlag flags =
          (o->NextOnErrorWait && n->Spec && n->Spec->CanWait(code) != 0) ? process::Wait : 0;
      process::Object* target = n;
      process::State s{code, flags};
      // Nobody is expected to release a wait under OnErrorStop, so the failed activity stops
      // instead and the error target is not entered.
      if (flags == process::Wait && options_.OnErrorStop) {
        target = o;
        s = {STOP, 0};
      }
      // When the target is the same object, its entry in Active is simply overwritten.
      if (target != o) deactivate(o);
      sendEvent(followUp(e, target, s));
      return;
    }
    default:
      return;
  }
}

void Engine::handleSplit(const state::Event& e) {
  process::Object* o = e.Object.get();
  switch (e.State.Code) {
    case READY:
      sendEvent(followUp(e, o, {RUN, 0}));
      return;
    case RUN: {
      // The branches and the split's own COMPLETE go out as one batch and so share one checkpoint:
      // a restart cannot find some of the branches started and the others lost.
      std::vector<state::Event> batch;
      for (const auto& ref : o->Outbound) {
        if (ref.Ref) batch.push_back(followUp(e, ref.Ref.get(), {}));
      }
      batch.push_back(followUp(e, o, {COMPLETE, 0}));
      sendEvents(std::move(batch));
      return;
    }
    case COMPLETE:
      deactivate(o);
      if (o->Next != nullptr) sendEvent(followUp(e, o->Next, {}));
      return;
    default:
      return;
  }
}

void Engine::handleLabel(const state::Event& e) {
  process::Object* o = e.Object.get();
  if (e.State.Code != RUN) return;
  // As for an activity, the erase comes first in case Next leads back to this object.
  deactivate(o);
  if (o->Next != nullptr) sendEvent(followUp(e, o->Next, {}));
}

void Engine::handleSync(const state::Event& e) {
  process::Object* o = e.Object.get();
  switch (e.State.Code) {
    // Only the last arrival gets here, since prepareToSend marks the earlier ones Ignore and those
    // are not posted.
    case READY:
      sendEvent(followUp(e, o, {COMPLETE, 0}));
      return;
    case COMPLETE:
      deactivate(o);
      if (o->Next != nullptr) sendEvent(followUp(e, o->Next, {}));
      return;
    default:
      return;
  }
}

// ---- Activities ----

Context Engine::createExecCtx(const state::Event& e) {
  // A cancel of its own for each run, derived from the context given to Resume.
  auto [ctx, cancel] = WithCancel(ctx_ ? *ctx_ : Context::Background());
  ExecuteContext ec;
  ec.Engine = shared_from_this();
  // The pool maps are left out on purpose: the loop goes on changing them while the body runs on
  // another thread. Env is the shared one, so the body works on the live values.
  ec.State.ExecutionID = state_.ExecutionID;
  ec.State.PoolName = state_.PoolName;
  ec.State.Env = state_.Env;
  ec.Event = e;
  Context c = WithExecCtx(ctx, std::move(ec));
  c = logger::WithLogger(c, logger::GetLogger(c).WithField("ObjectID", e.Object->ID));
  // Keyed by the RUN event, so a retry gets an entry of its own.
  execCtx_[e.ID] = ActiveCtx{c, cancel};
  return c;
}

void Engine::invokeExecuteComplete(const Context& ctx, std::string outcome,
                                   std::optional<zelc::Error> err, const state::Event& run) {
  const process::Object* o = run.Object.get();
  // The handler may replace the outcome and turn the failure into a success by returning no error.
  // It runs on the loop thread.
  if (err && options_.ExecErrorHandler) {
    process::ExecResult r = options_.ExecErrorHandler(ctx, *o, outcome, *err);
    outcome = std::move(r.Outcome);
    err = std::move(r.Err);
  }
  process::State result{COMPLETE, 0};
  if (err) {
    result = {ERROR, 0};
    // A body cancelled by a suspension has not failed: it goes back to RUN with Suspend, uses up
    // no retry, and Resume runs it again. The same error without a suspension counts as ERROR.
    if (suspend_ != nullptr && (err->Is(ErrCanceled) || err->Is(ErrDeadlineExceeded))) {
      result = {run.State.Code, process::Suspend};
    }
    if (outcome.empty()) outcome = err->Text();
  }
  // Stored before the event is sent, so that the checkpoint taken there includes it and the
  // COMPLETE handler finds it.
  if (!outcome.empty()) (*curPool().Outcomes)[run.ID] = outcome;
  auto it = execCtx_.find(run.ID);
  if (it != execCtx_.end()) {
    it->second.cancel();
    execCtx_.erase(it);
  }
  sendEvent(followUp(run, run.Object.get(), result));
}

// Cancelling is just a request. The bodies end in their own time and come back through
// invokeExecuteComplete, which parks them.
void Engine::stopActivities() {
  for (auto& [id, a] : execCtx_) a.cancel();
}

// ---- Checkpoint, listeners, suspension ----

void Engine::checkpoint(const Context& ctx, bool durable) {
  // An engine without a store or an execution ID works in memory alone.
  if (state_.ExecutionID.empty() || statedb_ == nullptr) return;
  state::Process copy = state_;
  // The copy shares the pool maps, which the loop changes, but Env is also in the hands of
  // activity threads and therefore cloned.
  if (copy.Env) copy.Env = copy.Env->Clone();
  Status s = durable ? statedb_->Write(ctx, copy) : statedb_->Stage(ctx, copy);
  if (s) {
    // A full write leaves nothing for syncStaged to do.
    staged_ = !durable;
    return;
  }
  // The file now lags behind what runs: a restart would repeat or lose
  // work. Stop the execution; Resume tries again.
  logger::WithCtxOpID(ctx).Errorf("wfengine: checkpoint of {} failed, the execution stops: {}",
                                  state_.ExecutionID, s.error().Text());
  checkpointFailed(ctx, s.error());
  // The same steps as in Suspend, without waiting, as this is the loop thread. A suspension
  // already under way keeps its signal, because callers may be blocked on it.
  if (suspend_ == nullptr) {
    suspend_ = std::make_shared<Signal>();
    stopActivities();
  }
}

void Engine::syncStaged() {
  if (!staged_) return;
  // Cleared before the attempt, so that a failed sync is not repeated on each turn of the loop.
  staged_ = false;
  if (statedb_ == nullptr) return;
  const Context ctx = ctx_ ? *ctx_ : Context::Background();
  Status s = statedb_->Sync(ctx);
  if (s) return;
  logger::WithCtxOpID(ctx).Errorf("wfengine: checkpoint of {} failed, the execution stops: {}",
                                  state_.ExecutionID, s.error().Text());
  checkpointFailed(ctx, s.error());
  if (suspend_ == nullptr) {
    suspend_ = std::make_shared<Signal>();
    stopActivities();
  }
}

void Engine::checkpointFailed(const Context& ctx, const zelc::Error& err) {
  CheckpointFailureHandler h;
  {
    // The first failure of a run counts: the ones after it follow from it.
    std::lock_guard l(snapLock_);
    if (checkpointErr_) return;
    checkpointErr_ = err;
    // Copied so that it is called without snapLock_ and may itself read CheckpointError.
    h = checkpointHandler_;
  }
  // Whoever waits for this execution's events would otherwise wait for good.
  if (h) h(ctx, err);
}

void Engine::flush() {
  if (state_.ExecutionID.empty() || statedb_ == nullptr) return;
  const Context ctx = ctx_ ? *ctx_ : Context::Background();
  state::Process copy = state_;
  if (copy.Env) copy.Env = copy.Env->Clone();
  Status s = statedb_->Flush(ctx, copy);
  if (s) return;
  logger::WithCtxOpID(ctx).Errorf("wfengine: checkpoint of {} failed, the execution stops: {}", state_.ExecutionID,
                                  s.error().Text());
  // No suspension is started here, unlike in checkpoint: flush is called when one is just
  // completing.
  checkpointFailed(ctx, s.error());
}

void Engine::SetCheckpointFailureHandler(CheckpointFailureHandler h) {
  std::lock_guard l(snapLock_);
  // A failure recorded before this call is not reported to the new handler.
  checkpointHandler_ = std::move(h);
}

void Engine::notifyListeners(const state::Event& e) {
  std::vector<Listener> ls = listeners_.list();
  if (ls.empty()) return;
  ExecuteContext ec;
  ec.Engine = shared_from_this();
  // Shares the live pool maps, so a listener that keeps the state beyond its call needs a clone.
  ec.State = state_;
  ec.Event = e;
  Context ctx = WithExecCtx(ctx_ ? *ctx_ : Context::Background(), std::move(ec));
  // Called one after another on the loop thread, so a slow listener holds up the whole workflow.
  for (const Listener& l : ls) l(ctx);
}

// Called on each turn of the loop and acts only between the start of a suspension and its end.
void Engine::completeSuspend() {
  if (suspend_ == nullptr || suspend_->Fired()) return;
  state::ExecCode code = state::ExecCode::IDLE;
  if (state_.Pools) {
    auto it = state_.Pools->find(state_.PoolName);
    if (it != state_.Pools->end() && it->second) code = it->second->ExecCode();
  }
  // Something still runs; its completion message brings the loop back here.
  if (code == state::ExecCode::RUN) return;
  // Suspended or about to stop: the state file alone is whole and current.
  flush();
  // Fired after the flush, so that whoever returns from Suspend finds the file written, and fired
  // even if the flush failed, as the waiters would block for good otherwise.
  suspend_->Fire();
}

// ---- Control operations ----

bool Engine::Execute(const std::string& label) {
  // False for a label the current pool lacks, while the engine is suspended, and for a label that
  // is active without waiting.
  const process::Pool& pool = Pool();
  auto it = pool.Labels.find(label);
  if (it == pool.Labels.end() || it->second == nullptr) return false;
  process::Object* o = it->second.get();
  bool ok = false;
  // Capturing locals by reference works because post does not return before the message has run or
  // been dropped.
  post(Message{"Execute", false, true,
               [&] {
                 if (suspend_ != nullptr) return;
                 const state::StateMap& active = *curPool().Active;
                 auto a = active.find(o->ID);
                 process::State entry = a == active.end() ? process::State{} : a->second;
                 state::Event ev;
                 ev.Object = Ref(o);
                 // A label held at a wait point is released instead of started a second time.
                 if (entry.Wait()) {
                   ev.State = {entry.Code, process::Notify};
                 } else if (entry.Code != 0) {
                   return;
                 }
                 sendEvent(std::move(ev));
                 ok = true;
               },
               nullptr});
  return ok;
}

void Engine::waitImpl(const std::string& pool, const std::string& objectID, StateCode c, bool add) {
  state::StateMap& waits = *poolState(pool).Wait;
  auto it = waits.find(objectID);
  process::State entry = it == waits.end() ? process::State{} : it->second;
  if (add) {
    // Waits add up: codes set by the definition, by Resume and by Wait are joined in one mask.
    waits[objectID] = {static_cast<StateCode>(entry.Code | c), entry.Flags};
    return;
  }
  // Clearing 1 from a mask of 3 leaves 2; clearing 2 as well leaves 0, and without flags the entry
  // goes.
  auto rest = static_cast<StateCode>(entry.Code & ~c);
  if (rest == 0 && entry.Flags == 0) {
    if (it != waits.end()) waits.erase(it);
  } else {
    waits[objectID] = {rest, entry.Flags};
  }
}

void Engine::Wait(const std::string& pool, const std::string& objectID, StateCode code, bool add) {
  const process::Pool& p = process_.Pool(pool);
  auto it = p.Index.find(objectID);
  if (it == p.Index.end() || it->second == nullptr || it->second->Spec == nullptr) return;
  StateCode c = it->second->Spec->CanWait(code);
  // Nothing is reported for an unknown object or for a state it cannot wait at.
  if (c == 0) return;
  // Priority lets the follow-ups of queued events meet the new mask, while events already queued
  // keep the flags they were recorded with. Removing a wait does not release an object that is
  // held already; that takes Notify.
  post(Message{"Wait", true, true, [&] { waitImpl(pool, objectID, c, add); }, nullptr});
}

bool Engine::Notify(const std::string& objectID) {
  bool ok = false;
  post(Message{"Notify", true, true,
               [&] {
                 // Released work would be parked at once during a suspension, so the call fails
                 // instead.
                 if (suspend_ != nullptr) return;
                 const state::StateMap& active = *curPool().Active;
                 const process::Pool& def = Pool();
                 std::vector<state::Event> evs;
                 auto consider = [&](const std::string& id, const process::State& s) {
                   if (!s.Wait()) return;
                   auto o = def.Index.find(id);
                   if (o == def.Index.end() || o->second == nullptr) return;
                   state::Event ev;
                   ev.State = {s.Code, process::Notify};
                   ev.Object = o->second;
                   evs.push_back(std::move(ev));
                 };
                 if (!objectID.empty()) {
                   auto a = active.find(objectID);
                   if (a != active.end()) consider(a->first, a->second);
                 } else {
                   // An empty ID releases whatever waits in the current pool.
                   for (const auto& [id, s] : active) consider(id, s);
                 }
                 if (evs.empty()) return;
                 // Gives a fixed order whatever the map's own. The IDs compare as text, so "10"
                 // comes before "2".
                 std::sort(evs.begin(), evs.end(), [](const state::Event& a, const state::Event& b) {
                   return a.Object->ID < b.Object->ID;
                 });
                 sendEvents(std::move(evs));
                 ok = true;
               },
               nullptr});
  return ok;
}

void Engine::Suspend() {
  std::shared_ptr<Signal> sig;
  post(Message{"Suspend", true, true,
               [&] {
                 // A second caller joins the suspension under way; if it is already complete, the
                 // wait below returns at once.
                 if (suspend_ == nullptr) {
                   suspend_ = std::make_shared<Signal>();
                   stopActivities();
                 }
                 sig = suspend_;
               },
               nullptr});
  // After Shutdown the loop has ended: nothing runs that could be waited for.
  if (sig) sig->Wait();
}

bool Engine::resumePool(const std::string& pool, const WaitPoints* waits) {
  // An empty name goes on with the current pool as it stands, without applying waits; it fails
  // when no pool was chosen yet.
  if (pool.empty()) return !state_.PoolName.empty();
  const process::Pool* def = nullptr;
  for (const auto& p : process_.Pools) {
    if (p.Name == pool) {
      def = &p;
      break;
    }
  }
  // An unknown name leaves the engine without a current pool, and Resume then returns false with
  // the engine still suspended.
  state_.PoolName = def != nullptr ? def->Name : std::string();
  setSnapshot();
  if (def == nullptr) return false;
  poolState(state_.PoolName);
  for (const auto& [id, o] : def->Index) {
    if (o != nullptr && o->Wait != 0) waitImpl(state_.PoolName, id, o->Wait, true);
  }
  if (waits != nullptr) {
    for (const auto& [id, s] : *waits) {
      auto o = def->Index.find(id);
      if (o == def->Index.end() || o->second == nullptr || o->second->Spec == nullptr) continue;
      StateCode c = o->second->Spec->CanWait(s.Code);
      if (c != 0) waitImpl(state_.PoolName, id, c, true);
    }
  }
  return true;
}

bool Engine::Resume(const Context& ctx, const std::string& pool, const WaitPoints* waits) {
  bool ok = false;
  post(Message{"Resume", false, true,
               [&] {
                 // Refused while running and also while a suspension is still winding down.
                 if (!isSuspended()) return;
                 if (!resumePool(pool, waits)) return;
                 // Must come before sendEvents, or prepareToSend would park the resumed events
                 // again.
                 suspend_.reset();
                 {
                   // A new run: the next failed checkpoint is recorded anew.
                   std::lock_guard l(snapLock_);
                   checkpointErr_.reset();
                 }
                 // The run outlives the call that resumed it, so the caller's cancellation must
                 // not reach the activities.
                 ctx_ = WithoutCancel(ctx);
                 const process::Pool& def = Pool();
                 std::vector<state::Event> evs;
                 for (const auto& [id, s] : *curPool().Active) {
                   // Held objects go on waiting for their release, and a Sync still counting
                   // arrivals goes on counting.
                   if (s.Wait() || s.Ignore()) continue;
                   auto o = def.Index.find(id);
                   if (o == def.Index.end() || o->second == nullptr) continue;
                   state::Event ev;
                   ev.Object = o->second;
                   // Under OnErrorStop the leftovers are closed with STOP and Ignore, which
                   // removes them from Active. Otherwise RUN with Suspend becomes plain RUN and
                   // the body runs again.
                   ev.State = options_.OnErrorStop
                                  ? process::State{STOP, process::Ignore}
                                  : process::State{s.Code, static_cast<StateFlag>(s.Flags & ~process::Suspend)};
                   evs.push_back(std::move(ev));
                 }
                 std::sort(evs.begin(), evs.end(), [](const state::Event& a, const state::Event& b) {
                   return a.Object->ID < b.Object->ID;
                 });
                 // Even an empty batch takes a checkpoint, which saves the chosen pool and its
                 // waits.
                 sendEvents(std::move(evs));
                 ok = true;
               },
               nullptr});
  return ok;
}

state::Process Engine::State() {
  state::Process out;
  // Cloned on the loop between two messages, so the copy is consistent. After the loop has ended
  // the result is an empty state.
  post(Message{"State", false, true, [&] { out = state_.Clone(); }, nullptr});
  return out;
}

bool Engine::ResetState(const Context& ctx, state::Process st) {
  bool ok = false;
  post(Message{"ResetState", false, true,
               [&] {
                 if (!isSuspended()) return;
                 // The same execution keeps its events, outcomes, waits and Env; just the active
                 // objects are dropped, and st is not used further.
                 if (!state_.ExecutionID.empty() && state_.ExecutionID == st.ExecutionID) {
                   if (state_.Pools) {
                     for (auto& [name, p] : *state_.Pools) {
                       if (p) p->Active = std::make_shared<state::StateMap>();
                     }
                   }
                 } else {
                   if (!st.Pools) st.Pools = std::make_shared<state::PoolMap>();
                   // A different execution replaces everything except wait points, which were set
                   // for the engine and are carried over pool by pool.
                   if (state_.Pools) {
                     for (const auto& [name, p] : *state_.Pools) {
                       if (!p || !p->Wait || p->Wait->empty()) continue;
                       auto& target = (*st.Pools)[name];
                       if (!target) target = state::Pool::New();
                       target->Wait = p->Wait;
                     }
                   }
                   state_ = std::move(st);
                 }
                 setSnapshot();
                 checkpoint(ctx);
                 ok = true;
               },
               nullptr});
  return ok;
}

void Engine::MergeState(state::Process peer) {
  post(Message{"MergeState", false, true,
               [&] {
                 if (peer.Env) {
                   if (!state_.Env) {
                     state_.Env = env::NewEnv();
                     // The snapshot still holds the null pointer, so readers of Env would miss the
                     // new one.
                     setSnapshot();
                   }
                   state_.Env->Merge(*peer.Env);
                 }
                 // No checkpoint is taken here; the next one carries the merged state.
                 state_.Merge(peer);
               },
               nullptr});
}

void Engine::SetOptions(bool onErrorStop, ExecErrorHandler handler) {
  // Priority makes the new options count for events that are already queued.
  post(Message{"SetOptions", true, true,
               [&] {
                 options_.OnErrorStop = onErrorStop;
                 options_.ExecErrorHandler = std::move(handler);
               },
               nullptr});
}

bool Engine::Shutdown() {
  bool ended = false;
  post(Message{"Shutdown", false, true,
               [&] {
                 // Works only after a complete suspension; otherwise it returns false and the loop
                 // runs on. A call after the loop has ended returns false too, as post refuses its
                 // message.
                 if (isSuspended()) exitLoop_ = true;
                 ended = exitLoop_;
               },
               nullptr});
  return ended;
}

}  // namespace zelc::workflow::engine

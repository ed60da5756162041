/*
 * Carries events between controllers and ties each processed event to the engine work it starts.
 * SendEvent hands an event to ProcessEvent or to a peer's transport; ProcessEvent brings the
 * engine to the right pool, registers a domain of object IDs reachable from the label, starts or
 * continues the engine and waits for the domain's Result. The engine's progress comes back through
 * ProcessEventComplete, a queue and a worker thread, which ends matching domains. Engine has to be
 * set before events are handled, and the code does not hold two of the controller's own locks at
 * once.
 */
#include "server/workflow/controller/controller.h"

#include <fmt/format.h>

#include <any>

#include "server/logger/logger.h"
#include "server/workflow/state/db/db.h"

namespace zelc::workflow::controller {

namespace {
constexpr ErrorKind kBreakpointKind{"breakpoint"};
}

// A breakpoint travels as an error value so that it fits the same Result as a failure;
// IsBreakpoint tells the two apart.
zelc::Error NewBreakpointMarker(const std::string& name) {
  return zelc::Error(kBreakpointKind, name).WithPayload(BreakpointMarker{name});
}

const BreakpointMarker* IsBreakpoint(const zelc::Error& err) {
  return err.Is(kBreakpointKind) ? err.Payload<BreakpointMarker>() : nullptr;
}

// The one result of a domain: set once; the waiting caller takes it, or
// gives up when its context ends. Setting never blocks.
struct Controller::Result {
  std::mutex mu;
  std::condition_variable_any cv;
  bool set = false;
  std::optional<zelc::Error> err;
  void Set(std::optional<zelc::Error> e) {
    {
      std::lock_guard l(mu);
      if (set) return;
      set = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
  // False when the context ended first.
  bool Wait(const Context& ctx, std::optional<zelc::Error>* out) {
    std::unique_lock l(mu);
    ctx.Wait(cv, l, [&] { return set; });
    // Tests the flag and not the context, so a result that came in together with the end of the
    // context is still delivered.
    if (!set) return false;
    *out = err;
    return true;
  }
};

struct Controller::processEventDomain {
  process::Object* head = nullptr;
  // Completion of a final object ends the domain. Any other member ends it just on a STOP state or
  // at an active breakpoint.
  std::map<std::string, bool> domain;  // object ID -> final
  // Once the domain is registered, access is under execDomainsLock_. The first entry is the one
  // reported.
  std::vector<zelc::Error> errors;
  std::shared_ptr<Result> done = std::make_shared<Result>();

  // Iterative walk: a definition's links can form loops (error routes back
  // to the object itself), which the "already in the domain" test stops.
  void build(process::Object* start) {
    std::vector<process::Object*> todo{start};
    while (!todo.empty()) {
      process::Object* o = todo.back();
      todo.pop_back();
      if (o == nullptr || domain.count(o->ID) != 0) continue;
      // An object without a Spec closes its path: it is final, and its links are not followed.
      if (o->Spec == nullptr) {
        domain[o->ID] = true;
        continue;
      }
      domain[o->ID] = false;
      // Reverse order on the stack keeps the walk's order: Next, error
      // route, then the branches.
      std::vector<process::Object*> next{o->Next, o->NextOnError};
      if (o->SpecAs<process::ActivitySpec>() != nullptr) {
        for (const auto& r : o->Outbound) next.push_back(r.Ref.get());
      }
      // With Next A, error route B and one branch C, the pushes are C, B, A, so A and what it
      // newly reaches are walked before B. Null links are pushed too and skipped when popped.
      for (auto it = next.rbegin(); it != next.rend(); ++it) todo.push_back(*it);
    }
  }
};

// The worker may run before the constructor returns, so the lock, condition variable, queue and
// stopping_ must be declared ahead of worker_ in the class.
Controller::Controller() : worker_([this] { completionWorker(); }) {}

Controller::~Controller() {
  {
    std::lock_guard l(completionsLock_);
    // Set under the lock; otherwise the worker could test its condition, miss the notification and
    // sleep on, and join would hang.
    stopping_ = true;
  }
  completionsCv_.notify_all();
  // The worker drains the queue before it ends, so the engine must still be usable here.
  worker_.join();
  if (control_) control_->Stop();
}

// ---- Sending and processing ----

Status Controller::SendEvent(const Context& ctx, Event e) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Controller.Send({})", e.String());
  state::Process st = Engine->State();
  // The event gets its own copy of the environment, separate from the one the engine goes on
  // using.
  if (st.Env) st.Env = st.Env->Clone();
  e.State = std::move(st);
  if (e.Peer.empty()) {
    ProcessResult r = ProcessEvent(ctx, std::move(e));
    // A breakpoint also arrives as Err, so callers that care must test the error with
    // IsBreakpoint.
    if (r.Err) return Fail(*r.Err);
    return Ok();
  }
  const std::shared_ptr<Transport>& t = e.Op == "connect" ? ConnectTransport : ExecuteTransport;
  ProcessResult r;
  if (t == nullptr) {
    r.Err = zelc::Error(fmt::format("no transport to peer {}", e.Peer));
  } else {
    r = t->Send(ctx, e.Peer, e);
  }
  if (r.Err) {
    log.Errorf("Controller.Send({}): failed to send event: {}", e.String(), r.Err->Text());
    return Fail(*r.Err);
  }
  // Reached on success alone: after a peer's error or breakpoint the returned state is not merged.
  Engine->MergeState(std::move(r.State));
  log.Infof("Controller.Send({}) completed", e.String());
  return Ok();
}

ProcessResult Controller::ProcessEvent(const Context& ctx, Event e) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Controller.Process({})", e.String());
  // Answered before resumeEngine, so a sync exchanges state without switching the pool or starting
  // work.
  if (e.Op == "sync") {
    Engine->MergeState(e.State);
    state::Process st = Engine->State();
    if (st.Env) st.Env = st.Env->Clone();
    log.Infof("Controller.Process({}) completed", e.String());
    return {std::move(st), std::nullopt};
  }
  if (auto s = resumeEngine(ctx, e); !s) {
    log.Errorf("Controller.Process({}): {}", e.String(), s.error().Text());
    return {{}, s.error()};
  }
  // Has to follow resumeEngine, which on a connect clears the environment and may reset the state;
  // merged earlier, the peer's data would be lost. A local event carries this engine's own state,
  // so there is nothing to merge.
  if (!e.Peer.empty()) Engine->MergeState(e.State);
  process::Object* head = nullptr;
  {
    const process::Pool& pool = Engine->Pool();
    auto it = pool.Labels.find(e.Label);
    if (it != pool.Labels.end()) head = it->second.get();
  }
  std::optional<zelc::Error> err, breakpoint;
  if (head == nullptr) {
    err = zelc::Error("unknown label");
  } else {
    bool running = false;
    auto d = createProcessEventDomain(head, &running);
    // The new domain was not registered in this case and is simply dropped; the running one is
    // untouched.
    if (running) {
      err = zelc::Error("already running");
    } else {
      err = executeProcessEventDomain(ctx, d, e);
      // Separated from real errors: a breakpoint skips the failure report but still goes back to
      // the sender as the result's error.
      if (err && IsBreakpoint(*err)) {
        breakpoint = std::move(err);
        err.reset();
      }
    }
  }
  state::Process answer = stateAfterEventProcessing(e);
  if (err) {
    log.Errorf("Controller.Process({}) failed: {}", e.String(), err->Text());
    state::Process now = Engine->State();
    state::WriteReportLog(ctx, Engine->Process(), "", now);
    state::WriteReportFile(ctx, ReportDirectory, Engine->Process(), now);
    return {std::move(answer), err};
  }
  if (breakpoint) {
    log.Infof("Controller.Process({}) completed, breakpoint: {}", e.String(), breakpoint->Text());
  } else {
    log.Infof("Controller.Process({}) completed", e.String());
  }
  state::WriteReportFile(ctx, ReportDirectory, Engine->Process(), Engine->State());
  return {std::move(answer), breakpoint};
}

Status Controller::resumeEngine(const Context& ctx, Event& e) {
  auto log = logger::WithCtxOpID(ctx);
  const process::Pool& cur = Engine->Pool();
  // For an engine in pool "source", an execute event with pool "" or "source" keeps it there,
  // while "target" leads to a suspend and a switch. A connect takes the long way even for the same
  // pool.
  bool keep = e.Op != "connect" && (e.Pool.empty() || (!cur.Name.empty() && e.Pool == cur.Name));
  if (keep) {
    RememberContext(ctx, Engine->Env().get());
    // A refusal is not an error on this path; the event goes ahead with the engine as it is.
    if (Engine->Resume(ctx, Engine->PoolName(), nullptr)) log.Info("The engine has been resumed.");
    return Ok();
  }
  Engine->Suspend();
  if (e.Op == "connect") {
    if (auto env = Engine->Env()) env->Clear();
    // The state is reset to the sender's execution ID for a peer's connect; a local connect keeps
    // the current execution.
    if (!e.Peer.empty()) {
      if (auto s = ResetEngine(ctx, e.State.ExecutionID); !s) {
        return Fail("failed to reset workflow engine");
      }
    }
  }
  RememberContext(ctx, Engine->Env().get());
  if (!e.State.Pools) e.State.Pools = std::make_shared<state::PoolMap>();
  // Indexing adds a missing pool to the event's state. Since e is a reference, ProcessEvent sees
  // the addition when it merges that state.
  auto& ps = (*e.State.Pools)[e.Pool];
  if (!ps) ps = state::Pool::New();
  engine::WaitPoints waits;
  if (ps->Wait) waits = *ps->Wait;
  if (!Engine->Resume(ctx, e.Pool, &waits)) return Fail("failed to resume workflow engine");
  return Ok();
}

std::shared_ptr<Controller::processEventDomain> Controller::createProcessEventDomain(
    process::Object* head, bool* running) {
  auto d = std::make_shared<processEventDomain>();
  d->head = head;
  // The label alone forms the domain, already marked final, so its completion answers the event
  // whatever follows it.
  if (head->StringProperty(kPropProcessEvent) == "entryAsync") {
    d->domain[head->ID] = true;
  } else {
    d->build(head);
  }
  std::lock_guard l(execDomainsLock_);
  // The key is the head's ID and emplace does not replace, so one event per label runs at a time.
  // Domains of different labels may share objects.
  auto [it, added] = execDomains_.emplace(head->ID, d);
  *running = !added;
  return d;
}

void Controller::unregister(const std::shared_ptr<processEventDomain>& d) {
  std::lock_guard l(execDomainsLock_);
  auto it = execDomains_.find(d->head->ID);
  // The pointer is compared as well, because the worker may have retired this domain and a later
  // event may have registered another under the same ID.
  if (it != execDomains_.end() && it->second == d) execDomains_.erase(it);
}

std::optional<zelc::Error> Controller::executeProcessEventDomain(
    const Context& ctx, const std::shared_ptr<processEventDomain>& d, const Event& e) {
  auto log = logger::WithCtxOpID(ctx);
  state::Process st = Engine->State();
  std::shared_ptr<state::Pool> ps;
  if (st.Pools) {
    auto it = st.Pools->find(st.PoolName);
    if (it != st.Pools->end()) ps = it->second;
  }
  const process::Pool& def = Engine->Pool();
  process::ObjectPtr held;
  // An object of this domain that is held at an active breakpoint means an earlier event stopped
  // there; this event then continues from it with Notify instead of starting at the label.
  if (ps && ps->Active) {
    for (const auto& [id, s] : *ps->Active) {
      if (d->domain.count(id) == 0) continue;
      auto o = def.Index.find(id);
      if (o == def.Index.end()) continue;
      if (!getActiveBreakpoint(o->second.get(), s.Code, s.Flags).empty()) {
        held = o->second;
        break;
      }
    }
  }
  bool ok;
  if (held) {
    log.Infof("Controller.Process({}): notify [{}]", e.String(), process::String(held));
    ok = Engine->Notify(held->ID);
  } else {
    log.Infof("Controller.Process({}): execute [{}]", e.String(), process::String(d->head));
    ok = Engine->Execute(d->head->Name);
  }
  if (!ok) {
    // Refused: retire the domain so that a later event for the label runs.
    unregister(d);
    auto failed = Engine->CheckpointError();
    // The result is set here, so the wait below returns at once.
    d->done->Set(failed ? zelc::Error::Wrap(*failed, "workflow checkpoint failed") : zelc::Error(ErrCanceled));
  }
  std::optional<zelc::Error> result;
  // Giving up frees the label for a later event; it does not stop the work already started in the
  // engine.
  if (!d->done->Wait(ctx, &result)) {
    unregister(d);
    return ctx.Err();
  }
  return result;
}

// ---- Ending domains ----

void Controller::ProcessEventComplete(const Context& ctx) {
  engine::ExecuteContext ec = engine::ExecCtx(ctx);
  if (ec.Event.Object == nullptr) return;
  {
    std::lock_guard l(completionsLock_);
    // Just queued, because ending a domain can call back into the engine, which should not happen
    // from inside its own notification.
    completions_.push_back({ec.State.PoolName, ec.Event.Object, ec.Event.State});
  }
  completionsCv_.notify_one();
}

void Controller::completionWorker() {
  for (;;) {
    Completion c;
    {
      std::unique_lock l(completionsLock_);
      completionsCv_.wait(l, [&] { return stopping_ || !completions_.empty(); });
      // An empty queue after the wait means stopping_; entries left at shutdown are handled first.
      if (completions_.empty()) return;
      c = std::move(completions_.front());
      completions_.pop_front();
    }
    processEventCompleteImpl(c);
  }
}

void Controller::processEventCompleteImpl(const Completion& c) {
  const process::Object* o = c.object.get();
  // Looked up before execDomainsLock_ is taken, which keeps breakpointsLock_ from nesting inside
  // it.
  std::string bp = getActiveBreakpoint(o, c.state.Code, c.state.Flags);
  std::vector<std::pair<std::shared_ptr<Result>, std::optional<zelc::Error>>> results;
  {
    // Decide and unregister under the lock; clear waits and hand over
    // results after it, so nothing waits for the engine while holding it.
    std::lock_guard l(execDomainsLock_);
    // The scan goes through all domains because one object may belong to several, and its
    // completion can end more than one of them.
    for (auto it = execDomains_.begin(); it != execDomains_.end();) {
      processEventDomain& d = *it->second;
      auto m = d.domain.find(o->ID);
      if (m == d.domain.end()) {
        ++it;
        continue;
      }
      bool final = m->second;
      if (!final && c.state.Code != process::STOP && bp.empty()) {
        ++it;
        continue;
      }
      std::optional<zelc::Error> r;
      if (!bp.empty()) {
        // A breakpoint outranks recorded errors. Without one, a final object ends the domain as a
        // success, and a STOP reports the first error, if there is one.
        r = NewBreakpointMarker(bp);
      } else if (!final && !d.errors.empty()) {
        r = d.errors.front();
      }
      results.emplace_back(d.done, std::move(r));
      it = execDomains_.erase(it);
    }
  }
  // Cleared before the results are set: a woken caller may send its next event at once, and the
  // wait point must be gone by then.
  if (!results.empty() && !bp.empty()) Engine->Wait(c.pool, o->ID, c.state.Code, false);
  for (auto& [done, r] : results) done->Set(std::move(r));
}

void Controller::CheckpointFailed(const zelc::Error& err) {
  std::vector<std::shared_ptr<Result>> waiting;
  {
    std::lock_guard l(execDomainsLock_);
    // The results are kept through their own shared pointers, so they can still be set after the
    // domains are cleared and the lock is released.
    for (auto& [id, d] : execDomains_) waiting.push_back(d->done);
    execDomains_.clear();
  }
  zelc::Error e = zelc::Error::Wrap(err, "workflow checkpoint failed");
  for (auto& done : waiting) done->Set(e);
}

void Controller::ProcessEventError(const process::Object& o, const zelc::Error& err) {
  std::lock_guard l(execDomainsLock_);
  for (auto& [id, d] : execDomains_) {
    // Recorded without ending the domain, since an error route may still run; the error is handed
    // over when the domain stops.
    if (d->domain.count(o.ID) != 0) d->errors.push_back(err);
  }
}

state::Process Controller::stateAfterEventProcessing(const Event& e) {
  // A local sender works on the same engine and needs no state back.
  if (e.Peer.empty()) return {};
  state::Process st = Engine->State();
  if (!st.Env) return st;
  const process::Pool& def = Engine->Pool();
  auto it = def.Labels.find(e.Label);
  if (it != def.Labels.end()) {
    std::any keys = it->second->Property(kPropProcessEventEnv);
    // The cast gives null when the property is absent or has another type, and the whole
    // environment is then copied. With a key list, the copy is made for those keys.
    if (const auto* k = std::any_cast<std::vector<std::string>>(&keys)) {
      st.Env = st.Env->Clone(*k);
      return st;
    }
  }
  st.Env = st.Env->Clone();
  return st;
}

// ---- Reset, breakpoints, control socket ----

Status Controller::ResetEngine(const Context& ctx, const std::string& id) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string& name = Process.Name;
  log.Infof("Controller.ResetEngine({})", name);
  state::Process st = Engine->State();
  std::string cur = st.ExecutionID;
  log.Infof("Controller.ResetEngine({},{}): [{}]", name, cur.empty() ? "-" : cur, id);
  // A reconnect with the same ID keeps the state as it is; two empty IDs count as equal too.
  if (id == cur) {
    log.Infof("Controller.ResetEngine({},{}): preserve state", name, cur);
    return Ok();
  }
  // The identifier may come from the peer and names a directory: refuse one
  // that would leave the store before touching the engine.
  if (!id.empty()) {
    if (auto s = state::CheckExecutionID(id); !s) {
      log.Warnf("Controller.ResetEngine({},{}): failed to reload state: {}", name, cur, s.error().Text());
      return s;
    }
  }
  Engine->Suspend();
  log.Infof("Controller.ResetEngine({}): engine suspended", name);
  // Read again after the suspend, because the engine may have moved on since the first snapshot.
  state::Process prev = Engine->State();
  // Stays in use when id is empty or there is no store; otherwise the opened state replaces it,
  // even if Open also reports an error.
  state::Process next = state::db::Fresh(id);
  std::optional<zelc::Error> closeErr, openErr;
  const auto& store = Engine->Store();
  if (!prev.ExecutionID.empty() && store) {
    if (auto s = store->Close(ctx, prev); !s) {
      log.Warnf("Controller.ResetEngine({},{}): failed to reset state: {}", name, prev.ExecutionID,
                s.error().Text());
      closeErr = s.error();
    }
  }
  if (!id.empty() && store) {
    state::db::OpenResult o = store->Open(ctx, id);
    next = std::move(o.State);
    if (o.Err) {
      log.Warnf("Controller.ResetEngine({},{}): failed to reload state: {}", name, prev.ExecutionID,
                o.Err->Text());
      openErr = o.Err;
    }
  }
  std::string nextID = next.ExecutionID;
  if (Engine->ResetState(ctx, std::move(next))) {
    log.Infof("Controller.ResetEngine({},{}): engine's state reset to [{}]", name, prev.ExecutionID, nextID);
  } else {
    log.Infof("Controller.ResetEngine({},{}): engine's state not reset", name, prev.ExecutionID);
  }
  // Errors from the store are held back until the engine's state has been replaced, and the one
  // from closing comes first. The caller has to resume the engine, as this method does not.
  if (closeErr) return Fail(*closeErr);
  if (openErr) return Fail(*openErr);
  return Ok();
}

std::string Controller::getActiveBreakpoint(const process::Object* o, process::StateCode code,
                                            process::StateFlag flags) const {
  if ((flags & process::Wait) == 0 || o == nullptr || o->Spec == nullptr) return "";
  // A breakpoint holds an object at its entry state; a wait in a later state is not one, whatever
  // the object's property says.
  if (code != o->Spec->EntryState()) return "";
  std::string bp = o->StringProperty(kPropBreakpoint);
  if (bp.empty()) return "";
  std::lock_guard l(breakpointsLock_);
  if (!activeBreakpoints_ || activeBreakpoints_->count(bp) == 0) return "";
  return bp;
}

void Controller::SetActiveBreakpoints(const std::vector<std::string>& names) {
  {
    std::lock_guard l(breakpointsLock_);
    if (names.empty()) {
      activeBreakpoints_.reset();
    } else {
      activeBreakpoints_ = std::set<std::string>(names.begin(), names.end());
    }
  }
  state::Process st = Engine->State();
  for (const auto& pool : Engine->Process().Pools) {
    std::shared_ptr<state::Pool> ps;
    if (st.Pools) {
      auto it = st.Pools->find(pool.Name);
      if (it != st.Pools->end()) ps = it->second;
    }
    for (const auto& [id, o] : pool.Index) {
      if (o == nullptr || o->Spec == nullptr) continue;
      std::string bp = o->StringProperty(kPropBreakpoint);
      if (bp.empty()) continue;
      bool active;
      {
        std::lock_guard l(breakpointsLock_);
        active = activeBreakpoints_ && activeBreakpoints_->count(bp) != 0;
      }
      // An object with recorded events gets no new wait point. Thus an active breakpoint with an
      // empty history passes true below, while one that has run, or whose name is no longer
      // active, passes false.
      bool ran = ps && ps->Events && ps->Events->count(id) != 0 && !ps->Events->at(id).empty();
      Engine->Wait(pool.Name, id, o->Spec->EntryState(), active && !ran);
    }
  }
}

Status Controller::StartSocketListener(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Controller.StartSocketListener({})", path);
  auto l = socket::NewListener(path);
  if (!l) {
    log.Errorf("Controller.StartSocketListener({}) failed: {}", path, l.error().Text());
    return Fail(l.error());
  }
  // Stored after the listener was created successfully, so a failed start leaves control_ as it
  // was.
  control_ = std::move(*l);
  control_->SetEngine(Engine);
  log.Infof("Controller.StartSocketListener({}) completed", path);
  return Ok();
}

}  // namespace zelc::workflow::controller

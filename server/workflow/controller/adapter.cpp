/*
 * Builds the workflow objects through which a process sends events to a controller and watches
 * other objects. Connect, Execute and Sync go through sender, whose activity body hands an Event
 * to the EventSender; Entry and EntryAsync go through entry, which marks a label with properties.
 * CheckFor and WaitFor look up pool and tag when the step runs and share checkObjState, which
 * reads the engine's recorded events; WaitFor adds a listener for events still to come.
 */
#include "server/workflow/controller/adapter.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/workflow/engine/engine.h"
#include "server/workflow/process/options.h"

namespace zelc::workflow::controller {

namespace {

using process::ExecResult;

// A mask of 0 prints as "-" and is shown as "any", matching checkObjState, where 0 accepts any
// recorded event.
std::string StatesText(process::StateCode states) {
  std::string s = process::State{states, 0}.String();
  return s == "-" ? "any" : s;
}

const process::Pool* FindPool(const engine::Engine& e, const std::string& name) {
  for (const auto& p : e.Process().Pools) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// Null covers a missing engine, pool or tag alike. A non-null result also tells the caller that
// ec.Engine is set, which checkObjState relies on without testing it.
process::ObjectPtr FindTagged(const engine::ExecuteContext& ec, const std::string& pool, const std::string& tag) {
  if (ec.Engine == nullptr) return nullptr;
  const process::Pool* p = FindPool(*ec.Engine, pool);
  if (p == nullptr) return nullptr;
  auto it = p->Tags.find(tag);
  return it == p->Tags.end() ? nullptr : it->second;
}

bool checkObjState(const std::string& pool, const std::string& id, process::StateCode states,
                   const engine::ExecuteContext& ec) {
  state::Process st = ec.Engine->State();
  if (!st.Pools) return false;
  auto p = st.Pools->find(pool);
  if (p == st.Pools->end() || !p->second || !p->second->Events) return false;
  auto evs = p->second->Events->find(id);
  if (evs == p->second->Events->end() || evs->second.empty()) return false;
  if (states == 0) return true;
  constexpr process::StateFlag held = process::Wait | process::Suspend | process::Ignore;
  // The whole history counts, not just the latest event: an object that reached COMPLETE and has
  // since recorded other states still matches. An event flagged Wait, Suspend or Ignore does not
  // count as having reached its state.
  for (auto it = evs->second.rbegin(); it != evs->second.rend(); ++it) {
    if ((it->State.Flags & held) == 0 && (it->State.Code & states) != 0) return true;
  }
  return false;
}

// The one result of a running WaitFor; the first call of done wins.
struct waitForDone {
  std::mutex lock;
  std::condition_variable_any c;
  bool closed = false;
  std::string ret;
  void done(const std::string& text) {
    {
      std::lock_guard l(lock);
      if (closed) return;
      closed = true;
      ret = text;
    }
    c.notify_all();
  }
};

}  // namespace

process::ObjectPtr Adapter::sender(Event e, const std::string& name, std::vector<std::string> args) {
  // The body keeps this bare pointer, so the Adapter must outlive the objects built from it. In
  // return, EventSender can be set or changed up to the moment the step runs.
  Adapter* self = this;
  bool local = e.Peer.empty() && e.Op == "execute";
  auto body = [self, e, local](const Context& ctx) -> ExecResult {
    controller::EventSender* s = self->EventSender.load();
    if (s == nullptr) return {"", zelc::Error("no event sender")};
    if (local) {
      // The engine cancels the step's context as soon as the step completes;
      // the local processing it starts must not end with it.
      std::thread([s, ctx = WithoutCancel(ctx), e]() mutable { IgnoreError(s->SendEvent(ctx, std::move(e))); })
          .detach();
      // Success here means that the thread was started; the outcome of the local event does not
      // reach this step. Remote events, below, are waited for and their error becomes the step's
      // error.
      return {};
    }
    if (auto st = s->SendEvent(ctx, e); !st) return {"", st.error()};
    return {};
  };
  auto o = process::Activity(body, name, std::move(args));
  return o->With(process::Property(kPropSendEvent, e), process::Property(kPropSendEventActivity, std::string("yes")),
                 process::TestSupport());
}

process::ObjectPtr Adapter::Connect(const std::string& peer, const std::string& pool, const std::string& label) {
  return sender(Event{"connect", peer, pool, label, "", {}}, "workflow.Connect", {peer, pool, label});
}

process::ObjectPtr Adapter::Execute(const std::string& peer, const std::string& pool, const std::string& label) {
  // An empty pool is left out of the displayed arguments but stays empty in the event, where
  // Controller::resumeEngine reads it as "the pool the engine is in".
  std::vector<std::string> args = pool.empty() ? std::vector<std::string>{peer, label}
                                               : std::vector<std::string>{peer, pool, label};
  return sender(Event{"execute", peer, pool, label, "", {}}, "workflow.Execute", std::move(args));
}

process::ObjectPtr Adapter::Sync(const std::string& peer) {
  return sender(Event{"sync", peer, "", "", "", {}}, "workflow.Sync", {peer});
}

process::ObjectPtr Adapter::entry(const std::string& label, const std::string& op, std::vector<std::string> keys) {
  auto o = process::Label(label);
  o->AddProperty(".processEvent", op);
  if (!keys.empty()) o->AddProperty(".processEventEnv", std::move(keys));
  return o;
}

process::ObjectPtr Adapter::Entry(const std::string& label, std::vector<std::string> keys) {
  return entry(label, "entry", std::move(keys));
}

// The value "entryAsync" makes createProcessEventDomain treat the label itself as the end of the
// event's work, so the sender is not kept waiting for the steps behind it.
process::ObjectPtr Adapter::EntryAsync(const std::string& label, std::vector<std::string> keys) {
  return entry(label, "entryAsync", std::move(keys));
}

process::ObjectPtr Adapter::CheckFor(const std::string& pool, const std::string& tag, process::StateCode states) {
  auto body = [pool, tag, states](const Context& ctx) -> ExecResult {
    engine::ExecuteContext ec = engine::ExecCtx(ctx);
    process::ObjectPtr o = FindTagged(ec, pool, tag);
    if (o == nullptr) return {};
    return {checkObjState(pool, o->ID, states, ec) ? "yes" : "no", std::nullopt};
  };
  return process::Activity(body, "workflow.CheckFor", {pool, tag, StatesText(states)})
      ->With(process::TestSupport());
}

process::ObjectPtr Adapter::WaitFor(const std::string& pool, const std::string& tag, process::StateCode states) {
  auto body = [pool, tag, states](const Context& ctx) -> ExecResult {
    engine::ExecuteContext ec = engine::ExecCtx(ctx);
    process::ObjectPtr watched = FindTagged(ec, pool, tag);
    if (watched == nullptr) return {"?", std::nullopt};
    // The name comes from the waiting step's ID, not the watched object's, so two steps waiting
    // for the same object keep separate listeners.
    std::string name = "WaitFor:" + (ec.Event.Object ? ec.Event.Object->ID : std::string());
    // Shared with the listener, so a listener call that overlaps the end of this body still finds
    // the lock and the result alive.
    auto w = std::make_shared<waitForDone>();
    std::string id = watched->ID;
    // Registered before the history check: no event falls in between.
    ec.Engine->Listeners().Add(name, [w, pool, id, states](const Context& lctx) {
      engine::ExecuteContext le = engine::ExecCtx(lctx);
      constexpr process::StateFlag held = process::Wait | process::Suspend | process::Ignore;
      if (le.State.PoolName == pool && le.Event.Object && le.Event.Object->ID == id &&
          (le.Event.State.Flags & held) == 0 && (le.Event.State.Code & states) != 0) {
        w->done("done(wait)");
      }
    });
    // If the listener fired in the meantime, its "done(wait)" stands and this call changes
    // nothing.
    if (checkObjState(pool, id, states, ec)) w->done("done");
    std::unique_lock l(w->lock);
    ctx.Wait(w->c, l, [&] { return w->closed; });
    // Read under the lock: a result that arrives just as the context ends is still reported as
    // success.
    bool closed = w->closed;
    std::string ret = w->ret;
    // Released before Remove, because a listener call in progress may need this lock inside done.
    l.unlock();
    ec.Engine->Listeners().Remove(name);
    if (closed) return {ret, std::nullopt};
    return {"", ctx.Err()};
  };
  return process::Activity(body, "workflow.WaitFor", {pool, tag, StatesText(states)})
      ->With(process::TestSupport());
}

}  // namespace zelc::workflow::controller

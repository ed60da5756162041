/*
 * Runs two workflow appliances against each other, first inside one process and then across a unix
 * socket, and checks what the sender gets back and what both engines hold afterwards. Side wires
 * an adapter, a controller and an engine together, and SourceDef and TargetDef give the pools they
 * run. An event sent on the source goes through a Transport to a carrier, which hands the payload
 * to the target's Receive and brings the answer back for merging. Scenario holds the checks that
 * both carriers share. Gates stop steps at known points, so a test can act while a domain is
 * running.
 */
#include "server/workflow/controller/controller.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "server/pkg/opid/opid.h"
#include "server/util/file/file.h"
#include "server/workflow/controller/adapter.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"

extern char** environ;

namespace zelc::workflow::controller {
namespace {

namespace fs = std::filesystem;
using engine::testing::Gate;
using engine::testing::kEventTimeout;
using engine::testing::Recorder;
using process::COMPLETE;
using process::ExecResult;
using process::ObjectPtr;
using process::READY;
using process::RUN;
using process::STOP;

// A step that writes the pairs in order and ends with the first error a write gives. The pairs are
// captured by value, since the step runs after this call has returned.
ObjectPtr Store(const std::string& name, std::vector<std::pair<std::string, std::string>> values) {
  return process::Activity(
      [values](const Context& ctx) -> ExecResult {
        for (const auto& [k, v] : values) {
          if (auto s = engine::StoreEnv(ctx, k, v); !s) return {"", s.error()};
        }
        return {};
      },
      name);
}

// A step that stays in gate->Block until the test opens the gate. It keeps the bare pointer, so
// the gate must outlive the engine that runs the step.
ObjectPtr Gated(const std::string& name, Gate* gate) {
  return process::Activity(
      [gate](const Context& ctx) -> ExecResult {
        gate->Block(ctx);
        return {};
      },
      name);
}

// Ids depend on an object's place in its pool, so a lookup by name survives a change to the
// definition. A missing name fails the test and yields an empty id.
std::string ID(const process::Process& def, const std::string& pool, const std::string& name) {
  for (const auto& p : def.Pools) {
    if (p.Name != pool) continue;
    for (const auto& [id, o] : p.Index) {
      if (o->Name == name) return id;
    }
  }
  ADD_FAILURE() << "no object " << name;
  return "";
}

bool Has(const std::shared_ptr<env::Env>& e, const std::string& k) { return e && e->Get(k) != nullptr; }

// One appliance: engine, controller and adapter, wired as the service
// wires them.
struct Side {
  Adapter adapter;
  std::shared_ptr<Controller> c = std::make_shared<Controller>();
  std::shared_ptr<engine::Engine> e;

  void Start(process::Process def, const std::string& dbDir) {
    adapter.EventSender = c.get();
    auto store = state::db::NewFileStore({dbDir, 3, true});
    e = engine::CreateEngine(def, store, store->Open(Context(), "").State);
    c->Process = def;
    c->Engine = e;
    // The callbacks take the bare pointer: the controller already holds the engine through
    // c->Engine, so a shared_ptr captured here would close a cycle and neither would be freed.
    Controller* ctl = c.get();
    e->Listeners().Add(".processEvent", [ctl](const Context& ctx) { ctl->ProcessEventComplete(ctx); });
    e->SetOptions(false, [ctl](const Context&, const process::Object& o, const std::string& out, const Error& err) {
      ctl->ProcessEventError(o, err);
      return ExecResult{out, err};
    });
  }
  // The listener goes first, so the controller gets no more events from an engine that is shutting
  // down.
  void Stop() {
    e->Listeners().Remove(".processEvent");
    engine::testing::Stop(e);
  }
  Status Send(Event ev, const Context& ctx = Context()) { return c->SendEvent(ctx, std::move(ev)); }
};

// Initialize runs straight through: it stores source.key, connects to the target and then syncs,
// so one event drives both appliances. Cancel names no peer but another pool, which makes this
// same engine switch from source to sourceCancel.
process::Process SourceDef(Adapter& a) {
  auto source = process::CreatePool(
      "source", {a.Entry("PHASE:Initialize"), Store("prepare", {{"source.key", "from-source"}}),
                 a.Connect("target", "target", "PHASE:Stage(ConnectTarget)"), a.Sync("target"), process::End(),
                 a.Entry("Cancel"), a.Execute("", "sourceCancel", "PHASE:Cancel(FromTarget)")});
  auto cancel = process::CreatePool(
      "sourceCancel", {a.Entry("PHASE:Cancel(FromTarget)"), Store("cancel-step", {{"cancelled", "yes"}})});
  EXPECT_TRUE(source && cancel);
  return {"source-proc", {*source, *cancel}};
}

// Four entries that end in different ways: ConnectTarget answers with its listed keys, Async
// answers before its step is done, Hold answers when the gated step ends, and Brk stops before
// held while bp1 is active. target.absent is listed but not stored, and target.drop is stored but
// not listed.
process::Process TargetDef(Adapter& a, Gate* gate, Gate* holdGate) {
  auto pool = process::CreatePool(
      "target",
      {a.Entry("PHASE:Stage(ConnectTarget)", {"target.keep", "target.absent"}),
       Store("setup", {{"target.keep", "1"}, {"target.drop", "2"}}), process::End(),
       a.EntryAsync("Async"), Gated("slow", gate), process::End(),
       a.Entry("Hold"), Gated("hold", holdGate), process::End(),
       a.Entry("Brk"),
       process::Activity([](const Context&) { return ExecResult{}; }, "held")
           ->With(process::Property(kPropBreakpoint, std::string("bp1")))});
  EXPECT_TRUE(pool) << pool.error().Text();
  if (!pool) return {"target-proc", {}};
  return {"target-proc", {*pool}};
}

// The scenario both carriers run: connect, a breakpoint on the target,
// and a sync. targetState is empty when the target is in another process.
void Scenario(Side& source, const process::Process& targetDef,
              const std::function<state::Process()>& targetState) {
  Context ctx = pkg::opid::ContextWithNewOpID(Context(), "op-9");
  ASSERT_TRUE(source.Send({"connect", "", "source", "PHASE:Initialize", "", {}}, ctx));
  // A named copy of the state: the references taken from it below stay valid for as long as it
  // lives.
  state::Process src = source.e->State();
  ASSERT_TRUE(src.Pools->count("target"));
  const auto& tevents = *src.Pools->at("target")->Events;
  std::string setup = ID(targetDef, "target", "setup");
  ASSERT_TRUE(tevents.count(setup));
  EXPECT_EQ(tevents.at(setup).back().State, (process::State{COMPLETE, 0}));
  // The answer carried only the keys the label lists (one of them absent);
  // the sync that followed brought the whole environment.
  EXPECT_TRUE(Has(src.Env, "target.keep"));
  EXPECT_TRUE(Has(src.Env, "target.drop"));
  if (targetState) {
    state::Process tgt = targetState();
    // The target is not reset directly, so its execution id and pool must have come with the
    // source's event.
    EXPECT_EQ(tgt.ExecutionID, "u-1");
    EXPECT_EQ(tgt.PoolName, "target");
    EXPECT_EQ(*env::Load<std::string>(tgt.Env, "source.key"), "from-source");
    EXPECT_EQ(*env::Load<std::string>(tgt.Env, "Ctx.opID"), "op-9");
  }
  // A pause on the peer reaches the sender as plain text; the same event
  // again releases the held object.
  Status paused = source.Send({"execute", "target", "", "Brk", "", {}});
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Text(), "bp1");
  // An answer carries an error as a string, so the marker's type is lost on the way; in
  // LocalBreakpointIsAMarker no transport lies between and it survives.
  EXPECT_EQ(IsBreakpoint(paused.error()), nullptr);
  std::string held = ID(targetDef, "target", "held");
  EXPECT_FALSE(source.e->State().Pools->at("target")->Events->count(held)) << "nothing merged after a failure";
  ASSERT_TRUE(source.Send({"execute", "target", "", "Brk", "", {}}));
  state::Process now = source.e->State();
  const auto& after = now.Pools->at("target")->Events->at(held);
  // The whole history of held was merged: it began as READY with the Wait flag, when bp1 stopped
  // it, and ended as COMPLETE after the second event.
  EXPECT_EQ(after.front().State, (process::State{READY, process::Wait}));
  EXPECT_EQ(after.back().State, (process::State{COMPLETE, 0}));
  Status unknown = source.Send({"execute", "target", "", "Nope", "", {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown label");
}

// Feeds each payload to the other side's Receive, as a carrier would.
class LoopCarrier : public TransportHandler {
 public:
  Transport* other = nullptr;
  Result<std::string> SendRequest(const Context& ctx, const std::string&, const std::string& payload) override {
    return other->Receive(ctx, payload);
  }
};

class TwoEngines : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    sourceDef_ = SourceDef(source_.adapter);
    targetDef_ = TargetDef(target_.adapter, &gate_, &holdGate_);
    source_.Start(sourceDef_, "/db/source");
    target_.Start(targetDef_, "/db/target");
    auto toTarget = std::make_shared<LoopCarrier>();
    targetIn_ = Transport{target_.c.get(), nullptr, nullptr};
    toTarget->other = &targetIn_;
    source_.c->ConnectTransport = source_.c->ExecuteTransport =
        std::make_shared<Transport>(Transport{source_.c.get(), toTarget, nullptr});
    target_.c->SetActiveBreakpoints({"bp1"});
    ASSERT_TRUE(source_.c->ResetEngine(Context(), "u-1"));
  }
  void TearDown() override {
    // Opened first, so no step is still parked in a gate when its engine stops. A test that ended
    // early at a failed ASSERT depends on this.
    gate_.Open();
    holdGate_.Open();
    source_.Stop();
    target_.Stop();
    RootedTest::TearDown();
  }

  // Declared before the sides and so destroyed after them: the target's steps keep bare pointers
  // to both gates.
  Gate gate_, holdGate_;
  Side source_, target_;
  process::Process sourceDef_, targetDef_;
  Transport targetIn_;
};

TEST_F(TwoEngines, ConnectBreakpointAndSyncInOneProcess) {
  Scenario(source_, targetDef_, [this] { return target_.e->State(); });
  EXPECT_TRUE(fs::exists(Real("/db/target/current/workflow_state.json")));
}

TEST_F(TwoEngines, AsyncEntryAnswersAtOnceAndRunningDomainsRefuseAnother) {
  // Sent to the target directly, so the source's Sync step does not run; it would bring
  // target.drop as well.
  ASSERT_TRUE(source_.Send({"connect", "target", "target", "PHASE:Stage(ConnectTarget)", "", {}}));
  // The answer carries only the keys that the label lists.
  EXPECT_TRUE(Has(source_.e->Env(), "target.keep"));
  EXPECT_FALSE(Has(source_.e->Env(), "target.drop"));
  EXPECT_TRUE(Has(target_.e->Env(), "target.drop"));
  ASSERT_TRUE(source_.Send({"execute", "target", "", "Async", "", {}}));
  ASSERT_TRUE(gate_.WaitEntered()) << "the work behind the label goes on";
  std::atomic<bool> firstOk{false};
  testutil::Thread first([&] { firstOk = static_cast<bool>(source_.Send({"execute", "target", "", "Hold", "", {}})); },
                         [&] { holdGate_.Open(); });
  // Wait until the first domain runs its held step, then try again.
  ASSERT_TRUE(holdGate_.WaitEntered());
  // The first Hold was accepted while slow still ran behind Async, so the refusal concerns a
  // second run of the same label, not a busy engine.
  Status again = source_.Send({"execute", "target", "", "Hold", "", {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already running");
  holdGate_.Open();
  first.join();
  EXPECT_TRUE(firstOk);
  gate_.Open();
  // A pool that the target lacks leaves it without one: refused.
  Status nopool = source_.Send({"execute", "target", "nopool", "Hold", "", {}});
  ASSERT_FALSE(nopool);
  EXPECT_EQ(nopool.error().Text(), "failed to resume workflow engine");
}

TEST_F(TwoEngines, LocalBreakpointIsAMarker) {
  // Calls the target's controller without a transport, so the error comes back as the object
  // itself and keeps its marker. The pool is named here once; the later events leave it empty and
  // stay in it.
  ProcessResult r = target_.c->ProcessEvent(Context(), {"execute", "", "target", "Brk", "", {}});
  ASSERT_TRUE(r.Err);
  ASSERT_NE(IsBreakpoint(*r.Err), nullptr);
  EXPECT_EQ(IsBreakpoint(*r.Err)->breakpoint, "bp1");
  EXPECT_EQ(r.Err->Text(), "bp1");
  EXPECT_EQ(r.State.ExecutionID, "") << "a local event gets an empty answer";
  // Once the object ran, the breakpoint no longer holds it.
  ASSERT_FALSE(target_.c->ProcessEvent(Context(), {"execute", "", "", "Brk", "", {}}).Err);
  target_.c->SetActiveBreakpoints({"bp1"});
  EXPECT_FALSE(target_.c->ProcessEvent(Context(), {"execute", "", "", "Brk", "", {}}).Err);
  target_.c->SetActiveBreakpoints({});
  state::Process cleared = target_.e->State();
  for (const auto& [pool, p] : *cleared.Pools) EXPECT_TRUE(p->Wait->empty()) << pool;
}

// A wait for a domain's end honours the caller's context; the label is free
// again afterwards.
TEST_F(TwoEngines, DomainWaitHonoursTheContext) {
  ASSERT_TRUE(source_.Send({"connect", "target", "target", "PHASE:Stage(ConnectTarget)", "", {}}));
  auto [ctx, cancel] = WithCancel(Context());
  std::optional<Error> err;
  testutil::Thread t([&, c = ctx] { err = target_.c->ProcessEvent(c, {"execute", "", "", "Hold", "", {}}).Err; },
                     [&] { cancel(); });
  ASSERT_TRUE(holdGate_.WaitEntered());
  cancel();
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrCanceled)) << err->Text();
  // The abandoned run ends by itself; the label then takes a new event.
  Recorder rec(*target_.e);
  holdGate_.Open();
  // The End object follows hold directly in TargetDef, so its id is one higher: hold is the eighth
  // object, with id 8, and its End is 9.
  std::string end = std::to_string(std::stoi(ID(targetDef_, "target", "hold")) + 1);
  ASSERT_TRUE(rec.WaitFor(end, STOP) || target_.e->State().Pools->at("target")->Events->count(end));
  bool secondOk = !target_.c->ProcessEvent(Context(), {"execute", "", "", "Hold", "", {}}).Err;
  EXPECT_TRUE(secondOk) << "not refused as already running";
}

// "Execute" without a peer hands the event to a task of its own, which the
// end of the step must not cut off.
TEST_F(TwoEngines, LocalExecuteStepIsNotCutOffWhenTheStepEnds) {
  // Sits between the adapter and the controller and keeps the result of the event that the Execute
  // step sends. That result goes to the step's own task, where the test could not see it.
  struct Recording : EventSender {
    EventSender* next = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
    Status SendEvent(const Context& ctx, Event e) override {
      Status s = next->SendEvent(ctx, std::move(e));
      std::lock_guard l(mu);
      result = s;
      cv.notify_all();
      return s;
    }
  } rec;
  rec.next = source_.c.get();
  // From here on the steps' events go through rec; the test's own call below goes straight to the
  // controller and is not recorded.
  source_.adapter.EventSender = &rec;
  auto [ctx, cancel] = WithCancel(Context());
  testutil::Thread outer(
      [&, c = ctx] { IgnoreError(source_.c->SendEvent(c, {"execute", "", "source", "Cancel", "", {}})); },
      [&] { cancel(); });
  {
    std::unique_lock l(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(l, kEventTimeout, [&] { return rec.result.has_value(); }));
    EXPECT_TRUE(*rec.result) << rec.result->error().Text();
  }
  cancel();  // the outer domain may have been parked by the pool switch
  outer.join();
  EXPECT_EQ(source_.e->PoolName(), "sourceCancel");
  EXPECT_EQ(*env::Load<std::string>(source_.e->Env(), "cancelled"), "yes");
}

TEST_F(TwoEngines, ResetEnginePreservesOrArchives) {
  ASSERT_TRUE(source_.Send({"connect", "", "source", "PHASE:Initialize", "", {}}));
  std::int64_t events = source_.e->State().Pools->at("source")->EventID;
  ASSERT_TRUE(source_.c->ResetEngine(Context(), "u-1"));
  EXPECT_FALSE(source_.e->Resume(Context(), "", nullptr)) << "still running: not even suspended";
  EXPECT_EQ(source_.e->State().Pools->at("source")->EventID, events);
  // An execution id becomes a directory name when its state is archived, as u-1 does below. One
  // with a path in it must be refused and must leave the current execution in place.
  Status bad = source_.c->ResetEngine(Context(), "../u-2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(source_.e->State().ExecutionID, "u-1");
  ASSERT_TRUE(source_.c->ResetEngine(Context(), "u-2"));
  EXPECT_TRUE(fs::exists(Real("/db/source/u-1/workflow_state.json")));
  state::Process s = source_.e->State();
  EXPECT_EQ(s.ExecutionID, "u-2");
  EXPECT_EQ(s.PoolName, "");
}

// A checkpoint that fails stops the execution: the event that waits for
// the run ends with that failure instead of waiting for good.
TEST(ControllerCheckpoint, AFailedCheckpointEndsTheWaitingEvent) {
  Adapter a;
  auto c = std::make_shared<Controller>();
  a.EventSender = c.get();
  auto pool = process::CreatePool("p", {a.Entry("Go"), Store("step", {{"k", "v"}}), process::End()});
  ASSERT_TRUE(pool) << pool.error().Text();
  process::Process def{"proc", {*pool}};
  auto store = std::make_shared<engine::testing::MemStore>();
  auto e = engine::CreateEngine(def, store, state::db::Fresh("u-1"));
  c->Process = def;
  c->Engine = e;
  Controller* ctl = c.get();
  e->Listeners().Add(".processEvent", [ctl](const Context& ctx) { ctl->ProcessEventComplete(ctx); });
  e->SetCheckpointFailureHandler([ctl](const Context&, const Error& err) { ctl->CheckpointFailed(err); });
  const std::string step = ID(def, "p", "step");
  // Fails from the first checkpoint that holds an event of step, so the run gets past its label
  // before the failure comes.
  store->FailWhen([step](const state::Process& st) {
    auto p = st.Pools->find("p");
    return p != st.Pools->end() && p->second->Events->count(step) != 0;
  });
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  // The deadline only keeps a wait for good from hanging the test.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(60));
  auto r = c->ProcessEvent(ctx, {"execute", "", "", "Go", "", {}});
  cancel();
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Err->Is(ErrDeadlineExceeded)) << r.Err->Text();
  EXPECT_EQ(r.Err->Text(), "workflow checkpoint failed: disk full");
  // Later events are refused with the same reason until a new run.
  auto again = c->ProcessEvent(Context(), {"execute", "", "", "Go", "", {}});
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Err->Text(), "workflow checkpoint failed: disk full");
  e->Listeners().Remove(".processEvent");
  engine::testing::Stop(e);
}

TEST(Adapter, StepNamesAndProbes) {
  Adapter a;
  // Step names list the arguments as given: an empty pool is left out, while an empty peer still
  // keeps its comma, which tells the two cases apart.
  EXPECT_EQ(a.Connect("target", "target", "PHASE:Stage(ConnectTarget)")->Name,
            "workflow.Connect(target,target,PHASE:Stage(ConnectTarget))");
  EXPECT_EQ(a.Execute("target", "", "PreStart")->Name, "workflow.Execute(target,PreStart)");
  EXPECT_EQ(a.Execute("", "sourceCancel", "PHASE:Cancel(FromTarget)")->Name,
            "workflow.Execute(,sourceCancel,PHASE:Cancel(FromTarget))");
  EXPECT_EQ(a.Sync("target")->StringProperty(kPropSendEventActivity), "yes");
  EXPECT_EQ(a.CheckFor("source", "TargetConfigured", 0)->Name, "workflow.CheckFor(source,TargetConfigured,any)");
  EXPECT_EQ(a.WaitFor("source", "service.DisableAll", COMPLETE | process::ERROR)->Name,
            "workflow.WaitFor(source,service.DisableAll,COMPLETE,ERROR)");
  EXPECT_FALSE(a.Entry("x")->Property(kPropProcessEventEnv).has_value());

  // WaitFor: "done" for a state reached before, "done(wait)" for one
  // reached later; CheckFor answers from the history.
  Gate gate;
  // Ids count from 1 along the list: L1 is 1, first is 2, the five probes are 3 to 7, End is 8, L2
  // is 9 and the split is 10. The expectations below use these numbers, so a step added here
  // shifts them.
  auto def = process::CreatePool(
      "p", {process::Label("L1"), process::Activity([](const Context&) { return ExecResult{}; }, "first")->With(process::Tag("w1")),
            a.WaitFor("p", "w1", COMPLETE), a.CheckFor("p", "w1", 0), a.CheckFor("p", "w1", RUN),
            a.CheckFor("p", "nope", 0), a.WaitFor("p", "nope", COMPLETE), process::End(),
            process::Label("L2"),
            process::Split("par", {a.WaitFor("p", "w2", COMPLETE | process::ERROR),
                                   Gated("second", &gate)->With(process::Tag("w2"))})});
  ASSERT_TRUE(def) << def.error().Text();
  auto e = engine::CreateEngine(process::Process{"p", {*def}}, nullptr, state::db::Fresh("x"));
  Recorder rec(*e);
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  ASSERT_TRUE(e->Execute("L1"));
  ASSERT_TRUE(rec.WaitFor("8", STOP));
  // One entry for each RUN event of the object: the outcome stored under that event's id, or an
  // empty string when none was stored. A step that ran twice would give two entries.
  auto outcomes = [&](const std::string& id) {
    std::vector<std::string> out;
    state::Process s = e->State();
    const auto& p = *s.Pools->at("p");
    for (const auto& ev : p.Events->at(id)) {
      if (ev.State.Code == RUN && p.Outcomes->count(ev.ID)) out.push_back(p.Outcomes->at(ev.ID));
      if (ev.State.Code == RUN && !p.Outcomes->count(ev.ID)) out.push_back("");
    }
    return out;
  };
  // Probe 3 finds w1 complete already. Probe 5 asks for RUN and still says yes, because first
  // passed through that state earlier. With an unknown tag CheckFor gives an empty outcome, and
  // WaitFor gives a question mark instead of waiting.
  EXPECT_EQ(outcomes("3"), std::vector<std::string>{"done"});
  EXPECT_EQ(outcomes("4"), std::vector<std::string>{"yes"});
  EXPECT_EQ(outcomes("5"), std::vector<std::string>{"yes"});
  EXPECT_EQ(outcomes("6"), std::vector<std::string>{""});
  EXPECT_EQ(outcomes("7"), std::vector<std::string>{"?"});
  size_t before = e->Listeners().list().size();
  ASSERT_TRUE(e->Execute("L2"));
  ASSERT_TRUE(gate.WaitEntered());
  // The WaitFor step registers its listener before it looks at the history.
  for (auto until = std::chrono::steady_clock::now() + kEventTimeout;
       e->Listeners().list().size() == before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  // Opened after the listener is in place: were second to finish earlier, the probe could find it
  // in the history and answer done instead of done(wait).
  gate.Open();
  // Branches count from 1 too, so 10[1].1 is the first step of the first branch, the WaitFor.
  ASSERT_TRUE(rec.WaitFor("10[1].1", COMPLETE));
  EXPECT_EQ(outcomes("10[1].1"), std::vector<std::string>{"done(wait)"});
  EXPECT_EQ(e->Listeners().list().size(), before);
  engine::testing::Stop(e);
}

// ---- The same scenario across two processes ----

constexpr const char* kTargetEnv = "ZELC_WF_TARGET_CHILD";

// Reads a byte at a time, so nothing after the newline is taken from the descriptor. At the limit,
// at end of file or on an error it returns what came so far.
std::string ReadLine(int fd, size_t limit) {
  std::string out;
  char c;
  while (out.size() < limit && ::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    out += c;
  }
  return out;
}

// The target appliance: serves its transport's Receive on a unix socket,
// one request line per connection, until it is killed.
[[noreturn]] void RunTarget(const std::string& dir) {
  util::file::SetRoot(dir);
  static Gate gate;
  // Nobody in this process could open the gate later, so the gated steps pass straight through.
  gate.Open();
  static Side target;
  process::Process def = TargetDef(target.adapter, &gate, &gate);
  target.Start(def, "/db/target");
  target.c->SetActiveBreakpoints({"bp1"});
  Transport in{target.c.get(), nullptr, nullptr};
  std::string path = dir + "/target.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // A child that cannot serve leaves at once, without running destructors or tests; the parent
  // then reads end of file instead of the ready line.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0) std::_Exit(3);
  // Written after listen has succeeded, so the parent can connect as soon as it reads the line.
  if (::write(1, "ready\n", 6) != 6) std::_Exit(4);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string payload = ReadLine(fd, kMaxPayloadTextBytes);
    std::string answer = in.Receive(Context(), payload) + "\n";
    size_t off = 0;
    while (off < answer.size()) {
      ssize_t n = ::write(fd, answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

// The initializer runs before main, so a child started with the variable set becomes the target
// and does not get to the tests: RunTarget does not return.
const bool kTargetHook = [] {
  if (const char* dir = std::getenv(kTargetEnv)) RunTarget(dir);
  return true;
}();

class SocketCarrier : public TransportHandler {
 public:
  std::string path;
  // Opens a connection per request, sends one line and reads until the target closes its end. The
  // closing newline stays in the result, where Unbase64 skips it.
  Result<std::string> SendRequest(const Context&, const std::string&, const std::string& payload) override {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Fail(Error::FromErrno("dial", path, errno));
    }
    std::string req = payload + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test. A partial send counts as a failure.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      return Fail("short write");
    }
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < kMaxPayloadTextBytes) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (out.empty()) return Fail("no answer");
    return out;
  }
};

TEST(TwoProcesses, ConnectBreakpointAndSyncThroughASocket) {
  testutil::TempDir dir;
  std::string root = dir.path().string();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::string log = root + "/target.log";
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.push_back(std::string(kTargetEnv) + "=" + root);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The child is this same test binary; the variable added above makes kTargetHook turn it into
  // the target.
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  // The parent has closed its own write end, so a child that dies early ends this read with an
  // empty line instead of blocking it.
  ASSERT_EQ(ReadLine(p[0], 16), "ready") << testutil::ReadFile(log);
  ::close(p[0]);

  testutil::TempDir srcRoot;
  // The root applies to the whole process, so the source gets a directory of its own, and the test
  // clears the root at the end.
  util::file::SetRoot(srcRoot.path().string());
  Side source;
  source.Start(SourceDef(source.adapter), "/db/source");
  auto carrier = std::make_shared<SocketCarrier>();
  carrier->path = root + "/target.sock";
  source.c->ConnectTransport = source.c->ExecuteTransport =
      std::make_shared<Transport>(Transport{source.c.get(), carrier, nullptr});
  ASSERT_TRUE(source.c->ResetEngine(Context(), "u-1"));
  // Builds the target's definition once more, just to look up ids. Its steps are not run in this
  // process, so null gates will do.
  Adapter defs;
  Scenario(source, TargetDef(defs, nullptr, nullptr), nullptr);
  source.Stop();
  util::file::SetRoot("");
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(fs::exists(root + "/db/target/current/workflow_state.json"));
}

}  // namespace
}  // namespace zelc::workflow::controller

#include "server/workflow/engine/engine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/util/file/file.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/workflow/state/codec.h"
#include "tests/testutil/testutil.h"

namespace zelc::workflow::engine {
namespace {

using namespace std::chrono_literals;
using process::ActivitySpec;
using process::COMPLETE;
using process::ERROR;
using process::ExecResult;
using process::ObjectPtr;
using process::READY;
using process::RUN;
using process::STOP;
using testing::Recorder;
namespace file = util::file;
namespace db = state::db;

ObjectPtr Noop(const std::string& name) {
  return process::Activity([](const Context&) { return ExecResult{}; }, name);
}

ObjectPtr Join(const std::string& name) {
  auto o = std::make_shared<process::Object>();
  o->Name = name;
  o->Spec = std::make_shared<process::SyncSpec>();
  return o;
}

process::Process Def(std::vector<std::pair<std::string, std::vector<ObjectPtr>>> pools) {
  process::Process p{"proc", {}};
  for (auto& [name, objs] : pools) {
    auto pool = process::CreatePool(name, std::move(objs));
    if (!pool) ADD_FAILURE() << pool.error().Text();
    p.Pools.push_back(*pool);
  }
  return p;
}

std::string Codes(const std::vector<state::Event>& evs) {
  std::string out;
  for (const auto& e : evs) out += (out.empty() ? "" : " ") + e.State.String();
  return out;
}

const std::vector<state::Event>& EventsOf(const state::Process& st, const std::string& pool,
                                          const std::string& id) {
  static const std::vector<state::Event> none;
  auto p = st.Pools->find(pool);
  if (p == st.Pools->end()) return none;
  auto e = p->second->Events->find(id);
  return e == p->second->Events->end() ? none : e->second;
}

// ---- Environment access ----

TEST(EnvAccess, WithoutExecutionContextFails) {
  Context ctx;
  auto v = LoadEnv<std::string>(ctx, "a");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "wfenv: env not found in the context");
  ASSERT_NE(v.error().Payload<env::Error>(), nullptr);
  EXPECT_EQ(v.error().Payload<env::Error>()->Op, "env");
  auto s = StoreEnv(ctx, "a", std::string("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "wfenv: env not found in the context");
  EXPECT_EQ(TestSpec(ctx), "");
}

TEST(EnvAccess, BoundContextReachesTheEnginesCurrentEnvironment) {
  auto e = CreateEngine(Def({{"p", {process::Label("L")}}}), nullptr, db::Fresh("x"));
  Context ctx = WithExecCtx(Context(), ExecuteContext{.Engine = e});
  EXPECT_EQ(*LoadEnv<std::int64_t>(ctx, "never.stored"), 0);
  ASSERT_TRUE(StoreEnv(ctx, "n", std::int64_t{7}));
  EXPECT_EQ(*env::Load<std::int64_t>(e->Env(), "n"), 7);
  // A reset swaps the environment; the bound context follows the engine.
  state::Process other = db::Fresh("y");
  ASSERT_TRUE(env::Store(other.Env, "n", std::int64_t{9}));
  ASSERT_TRUE(e->ResetState(Context(), other));
  EXPECT_EQ(*LoadEnv<std::int64_t>(ctx, "n"), 9);
  EXPECT_EQ(TestSpec(ctx), "");
  auto bad = LoadEnv<bool>(ctx, "n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Payload<env::Error>()->Op, "load");
  testing::Stop(e);
}

// ---- The event loop with the file store ----

class EngineFileTest : public testutil::RootedTest {
 protected:
  std::shared_ptr<db::Store> store_ = db::NewFileStore({"/db", 3, true});
  std::string StateFile() const { return Real("/db/current/workflow_state.json"); }
};

// Label, an activity retried twice, a split into two branches joined again,
// and the end: every event a listener sees is already in the state file.
TEST_F(EngineFileTest, RunsAPoolAndCheckpointsEveryBatchBeforePosting) {
  std::atomic<int> flakyRuns{0};
  auto flaky = process::Activity(
                   [&](const Context& ctx) -> ExecResult {
                     if (++flakyRuns < 3) return {"", Error("not yet")};
                     if (auto s = StoreEnv(ctx, "flaky.text", std::string("<ok&>")); !s) return {"", s.error()};
                     return {};
                   },
                   "flaky")
                   ->With(process::OnErrorRetry(2));
  std::string seen;
  auto after = process::Activity(
      [&](const Context& ctx) -> ExecResult {
        auto v = LoadEnv<std::string>(ctx, "flaky.text");
        if (!v) return {"", v.error()};
        seen = *v;
        return {"", std::nullopt};
      },
      "after");
  auto def = Def({{"main", {process::Label("start"), flaky,
                            process::Split("par", {Noop("left"), Noop("right")}), Join("join"), after}}});
  db::OpenResult o = store_->Open(Context(), "exec-1");
  ASSERT_FALSE(o.Err);
  auto e = CreateEngine(def, store_, o.State);
  Recorder rec(*e);
  std::mutex mu;
  std::vector<std::string> missing;
  std::string fileName = StateFile();
  e->Listeners().Add("file", [&](const Context& ctx) {
    ExecuteContext ec = ExecCtx(ctx);
    // What a restart would resume: the state file and its journal.
    auto onDisk = db::Load(std::filesystem::path(fileName).parent_path());
    if (!onDisk) {
      std::lock_guard l(mu);
      missing.push_back("unreadable");
      return;
    }
    for (const auto& ev : EventsOf(*onDisk, "main", ec.Event.Object->ID)) {
      if (ev.ID == ec.Event.ID) return;
    }
    std::lock_guard l(mu);
    missing.push_back(ec.Event.Object->ID + "/" + std::to_string(ec.Event.ID));
  });
  ASSERT_TRUE(e->Resume(Context(), "main", nullptr));
  ASSERT_TRUE(e->Execute("start"));
  ASSERT_TRUE(rec.WaitFor("6", STOP));  // "#end"
  EXPECT_EQ(flakyRuns, 3);
  EXPECT_EQ(seen, "<ok&>");
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(missing.empty()) << missing.front();
  }
  struct stat st {};
  ASSERT_EQ(::stat(fileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  state::Process s = e->State();
  const auto& pool = *s.Pools->at("main");
  EXPECT_TRUE(pool.Active->empty());
  EXPECT_TRUE(pool.Retries->empty());
  EXPECT_EQ(Codes(EventsOf(s, "main", "2")),
            "READY RUN ERROR READY RUN ERROR READY RUN COMPLETE");
  // The join: two arrivals recorded and ignored, the last one proceeds.
  EXPECT_EQ(Codes(EventsOf(s, "main", "4")), "READY.Ignore READY.Ignore READY COMPLETE");
  EXPECT_EQ(Codes(EventsOf(s, "main", "6")), "STOP STOP.Ignore");
  EXPECT_EQ(pool.Outcomes->size(), 2u);  // the two failures
  auto onDisk = db::Load(std::filesystem::path(fileName).parent_path());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(state::JSON(*onDisk), state::JSON(e->State()));
  testing::Stop(e);
}

// The file store beneath, counting what is written and what is durable.
class SyncCountingStore : public db::Store {
 public:
  explicit SyncCountingStore(std::shared_ptr<db::Store> inner) : inner_(std::move(inner)) {}
  Status Close(const Context& c, const state::Process& s) override { return inner_->Close(c, s); }
  db::OpenResult Open(const Context& c, const std::string& id) override { return inner_->Open(c, id); }
  Status Write(const Context& c, const state::Process& s) override {
    std::lock_guard l(mu);
    ++writes;
    ++durablePoints;
    pending = 0;
    return inner_->Write(c, s);
  }
  Status Stage(const Context& c, const state::Process& s) override {
    std::lock_guard l(mu);
    ++writes;
    ++pending;
    return inner_->Stage(c, s);
  }
  Status Sync(const Context& c) override {
    std::lock_guard l(mu);
    if (pending > 0) ++durablePoints;
    pending = 0;
    return inner_->Sync(c);
  }
  std::mutex mu;
  int writes = 0, pending = 0, durablePoints = 0;

 private:
  std::shared_ptr<db::Store> inner_;
};

// The batches of bookkeeping between two activity bodies become durable
// together: no body starts before every write so far is on disk, one
// durable point per body, and the end is durable once the loop runs dry.
TEST_F(EngineFileTest, BatchesAreDurableTogetherBeforeEachActivityBody) {
  constexpr int kSteps = 5;
  auto store = std::make_shared<SyncCountingStore>(store_);
  std::vector<int> pendingAtStart;
  std::vector<ObjectPtr> objs{process::Label("start")};
  for (int i = 0; i < kSteps; ++i) {
    objs.push_back(process::Activity(
        [&](const Context&) {
          std::lock_guard l(store->mu);
          pendingAtStart.push_back(store->pending);
          return ExecResult{};
        },
        "step"));
  }
  db::OpenResult o = store->Open(Context(), "exec-1");
  ASSERT_FALSE(o.Err);
  auto e = CreateEngine(Def({{"main", objs}}), store, o.State);
  Recorder rec(*e);
  ASSERT_TRUE(e->Resume(Context(), "main", nullptr));
  ASSERT_TRUE(e->Execute("start"));
  const std::string endID = std::to_string(kSteps + 2);
  ASSERT_TRUE(rec.WaitFor(endID, STOP));
  // The loop syncs when it runs dry; State is answered by the loop after that.
  state::Process st = e->State();
  {
    std::lock_guard l(store->mu);
    EXPECT_EQ(pendingAtStart, std::vector<int>(kSteps, 0));
    EXPECT_GE(store->writes, 3 * kSteps);
    // Besides one per body: the start's, the caller's release, the end.
    EXPECT_LE(store->durablePoints, kSteps + 3) << store->writes << " writes";
    EXPECT_EQ(store->pending, 0);
  }
  auto onDisk = db::Load(std::filesystem::path(StateFile()).parent_path());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(state::JSON(*onDisk), state::JSON(st));
  testing::Stop(e);
}

// An activity that keeps failing holds at READY with Wait after its retries;
// a notification runs it again with a fresh retry budget.
TEST(Engine, FailingActivityHoldsAfterItsRetriesUntilNotified) {
  std::atomic<int> runs{0};
  auto bad = process::Activity([&](const Context&) { ++runs; return ExecResult{"", Error("boom")}; }, "bad")
                 ->With(process::OnErrorRetry(1));
  auto e = CreateEngine(Def({{"p", {process::Label("L"), bad}}}), nullptr, db::Fresh("x"));
  Recorder rec(*e);
  testing::StopOnExit stop{e};
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(rec.WaitFor("2", READY, process::Wait));
  EXPECT_EQ(runs, 2);
  state::Process s = e->State();
  EXPECT_EQ(s.Pools->at("p")->ExecCode(), state::ExecCode::WAIT);
  EXPECT_EQ(s.Pools->at("p")->Outcomes->begin()->second, "boom");
  ASSERT_TRUE(e->Notify(""));
  ASSERT_TRUE(rec.WaitFor("2", READY, process::Wait, 2));
  EXPECT_EQ(runs, 4);
  EXPECT_FALSE(e->Notify("1")) << "the label does not wait";
  // Suspended, the engine releases nothing: the object still waits once
  // the engine runs again, and a notification then releases it.
  e->Suspend();
  EXPECT_FALSE(e->Notify(""));
  EXPECT_FALSE(e->Notify("2"));
  EXPECT_EQ(e->State().Pools->at("p")->Active->at("2"), (process::State{READY, process::Wait}));
  ASSERT_TRUE(e->Resume(Context(), "", nullptr));
  ASSERT_TRUE(e->Notify("2"));
  ASSERT_TRUE(rec.WaitFor("2", READY, process::Wait, 3));
  EXPECT_EQ(runs, 6);
}

// Notify releases only what waits: beside an activity held at its wait
// point after its retries, another still running is left to its one run.
TEST(Engine, NotifyReleasesOnlyTheWaitingObjects) {
  testing::Gate gate;
  std::atomic<int> badRuns{0}, slowRuns{0};
  auto bad = process::Activity([&](const Context&) { ++badRuns; return ExecResult{"", Error("boom")}; }, "bad")
                 ->With(process::OnErrorRetry(1));
  auto slow = process::Activity(
      [&](const Context& ctx) -> ExecResult {
        if (++slowRuns == 1) gate.Block(ctx);
        return {};
      },
      "slow");
  auto e = CreateEngine(Def({{"p", {process::Label("L"), process::Split("par", {bad, slow}), Join("join")}}}), nullptr,
                        db::Fresh("x"));
  Recorder rec(*e);
  // On every way out the held run ends and the engine stops.
  struct Release {
    testing::Gate& gate;
    std::shared_ptr<Engine> e;
    ~Release() {
      gate.Open();
      testing::Stop(e);
    }
  } release{gate, e};
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  std::string badID, slowID;
  for (const auto& [id, o] : e->Pool().Index) {
    if (o && o->Name == "bad") badID = id;
    if (o && o->Name == "slow") slowID = id;
  }
  ASSERT_FALSE(badID.empty());
  ASSERT_FALSE(slowID.empty());
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(gate.WaitEntered());
  ASSERT_TRUE(rec.WaitFor(badID, READY, process::Wait));
  // Named, a running object that does not wait is refused as well: a
  // release would start its body a second time beside the first.
  EXPECT_FALSE(e->Notify(slowID)) << "running, not waiting";
  ASSERT_TRUE(e->Notify(""));
  ASSERT_TRUE(rec.WaitFor(badID, READY, process::Wait, 2));
  EXPECT_EQ(badRuns, 4);
  ASSERT_TRUE(e->Notify(badID)) << "named and waiting";
  ASSERT_TRUE(rec.WaitFor(badID, READY, process::Wait, 3));
  EXPECT_EQ(badRuns, 6);
  gate.Open();
  ASSERT_TRUE(rec.WaitFor(slowID, COMPLETE));
  EXPECT_EQ(Codes(EventsOf(e->State(), "p", slowID)), "READY RUN COMPLETE");
  EXPECT_EQ(slowRuns, 1);
}

// A run interrupted by the end of the service runs again when a new engine
// resumes the stored state; with stop-on-error it is recorded as stopped.
TEST_F(EngineFileTest, RestartRerunsAnInterruptedActivityOrStopsIt) {
  for (bool stopOnError : {false, true}) {
    SCOPED_TRACE(stopOnError);
    testing::Gate gate;
    std::atomic<int> runs{0};
    auto slow = process::Activity(
        [&](const Context& ctx) -> ExecResult {
          if (++runs == 1) gate.Block(ctx);
          return {};
        },
        "slow");
    auto def = Def({{"main", {process::Label("start"), slow}}});
    std::filesystem::remove_all(Real("/db1"));
    auto store1 = db::NewFileStore({"/db1", 3, true});
    db::OpenResult o1 = store1->Open(Context(), "run-1");
    ASSERT_FALSE(o1.Err);
    auto first = CreateEngine(def, store1, o1.State);
    ASSERT_TRUE(first->Resume(Context(), "main", nullptr));
    ASSERT_TRUE(first->Execute("start"));
    gate.WaitEntered();
    // The service dies here: what it left is the state file of this moment.
    std::filesystem::remove_all(Real("/db2"));
    std::filesystem::create_directories(Real("/db2"));
    std::filesystem::copy(Real("/db1/current"), Real("/db2/current"));
    gate.Open();
    testing::Stop(first);

    auto store2 = db::NewFileStore({"/db2", 3, true});
    db::OpenResult o2 = store2->Open(Context(), "");
    ASSERT_FALSE(o2.Err);
    EXPECT_EQ(o2.State.ExecutionID, "run-1");
    EXPECT_EQ(o2.State.Pools->at("main")->Active->at("2"), (process::State{RUN, 0}));
    auto second = CreateEngine(def, store2, o2.State);
    // Nothing runs the step before a resume, and the state says so: a peer
    // reading it must not wait for it.
    state::Process loaded = second->State();
    EXPECT_EQ(Codes(EventsOf(loaded, "main", "2")), "READY RUN RUN.Suspend");
    EXPECT_EQ(loaded.Pools->at("main")->ExecCode(), state::ExecCode::SUSPEND);
    Recorder rec(*second);
    second->SetOptions(stopOnError, nullptr);
    ASSERT_TRUE(second->Resume(Context(), "", nullptr));
    if (!stopOnError) {
      ASSERT_TRUE(rec.WaitFor("3", STOP));
      EXPECT_EQ(runs, 2);
    }
    state::Process s = second->State();
    if (stopOnError) {
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(Codes(EventsOf(s, "main", "2")), "READY RUN RUN.Suspend STOP.Ignore");
    } else {
      EXPECT_EQ(Codes(EventsOf(s, "main", "2")), "READY RUN RUN.Suspend RUN COMPLETE");
    }
    EXPECT_TRUE(s.Pools->at("main")->Active->empty());
    testing::Stop(second);
  }
}

// Suspend cancels the running body and returns only after it came back; the
// run is parked, not failed, and runs again on Resume.
TEST(Engine, SuspendWaitsForTheCancelledBody) {
  testing::Gate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> suspended{false};
  std::atomic<bool> returnedBeforeSuspend{true};
  auto body = process::Activity(
      [&](const Context& ctx) -> ExecResult {
        if (++runs > 1) return {};
        gate.Block(ctx);  // returns when cancelled and opened
        returnedBeforeSuspend = !suspended;
        return {"", *ctx.Err()};
      },
      "body");
  auto e = CreateEngine(Def({{"p", {process::Label("L"), body}}}), nullptr, db::Fresh("x"));
  Recorder rec(*e);
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  ASSERT_TRUE(e->Execute("L"));
  gate.WaitEntered();
  std::thread t([&] {
    e->Suspend();
    suspended = true;
  });
  gate.WaitCancelled();
  EXPECT_FALSE(suspended);
  gate.Open();
  t.join();
  EXPECT_TRUE(returnedBeforeSuspend);
  state::Process s = e->State();
  EXPECT_EQ(s.Pools->at("p")->Active->at("2"), (process::State{RUN, process::Suspend}));
  EXPECT_EQ(s.Pools->at("p")->ExecCode(), state::ExecCode::SUSPEND);
  EXPECT_FALSE(e->Execute("L"));
  EXPECT_FALSE(e->Notify(""));
  ASSERT_TRUE(e->Resume(Context(), "", nullptr));
  ASSERT_TRUE(rec.WaitFor("3", STOP));
  EXPECT_EQ(runs, 2);
  testing::Stop(e);
}

// ---- Control operations ----

TEST(Engine, ControlOperationRefusals) {
  auto counting = std::make_shared<testing::MemStore>();
  auto e = CreateEngine(Def({{"p", {process::Label("L"), Noop("a")}}, {"q", {process::Label("M")}}}),
                        counting, db::Fresh("x"));
  EXPECT_FALSE(e->Execute("L")) << "a new engine is suspended";
  EXPECT_EQ(counting->Writes(), 0);
  EXPECT_FALSE(e->Resume(Context(), "", nullptr)) << "no current pool yet";
  EXPECT_FALSE(e->Resume(Context(), "nope", nullptr));
  EXPECT_EQ(e->PoolName(), "");
  EXPECT_FALSE(e->Execute("L"));
  // An activity cannot wait at RUN; a label can.
  e->Wait("p", "2", RUN, true);
  e->Wait("p", "1", RUN, true);
  e->Wait("p", "9", READY, true);
  e->Wait("zz", "1", RUN, true);
  state::Process s = e->State();
  EXPECT_EQ(s.Pools->at("p")->Wait->size(), 1u);
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  EXPECT_FALSE(e->Resume(Context(), "p", nullptr)) << "already running";
  EXPECT_FALSE(e->Shutdown()) << "running";
  EXPECT_FALSE(e->ResetState(Context(), db::Fresh("y"))) << "running";
  EXPECT_FALSE(e->Execute("M")) << "label of another pool";
  EXPECT_FALSE(e->Notify("")) << "nothing waits";
  Recorder rec(*e);
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(rec.WaitFor("1", RUN, process::Wait));
  EXPECT_FALSE(e->Notify("2"));
  // Execute of a label held at its wait point releases it.
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(rec.WaitFor("3", STOP));
  EXPECT_EQ(Codes(EventsOf(e->State(), "p", "1")), "RUN.Wait RUN.Notify");
  // Removing the last code of an entry deletes it.
  e->Wait("p", "1", RUN, false);
  EXPECT_TRUE(e->State().Pools->at("p")->Wait->empty());
  EXPECT_GT(counting->Writes(), 0);
  testing::Stop(e);
}

// Removing wait points takes away only those codes: an entry read back
// with flags keeps them, with no code left.
TEST(Engine, WaitPointsAddedAndRemoved) {
  using process::State;
  struct Case {
    const char* name;
    std::optional<State> before;  // the activity's entry in the stored state
    process::StateCode code;
    bool add;
    std::optional<State> after;  // none: no entry
  };
  const std::vector<Case> cases = {
      {"added to no entry", std::nullopt, COMPLETE, true, State{COMPLETE, 0}},
      {"added beside a code and flags", State{READY, process::Ignore}, COMPLETE, true,
       State{READY | COMPLETE, process::Ignore}},
      {"the last code removed", State{COMPLETE, 0}, COMPLETE, false, std::nullopt},
      {"one code of two removed", State{READY | COMPLETE, 0}, COMPLETE, false, State{READY, 0}},
      {"the last code removed, flags kept", State{COMPLETE, process::Ignore}, COMPLETE, false,
       State{0, process::Ignore}},
      {"a code it does not hold removed", State{READY, 0}, COMPLETE, false, State{READY, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::Process st = db::Fresh("x");
    auto pool = state::Pool::New();
    if (c.before) (*pool->Wait)["2"] = *c.before;
    (*st.Pools)["p"] = pool;
    auto e = CreateEngine(Def({{"p", {process::Label("L"), Noop("a")}}}), nullptr, st);
    e->Wait("p", "2", c.code, c.add);
    state::Process s = e->State();
    const state::StateMap& waits = *s.Pools->at("p")->Wait;
    auto it = waits.find("2");
    EXPECT_EQ(it == waits.end() ? std::optional<State>() : it->second, c.after);
    EXPECT_TRUE(testing::Stop(e));
  }
}

// A store whose staging of the first state holding the label's entry active
// without Wait is held until the test opens it: the loop then stands inside
// the message that started the label, before the label's event is queued.
class HeldStagingStore : public testing::MemStore {
 public:
  HeldStagingStore(std::string pool, std::string id) : pool_(std::move(pool)), id_(std::move(id)) {}
  Status Stage(const Context& ctx, const state::Process& st) override {
    std::unique_lock l(mu_);
    if (armed_ && !held_ && ActiveWithoutWait(st)) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    }
    l.unlock();
    return MemStore::Stage(ctx, st);
  }
  void Arm() {
    std::lock_guard l(mu_);
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testing::kEventTimeout, [&] { return held_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  bool ActiveWithoutWait(const state::Process& st) const {
    auto p = st.Pools->find(pool_);
    if (p == st.Pools->end()) return false;
    auto a = p->second->Active->find(id_);
    return a != p->second->Active->end() && a->second.Code != 0 && !a->second.Wait();
  }
  std::string pool_, id_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, open_ = false;
};

// Whether the thread `tid` of this process sleeps (its state in /proc). Read
// without allocating: no lock of the allocator can put it to sleep instead.
bool Sleeps(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* end = std::strrchr(buf, ')');
  return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

// A label whose entry is active without Wait is in flight: from the event
// that starts it until the loop has processed that event. An Execute of it
// then is refused, not a second start of the same label. Two callers asking
// at once meet that state: the first one's message marks the entry active
// and queues the label's event behind the second one's message. The first
// message is held in its staging until the second caller sleeps in its
// wait for the loop (its message queued: nothing else on its way there
// sleeps, with no other thread allocating).
TEST(Engine, ExecuteOfALabelInFlightIsRefused) {
  auto store = std::make_shared<HeldStagingStore>("p", "1");
  auto e = CreateEngine(Def({{"p", {process::Label("L"), Noop("a")}}}), store, db::Fresh("x"));
  Recorder rec(*e);
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  store->Arm();
  std::atomic<int> first{-1}, second{-1};
  std::atomic<pid_t> secondTid{0};
  std::thread t1([&] { first = e->Execute("L") ? 1 : 0; });
  std::thread t2;
  // Every path releases the store and joins the callers.
  struct Guard {
    HeldStagingStore& s;
    std::thread& a;
    std::thread& b;
    ~Guard() {
      s.Release();
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } guard{*store, t1, t2};
  ASSERT_TRUE(store->WaitHeld());
  t2 = std::thread([&] {
    secondTid = static_cast<pid_t>(::gettid());
    second = e->Execute("L") ? 1 : 0;
  });
  bool asleep = false;
  for (auto end = std::chrono::steady_clock::now() + testing::kEventTimeout; !asleep && std::chrono::steady_clock::now() < end;
       std::this_thread::yield()) {
    asleep = secondTid != 0 && second == -1 && Sleeps(secondTid);
  }
  ASSERT_TRUE(asleep);
  store->Release();
  t1.join();
  t2.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "the label in flight was started again";
  ASSERT_TRUE(rec.WaitFor("3", STOP));
  // One run of the label, and once it has ended the label starts again.
  EXPECT_EQ(Codes(EventsOf(e->State(), "p", "1")), "RUN");
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(rec.WaitFor("3", STOP, 0, 2));
  testing::Stop(e);
}

// A pool name that matches no pool leaves the engine suspended and without
// a current pool: a resume of "the current pool" then has none to run, and
// a known name runs again.
TEST(Engine, ResumeOfAnUnknownPoolLeavesNoCurrentPool) {
  auto e = CreateEngine(Def({{"p", {process::Label("L"), Noop("a")}}, {"q", {process::Label("M")}}}), nullptr,
                        db::Fresh("x"));
  Recorder rec(*e);
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(rec.WaitFor("3", STOP));
  e->Suspend();
  EXPECT_FALSE(e->Resume(Context(), "nope", nullptr));
  EXPECT_EQ(e->PoolName(), "");
  EXPECT_EQ(e->State().PoolName, "");
  EXPECT_TRUE(e->Pool().Labels.empty()) << "an empty pool when none matches";
  EXPECT_FALSE(e->Resume(Context(), "", nullptr)) << "no current pool to resume";
  EXPECT_FALSE(e->Execute("L")) << "still suspended";
  ASSERT_TRUE(e->Resume(Context(), "q", nullptr));
  EXPECT_EQ(e->PoolName(), "q");
  ASSERT_TRUE(e->Execute("M"));
  testing::Stop(e);
}

TEST(Engine, ResetStateKeepsOrReplacesTheExecution) {
  auto e = CreateEngine(Def({{"p", {process::Label("L"), Noop("a")}}}), nullptr, db::Fresh("x"));
  Recorder rec(*e);
  e->Wait("p", "2", COMPLETE, true);
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(rec.WaitFor("2", COMPLETE, process::Wait));
  e->Suspend();
  // Same execution: history and waits stay, what was in flight goes.
  ASSERT_TRUE(e->ResetState(Context(), db::Fresh("x")));
  state::Process s = e->State();
  EXPECT_TRUE(s.Pools->at("p")->Active->empty());
  EXPECT_EQ(s.Pools->at("p")->EventID, 4);
  EXPECT_EQ(s.Pools->at("p")->Wait->size(), 1u);
  // Another execution replaces the state and carries the waits over.
  ASSERT_TRUE(e->ResetState(Context(), db::Fresh("y")));
  s = e->State();
  EXPECT_EQ(s.ExecutionID, "y");
  EXPECT_EQ(s.PoolName, "");
  EXPECT_EQ(s.Pools->at("p")->EventID, 0);
  EXPECT_EQ(s.Pools->at("p")->Wait->at("2"), (process::State{COMPLETE, 0}));
  EXPECT_TRUE(e->Shutdown());
}

TEST(Engine, ListenersByName) {
  Listeners ls;
  int a = 0, b = 0;
  ls.Add("x", [&](const Context&) { ++a; });
  ls.Add("x", [&](const Context&) { ++b; });
  ls.Remove("none");
  for (auto& l : ls.list()) l(Context());
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  ls.Remove("x");
  EXPECT_TRUE(ls.list().empty());
}

// A checkpoint that cannot be written stops the execution: the engine
// suspends itself, says why, and runs nothing the file does not know.
TEST(Engine, FailedCheckpointStopsTheExecution) {
  auto store = std::make_shared<testing::MemStore>();
  std::atomic<int> secondRuns{0};
  auto second = process::Activity([&](const Context&) { ++secondRuns; return ExecResult{}; }, "second");
  auto e = CreateEngine(Def({{"p", {process::Label("L"), Noop("first"), second}}}), store,
                        db::Fresh("x"));
  Recorder rec(*e);
  store->FailWhen([](const state::Process& st) {
    auto p = st.Pools->find("p");
    return p != st.Pools->end() && p->second->Events->count("3") != 0;
  });
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(rec.WaitFor("3", READY, process::Suspend));
  ASSERT_TRUE(e->CheckpointError());
  EXPECT_EQ(e->CheckpointError()->Text(), "disk full");
  EXPECT_FALSE(e->Execute("L"));
  EXPECT_TRUE(e->Shutdown()) << "suspended by the failure";
  EXPECT_EQ(secondRuns, 0);
}

// An engine that was shut down refuses every operation at once instead of
// waiting for a loop that has ended, and nothing keeps it alive.
TEST(Engine, OperationsAfterShutdownReturnRefusedAndTheEngineIsFreed) {
  std::vector<ObjectPtr> chain{process::Label("L")};
  for (int i = 0; i < 50; ++i) chain.push_back(Noop("n" + std::to_string(i)));
  auto e = CreateEngine(Def({{"p", std::move(chain)}}), nullptr, db::Fresh("x"));
  std::weak_ptr<Engine> weak = e;
  {
    Recorder rec(*e);
    ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
    ASSERT_TRUE(e->Execute("L"));
    // Stopped while the chain still runs: parked events are left behind.
    ASSERT_TRUE(rec.WaitFor("3", COMPLETE));
    e->Suspend();
    ASSERT_TRUE(e->Shutdown());
  }
  e->Suspend();
  EXPECT_FALSE(e->Shutdown());
  EXPECT_FALSE(e->Execute("L"));
  EXPECT_FALSE(e->Resume(Context(), "p", nullptr));
  EXPECT_FALSE(e->ResetState(Context(), db::Fresh("y")));
  EXPECT_EQ(e->State().ExecutionID, "") << "no state from an ended loop";
  e.reset();
  // The loop thread lets go of its own reference as it ends.
  auto until = std::chrono::steady_clock::now() + testing::kEventTimeout;
  while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(weak.expired());
}

// A suspended engine leaves the state file whole and current on its own,
// not only together with its journal.
TEST_F(EngineFileTest, SuspendLeavesTheWholeStateInTheStateFile) {
  std::vector<ObjectPtr> chain{process::Label("L")};
  for (int i = 0; i < 5; ++i) chain.push_back(Noop("n" + std::to_string(i)));
  chain.push_back(process::Activity(
      [](const Context& ctx) {
        ctx.Sleep(std::chrono::hours(1));  // until the suspension cancels it
        return ExecResult{"", ctx.Err()};
      },
      "hold"));
  db::OpenResult o = store_->Open(Context(), "exec-1");
  ASSERT_FALSE(o.Err);
  auto e = CreateEngine(Def({{"main", std::move(chain)}}), store_, o.State);
  Recorder rec(*e);
  ASSERT_TRUE(e->Resume(Context(), "main", nullptr));
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(rec.WaitFor("7", RUN));
  e->Suspend();
  EXPECT_EQ(testutil::ReadFile(StateFile()), state::FileText(e->State()));
  testing::Stop(e);
}

// The failure of a checkpoint reaches the handler once, as the engine
// stops; the next run starts without it.
TEST(Engine, FailedCheckpointReachesTheHandlerAndResumeClearsIt) {
  auto store = std::make_shared<testing::MemStore>();
  auto e = CreateEngine(Def({{"p", {process::Label("L"), Noop("first"), Noop("second")}}}), store, db::Fresh("x"));
  Recorder rec(*e);
  std::mutex mu;
  std::vector<std::string> told;
  e->SetCheckpointFailureHandler([&](const Context&, const Error& err) {
    std::lock_guard l(mu);
    told.push_back(err.Text());
  });
  store->FailWhen([](const state::Process& st) {
    auto p = st.Pools->find("p");
    return p != st.Pools->end() && p->second->Events->count("3") != 0;
  });
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  ASSERT_TRUE(e->Execute("L"));
  ASSERT_TRUE(rec.WaitFor("3", READY, process::Suspend));
  e->Suspend();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(told, std::vector<std::string>{"disk full"});
  }
  store->FailWhen(nullptr);
  ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
  EXPECT_FALSE(e->CheckpointError());
  ASSERT_TRUE(rec.WaitFor("4", STOP));
  EXPECT_FALSE(e->CheckpointError());
  testing::Stop(e);
}

// A fault of any type that leaves an activity fails it with a general
// error (after the log line) as any failing one does: it holds after its
// retries, and the engine goes on.
TEST(Engine, AnyFaultLeavingAnActivityFailsItAndTheEngineGoesOn) {
  struct Case {
    std::string name;
    std::function<ExecResult()> body;
    std::string outcome;
  } cases[] = {
      {"standard", [] () -> ExecResult { throw std::runtime_error("odd record"); },
       "the activity failed unexpectedly: odd record"},
      {"other", [] () -> ExecResult { throw 42; },
       "the activity failed unexpectedly: exception of a type other than std::exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    auto odd = process::Activity([&](const Context&) -> ExecResult { ++runs; return c.body(); }, "odd")
                   ->With(process::OnErrorRetry(1));
    auto e = CreateEngine(Def({{"p", {process::Label("L"), odd}}}), nullptr, db::Fresh("x"));
    Recorder rec(*e);
    ASSERT_TRUE(e->Resume(Context(), "p", nullptr));
    ASSERT_TRUE(e->Execute("L"));
    ASSERT_TRUE(rec.WaitFor("2", READY, process::Wait));
    EXPECT_EQ(runs, 2);
    state::Process s = e->State();
    EXPECT_EQ(s.Pools->at("p")->ExecCode(), state::ExecCode::WAIT);
    EXPECT_EQ(s.Pools->at("p")->Outcomes->begin()->second, c.outcome);
    testing::Stop(e);
  }
}

}  // namespace
}  // namespace zelc::workflow::engine

// One pool of N activities run from its label to its end; the figure is
// events through the loop per second. Every batch of events is one write of
// the store; the batches before an activity's body starts are made durable
// together, with one sync (count them with `strace -f -c -e trace=fdatasync`).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "server/util/file/file.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/process/pool_builder.h"
#include "server/workflow/state/db/db.h"

namespace {

using namespace zelc;
using namespace zelc::workflow;

// Counts the engine's checkpoint traffic and passes each call on to inner_. Without an inner store
// it answers Ok() and a fresh state, so the engine runs with no file while the counts still work.
// Write is one batch and one durable point, Stage a batch only, Sync a durable point only: two
// Stage calls and a Sync give writes 2, syncs 1.
class CountingStore : public state::db::Store {
 public:
  explicit CountingStore(std::shared_ptr<state::db::Store> inner) : inner_(std::move(inner)) {}
  Status Close(const Context& c, const state::Process& s) override { return inner_ ? inner_->Close(c, s) : Ok(); }
  state::db::OpenResult Open(const Context& c, const std::string& id) override {
    return inner_ ? inner_->Open(c, id) : state::db::OpenResult{state::db::Fresh(id), std::nullopt};
  }
  Status Write(const Context& c, const state::Process& s) override {
    ++writes;
    ++syncs;
    return inner_ ? inner_->Write(c, s) : Ok();
  }
  Status Stage(const Context& c, const state::Process& s) override {
    ++writes;
    return inner_ ? inner_->Stage(c, s) : Ok();
  }
  Status Sync(const Context& c) override {
    ++syncs;
    return inner_ ? inner_->Sync(c) : Ok();
  }
  // Atomic, so RunPool can reset and read them whichever thread the engine calls the store from.
  std::atomic<long> writes{0}, syncs{0};

 private:
  std::shared_ptr<state::db::Store> inner_;
};

std::string MakeDir(const std::string& base) {
  std::string t = base + "/zelc-wf-bench-XXXXXX";
  // mkdtemp replaces the X's inside t itself, so t is the folder's real name afterwards. It makes
  // only the last level; base must exist or the benchmark aborts.
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// where: "" no checkpoint file, else the folder the store writes to.
void RunPool(benchmark::State& bs, const std::string& where) {
  const int n = static_cast<int>(bs.range(0));
  std::vector<process::ObjectPtr> objs{process::Label("start")};
  for (int i = 0; i < n; ++i) {
    objs.push_back(process::Activity([](const Context&) { return process::ExecResult{}; }, "a",
                                     {std::to_string(i)}));
  }
  auto pool = process::CreatePool("main", objs);
  if (!pool) std::abort();
  process::Process def{"bench", {*pool}};
  // The list holds the label and n activities, n + 1 objects, and the ID waited for is one past
  // them: n = 100 waits for "102".
  const std::string endID = std::to_string(n + 2);
  std::string dir = where.empty() ? std::string() : MakeDir(where);
  util::file::SetRoot(dir);
  long events = 0, batches = 0, syncs = 0;
  for (auto _ : bs) {
    bs.PauseTiming();
    auto inner = where.empty() ? nullptr : state::db::NewFileStore({"/db", 3, true});
    auto store = std::make_shared<CountingStore>(inner);
    state::db::OpenResult o = store->Open(Context(), "bench");
    if (o.Err) std::abort();
    store->writes = 0;
    store->syncs = 0;
    auto e = engine::CreateEngine(def, store, o.State);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Added before Execute(), so the end cannot be missed. The ID test passes over the ends of
    // other objects. Notifying under the lock keeps the waiter from leaving, and destroying cv,
    // before notify_all() returns.
    e->Listeners().Add("end", [&](const Context& ctx) {
      if (engine::ExecCtx(ctx).Event.Object->ID == endID) {
        std::lock_guard l(mu);
        done = true;
        cv.notify_all();
      }
    });
    bs.ResumeTiming();
    e->Resume(Context(), "main", nullptr);
    e->Execute("start");
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return done; });
    }
    bs.PauseTiming();
    e->Suspend();
    // The pool's EventID serves as its number of events; it is read after Suspend(), outside the
    // timed part.
    events += e->State().Pools->at("main")->EventID;
    batches += store->writes;
    syncs += store->syncs;
    e->Shutdown();
    if (inner) IgnoreError(inner->Close(Context(), state::db::Fresh("")));
    // The loop has to end with the timer running, since its next pass pauses it again.
    bs.ResumeTiming();
  }
  bs.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  bs.counters["writes"] = benchmark::Counter(static_cast<double>(batches), benchmark::Counter::kAvgIterations);
  bs.counters["events/write"] = batches ? static_cast<double>(events) / static_cast<double>(batches) : 0;
  // Durable points: Write, or Sync after staged writes (a Sync with nothing
  // staged costs no disk flush).
  bs.counters["syncs"] = benchmark::Counter(static_cast<double>(syncs), benchmark::Counter::kAvgIterations);
  util::file::SetRoot("");
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

void BM_NoCheckpointFile(benchmark::State& s) { RunPool(s, ""); }
// /dev/shm is held in memory, so beside BM_CheckpointDisk it separates the cost of writing the
// state from that of the disk.
void BM_CheckpointTmpfs(benchmark::State& s) { RunPool(s, "/dev/shm"); }
void BM_CheckpointDisk(benchmark::State& s) {
  const char* d = std::getenv("ZELC_BENCH_DISK_DIR");
  RunPool(s, d ? d : "/var/tmp");
}

// Wall time, because the benchmark's thread may sleep in cv.wait while the pool runs, and its
// processor time would leave that out. Wall time is then also the divisor of events/s.
BENCHMARK(BM_NoCheckpointFile)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckpointTmpfs)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckpointDisk)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// Starts 10,000 tasks that each sleep briefly and report progress, polls
// them all through the task API (local provider, skeleton, manager), and
// prints the resident memory per finished task and the latency of a list
// call at 10,000 tasks.
//
//   zelc_tasks_load [tasks] [workers]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarnlib/pqy/server/tasks_api.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/util/quarn/task.h"

namespace {

using namespace std::chrono;
namespace core = quarn::core;
namespace tq = zelc::util::quarn;

// Finds the line that starts with key and reads the number after it. atol skips the blanks and
// stops at the unit, so "VmRSS:   5120 kB" gives 5120. The key needs its colon, and -1 means that
// no line matched.
long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// Drops the runtime's log lines, so that writing them doesn't count in the measured times.
class Quiet : public quarn::log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
};

// Reports half progress between two sleeps of 1 ms, so a task lasts at least 2 ms and the polling
// loop has a chance to see it running. It holds the manager to update its own record.
class Work : public tq::TaskImplementation {
 public:
  explicit Work(quarn::tasks::ManagerPtr m) : m_(std::move(m)) {}
  tq::TaskOutcome Run(const zelc::Context& ctx) override {
    // Run relies on the context carrying the task's identifier under this key.
    const std::string& id = *ctx.Value(tq::kTaskIDKey);
    std::this_thread::sleep_for(milliseconds(1));
    if (auto info = m_->GetTaskInfo(id)) {
      info->Progress->Completed = 50;
      IgnoreError(m_->SetTaskInfo(id, *info));
    }
    std::this_thread::sleep_for(milliseconds(1));
    return {tq::TaskResult::Of(std::string("ok")), std::nullopt};
  }

 private:
  quarn::tasks::ManagerPtr m_;
};

// Takes a copy because it sorts. With 50 samples, 0.5 picks index 25 and 0.99 picks 49; the min
// keeps p = 1 inside the vector. v must not be empty, as size() - 1 would wrap round.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 64;
  quarn::log::SetLogger(std::make_shared<Quiet>());
  zelc::logger::SetProcessLoggerForTest(zelc::pkg::logger::NewLogger("", "zelc", "ERROR", 10, 10));

  char tmpl[] = "/tmp/zelc-tasks-load-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array.
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path locales(tmpl);
  std::filesystem::create_directories(locales / "en");
  // The temporary stream closes at the end of this statement, so the text is on file before
  // Initialize is given the directory.
  std::ofstream(locales / "en" / "zelc.kelmsg") << "com.tarvik.korvane.zelc.task_starting = The task is starting.\n";
  IgnoreError(zelc::localization::Initialize(zelc::Context::Background(), locales.string()));
  std::filesystem::remove_all(locales);

  // Finished tasks are to be kept for a day, far longer than the run, because both the memory and
  // the list figures are about tasks that have ended.
  auto manager = quarn::tasks::NewInMemoryManager({quarn::tasks::WithTaskPreservationTime(hours(24))});
  auto api = quarn::pqy::server::NewTasksApiInterface(manager);
  auto provider = *quarn::provider::local::NewLocalProvider("", false);
  if (!provider->AddInterface(api)) return 1;
  auto ec = core::NewExecutionContext(nullptr, nullptr);
  auto ctx = core::WithTaskInvocationContext(zelc::Context::Background(),
                                             {"com.example.load", "run", quarn::bindings::NewStringType()});

  // Built once and reused by the list calls, which keeps the building of the input out of their
  // times.
  auto listInput = [] {
    quarn::bindings::StructValueBuilder b(quarn::pqy::server::tasksListInputType(), quarn::bindings::TypeConverter());
    return *b.GetStructValue();
  }();
  auto list = [&] { return provider->Invoke("com.tarvik.pqy.tasks", "list", listInput, ec); };
  auto getOne = [&](const std::string& id) {
    quarn::bindings::StructValueBuilder b(quarn::pqy::server::tasksGetInputType(), quarn::bindings::TypeConverter());
    b.AddStructField("Task", id);
    return provider->Invoke("com.tarvik.pqy.tasks", "get", *b.GetStructValue(), ec);
  };

  // Warm up allocators and binding types before the baseline.
  {
    auto t = tq::NewTaskBuilder(ec, manager).Build(ctx, std::make_shared<Work>(manager));
    t->Run();
    list()->IsSuccess();
  }
  // Hands free heap pages back to the system, so that the baseline shows memory in use rather than
  // what the warm-up left behind. The same is done before the second reading.
  malloc_trim(0);
  const long rss0 = StatusKB("VmRSS:");
  const long hwm0 = StatusKB("VmHWM:");

  std::vector<tq::Task> built;
  built.reserve(n);
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto t = tq::NewTaskBuilder(ec, manager).Build(ctx, std::make_shared<Work>(manager));
    if (!t) return 1;
    built.push_back(std::move(*t));
  }
  // Each increment hands out an index once, so no two workers run the same task; a worker that
  // draws an index past the end stops. built must keep its size and place until the threads are
  // joined.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < built.size();) built[i].Run();
    });
  }
  // Poll every task through the API while they run.
  size_t polls = 0, running = 0;
  std::vector<std::string> ids;
  for (const auto& t : built) ids.push_back(t.ID);
  // Three rounds over 10,000 tasks make 30,000 gets.
  for (int round = 0; round < 3; ++round) {
    for (const auto& id : ids) {
      auto r = getOne(id);
      ++polls;
      if (r->IsSuccess()) {
        const auto& s = static_cast<const quarn::data::StructValue&>(*r->Output());
        // Counts sightings, not tasks: one task seen running in two rounds adds two.
        if (s.StringField("status").value_or("") == "RUNNING") ++running;
      }
    }
  }
  // The workers refer to built and next, so they have to end before built is cleared.
  for (auto& th : pool) th.join();
  // The time runs from before the first build, so it covers building, running and polling
  // together.
  auto ran = duration<double>(steady_clock::now() - t0).count();
  // Drops the benchmark's own task handles and their storage, so the next reading is closer to
  // what the manager keeps per finished task.
  built.clear();
  built.shrink_to_fit();
  malloc_trim(0);
  const long rss1 = StatusKB("VmRSS:");
  const long hwm1 = StatusKB("VmHWM:");

  // The full route, through the provider. The two loops after it time inner parts of the same
  // work, so the differences show where the time goes.
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    auto a = steady_clock::now();
    auto r = list();
    if (!r->IsSuccess()) return 1;
    ms.push_back(duration<double, std::milli>(steady_clock::now() - a).count());
  }

  // The innermost part: the manager alone, with no conversion to data values.
  std::vector<double> direct;
  for (int i = 0; i < 20; ++i) {
    auto a = steady_clock::now();
    auto r = manager->GetTaskInfos(std::nullopt, std::nullopt);
    if (!r) return 1;
    direct.push_back(duration<double, std::milli>(steady_clock::now() - a).count());
  }

  // Calls the interface directly and so leaves out the provider's share.
  std::vector<double> skeleton;
  for (int i = 0; i < 20; ++i) {
    auto a = steady_clock::now();
    auto r = api->Invoke(ec, core::NewMethodIdentifier("com.tarvik.pqy.tasks", "list"), listInput);
    if (!r->IsSuccess()) return 1;
    skeleton.push_back(duration<double, std::milli>(steady_clock::now() - a).count());
  }

  std::printf("tasks %d, workers %d, run and polled in %.2f s (%zu gets, %zu saw RUNNING)\n", n, workers, ran, polls,
              running);
  // Growth is divided by n: from 20,000 to 50,000 KB over 10,000 tasks is 3 KB each. VmHWM is the
  // peak resident size, which trimming the heap does not lower.
  std::printf("resident per finished task: %.2f KB (VmRSS %ld -> %ld KB); peak growth per task: %.2f KB (VmHWM %ld -> %ld KB)\n",
              static_cast<double>(rss1 - rss0) / n, rss0, rss1, static_cast<double>(hwm1 - hwm0) / n, hwm0, hwm1);
  std::printf("list at %zu tasks: p50 %.2f ms, p99 %.2f ms (goal: < 4 KB per task, list < 50 ms)\n", manager->Size(),
              Percentile(ms, 0.5), Percentile(ms, 0.99));
  std::printf("of which the skeleton (copies and conversion to data values, no output check): p50 %.2f ms, the "
              "manager's copies alone: p50 %.2f ms\n",
              Percentile(skeleton, 0.5), Percentile(direct, 0.5));
  return 0;
}

// The task API's list call through the local provider beside the manager's
// own copy of the same tasks. Each call is timed from the request to the
// release of its answer. Rounds interleave both sides in alternating order;
// prints per size the min/median/max of the round medians, p50/p99 of every
// call, and the ratio of the medians (list ÷ copy).
//
//   tasks_list_bench [rounds] [sizes...]      (default: 5 1000 10000 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quarnlib/pqy/server/tasks_api.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/provider/local/local_provider.h"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

class QuietLogger : public log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view msg) override { std::fprintf(stderr, "%.*s\n", int(msg.size()), msg.data()); }
  void Info(std::string_view) override {}
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double At(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

standard::LocalizableMessage Msg(std::string id, std::string text, std::vector<std::string> args) {
  standard::LocalizableMessage m;
  m.Id = std::move(id);
  m.DefaultMessage = std::move(text);
  m.Args = std::move(args);
  return m;
}

// n tasks as a busy service holds them: a third pending, a third running
// with progress, a third ended with a small result. The bound on ended
// tasks is lifted so that every size holds all n.
std::shared_ptr<tasks::InMemoryManager> Fill(int n) {
  auto m = tasks::NewInMemoryManager({tasks::WithTaskPreservationTime(std::chrono::hours(24)),
                                      tasks::WithMaxEndedTasks(static_cast<std::size_t>(n))});
  auto ctx = core::WithTaskInvocationContext(zelc::Context::Background(),
                                             {"com.tarvik.korvane.zelc.upgrade", "precheck", bindings::NewStringType()});
  for (int i = 0; i < n; ++i) {
    auto id = m->CreateTask(ctx, {"", Msg("com.tarvik.korvane.zelc.upgrade.precheck.description",
                                          "Pre-upgrade checks of appliance {0}", {"appliance-" + std::to_string(i)}),
                                  i % 2 == 0});
    if (!id) std::abort();
    if (i % 3 == 0) continue;
    tasks::Progress p;
    p.Total = 100;
    p.Completed = i % 100;
    p.Message = Msg("com.tarvik.korvane.zelc.upgrade.precheck.step", "Checking {0}", {"disk space"});
    auto work = m->StartTaskWithContext(ctx, *id, p);
    if (!work) std::abort();
    if (i % 3 == 2 && !m->SetResult(*work, *id, std::string("passed ") + std::to_string(i))) std::abort();
  }
  return m;
}

data::StructValuePtr ListInput() {
  bindings::StructValueBuilder b(pqy::server::tasksListInputType(), bindings::TypeConverter());
  b.AddStructField("FilterSpec", std::optional<pqy::TasksFilterSpec>());
  b.AddStructField("ResultSpec", std::optional<pqy::TasksGetSpec>());
  return *b.GetStructValue();
}

struct Side {
  std::vector<double> calls;   // every call, ms
  std::vector<double> rounds;  // median of each round, ms
};

void Report(const char* name, const Side& s) {
  std::printf("  %-6s min %8.2f  median %8.2f  max %8.2f ms   calls p50 %8.2f  p99 %8.2f ms\n", name,
              At(s.rounds, 0), At(s.rounds, 0.5), At(s.rounds, 1), At(s.calls, 0.5), At(s.calls, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  log::SetLogger(std::make_shared<QuietLogger>());
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  for (int n : sizes) {
    if (n <= 0) return 2;
    auto m = Fill(n);
    auto local = provider::local::NewLocalProvider("LocalProvider", false);
    if (!local || !(*local)->AddInterface(pqy::server::NewTasksApiInterface(m))) return 1;
    const auto input = ListInput();
    const auto ec = core::NewExecutionContext(nullptr, nullptr);
    // About 2 s of work per size and side in all.
    const int perRound = std::max(3, 2'000'000 / n / rounds);

    auto list = [&] {
      auto t0 = Clock::now();
      {
        auto r = (*local)->Invoke(std::string(pqy::kTasksInterface), "list", input, ec);
        if (!r || !r->IsSuccess()) std::abort();
        const auto* l = static_cast<const data::ListValue*>(r->Output().get());
        if (l->List().size() != static_cast<std::size_t>(n)) std::abort();
      }
      return Ms(Clock::now() - t0);
    };
    auto copy = [&] {
      auto t0 = Clock::now();
      {
        auto c = m->GetTaskInfos(std::nullopt, std::nullopt);
        if (!c || c->size() != static_cast<std::size_t>(n)) std::abort();
      }
      return Ms(Clock::now() - t0);
    };
    list();  // warm-up of both sides
    copy();

    Side a, b;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> ra, rb;
      for (int k = 0; k < perRound; ++k) {
        if ((r + k) % 2 == 0) {
          ra.push_back(list());
          rb.push_back(copy());
        } else {
          rb.push_back(copy());
          ra.push_back(list());
        }
      }
      a.calls.insert(a.calls.end(), ra.begin(), ra.end());
      b.calls.insert(b.calls.end(), rb.begin(), rb.end());
      a.rounds.push_back(At(ra, 0.5));
      b.rounds.push_back(At(rb, 0.5));
    }
    std::printf("%d tasks, %d rounds of %d calls each side\n", n, rounds, perRound);
    Report("list", a);
    Report("copy", b);
    double ma = At(a.rounds, 0.5), mb = At(b.rounds, 0.5);
    std::printf("  ratio list/copy %.2f   list per task %.2f us   copy per task %.2f us\n", ma / mb, ma * 1000 / n,
                mb * 1000 / n);
  }
  return 0;
}

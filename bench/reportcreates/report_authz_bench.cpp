// Report creates through the authorization filter, as root (no privilege
// question) and as a user with the view privilege (one question to the
// server a create), against the Korvane server simulator over the service's
// own pooled token session, with every privilege answer held the given
// time. CLIENTS threads send creates back to back for SECONDS each round;
// each task runs 1-7 ms. Prints, a round: the creates accepted a second,
// the pool's busy answers, the questions the simulator saw, the most of
// them it held at once, and its logins.
//
//   zelc_report_authz_bench [answer-ms] [seconds] [clients...]   (default 150 3 1 8)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarnlib/tasks/manager.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/core/method.h"
#include "quarnrt/security/identity.h"
#include "server/localization/localization.h"
#include "server/quarn/auth/authz_filter.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/zelctask/report_tasks.h"
#include "tests/sim/login/sim_login.h"
#include "tests/sim/sim_server.h"

namespace {

using namespace zelc;
namespace core = quarn::core;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kService = "com.tarvik.korvane.lcm.interop.interop_validation";

// A validation of 1-7 ms.
class ShortValidation final : public interop::Manager {
 public:
  Result<interop::iv::InteropValidationResult> Generate(const Context&, const std::vector<interop::iv::InteropValidationComponentSpec>&,
                                                        const std::optional<interop::iv::InteropValidationFilterSpec>&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + next_++ % 7));
    return interop::iv::InteropValidationResult{};
  }

 private:
  std::atomic<unsigned> next_{0};
};

// The served create: starts a report task and counts how it was answered.
struct Creates : core::APIProvider {
  explicit Creates(zelctask::ReportTasks& t) : tasks(t) {}
  core::MethodResultPtr Invoke(const std::string&, const std::string&, const quarn::data::DataValuePtr&,
                               const core::ExecutionContextPtr& ec) override {
    if (tasks.StartInteropValidation(*ec, {}, std::nullopt)) {
      ++accepted;
    } else {
      ++busy;
    }
    return core::NewDataResult(quarn::data::NewVoidValue());
  }
  zelctask::ReportTasks& tasks;
  std::atomic<long> accepted{0}, busy{0};
};

core::ExecutionContextPtr Caller(const std::string& user, std::optional<std::string> domain) {
  auto ec = core::NewExecutionContext(
      core::NewApplicationContext({}),
      core::NewSecurityContextImpl({{std::string(core::kAuthnIdentityKey),
                                     std::any(quarn::security::NewUserIdentity(user, domain, {}))}}));
  ec->WithContext(core::WithTaskInvocationContext(
      Context::Background(), {kService, "create", interop::iv::InteropValidationResultBindingType()}));
  return ec;
}

size_t Count(const testsim::SimServer& sim, const char* method) {
  auto r = sim.Control("requests", json{{"method", method}}.dump());
  return r ? json::parse(*r).size() : 0;
}

// The most questions that arrived within one answer time of each other:
// those the simulator held at once.
size_t PeakHeld(const testsim::SimServer& sim, double answerSeconds) {
  auto r = sim.Control("requests", json{{"method", "HasUserPrivilegeOnEntities"}}.dump());
  if (!r || answerSeconds <= 0) return 0;
  std::vector<double> t;
  for (const auto& e : json::parse(*r)) t.push_back(e.value("time", 0.0));
  std::sort(t.begin(), t.end());
  size_t best = 0;
  for (size_t i = 0, j = 0; j < t.size(); ++j) {
    while (t[j] - t[i] >= answerSeconds) ++i;
    best = std::max(best, j - i + 1);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int answerMs = argc > 1 ? std::atoi(argv[1]) : 150;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<int> clients;
  for (int i = 3; i < argc; ++i) clients.push_back(std::atoi(argv[i]));
  if (clients.empty()) clients = {1, 8};
  if (answerMs < 0 || seconds < 1 || seconds > 600) {
    std::fprintf(stderr, "usage: %s [answer-ms] [seconds] [clients...]\n", argv[0]);
    return 2;
  }
  for (int c : clients) {
    if (c < 1 || c > 256) {
      std::fprintf(stderr, "clients must be 1-256\n");
      return 2;
    }
  }
  if (auto st = localization::Initialize(Context::Background(), std::string(ZELC_BENCH_SOURCE_DIR) + "/server/localization/locale");
      !st) {
    std::fprintf(stderr, "localization: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto started = testsim::SimServer::Start();
  if (!started) {
    std::fprintf(stderr, "simulator: %s\n", started.error().Text().c_str());
    return 1;
  }
  testsim::SimServer& sim = **started;
  util::kaltoclient::ConfigurePool(
      {.hokSigner = testsim::HolderOfKeySigner(sim), .localURL = sim.Info().httpUrl + "/sdk"});
  quarnapi::auth::SetKaltoClientConnectionForTest([](const Context&) {
    util::kaltoclient::Connection c;
    c.Auth = "token";
    c.Host = "simulator";
    return c;
  });

  auto manager = quarn::tasks::NewInMemoryManager({});
  zelctask::ReportTaskDependencies d;
  d.taskManager = manager;
  d.componentCollector = [](const Context&, const util::kaltoclient::Connection&)
      -> Result<interop::discovery::ComponentCollectorPtr> { return interop::discovery::ComponentCollectorPtr{}; };
  auto validation = std::make_shared<ShortValidation>();
  d.validationManager = [validation](const Context&, interop::discovery::ComponentCollectorPtr) { return validation; };

  std::printf("answer %d ms, %d s a round, report pool %zu workers %zu waiting %zu a caller\n", answerMs, seconds,
              zelctask::kReportTaskWorkers, zelctask::kReportTaskQueue, zelctask::kReportTaskPerCaller);
  std::printf("%-18s %7s %10s %8s %9s %9s %6s %7s\n", "caller", "clients", "accepted/s", "busy", "refused", "questions",
              "held", "logins");
  struct Who {
    const char* name;
    std::string user;
    std::optional<std::string> domain;
  } whos[] = {{"root", "root", std::nullopt}, {"alice@corp.local", "alice", std::string("corp.local")}};
  int rc = 0;
  for (const Who& who : whos) {
    for (int n : clients) {
      // Each round its own tasks and a new session, so its login is counted.
      zelctask::ReportTasks tasks(d);
      auto creates = std::make_shared<Creates>(tasks);
      auto filter = quarnapi::auth::NewAuthorizationFilter(creates, quarnapi::auth::AuthorizationTable(), [] { return true; });
      util::kaltoclient::ReleaseAll(Context::Background());
      IgnoreError(sim.Control("clear"));
      IgnoreError(sim.Control("requests", json{{"clear", true}}.dump()));
      IgnoreError(sim.Control("delay", json{{"method", "HasUserPrivilegeOnEntities"}, {"ms", answerMs}, {"count", 0}}.dump()));
      std::atomic<long> refused{0};
      const auto until = Clock::now() + std::chrono::seconds(seconds);
      const auto t0 = Clock::now();
      std::vector<std::thread> ts;
      for (int i = 0; i < n; ++i) {
        ts.emplace_back([&] {
          while (Clock::now() < until) {
            auto r = filter->Invoke(kService, "create$task", nullptr, Caller(who.user, who.domain));
            if (!r || !r->IsSuccess()) ++refused;
          }
        });
      }
      for (auto& t : ts) t.join();
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      tasks.Stop();
      std::printf("%-18s %7d %10.1f %8ld %9ld %9zu %6zu %7zu\n", who.name, n, creates->accepted / took,
                  creates->busy.load(), refused.load(), Count(sim, "HasUserPrivilegeOnEntities"),
                  PeakHeld(sim, answerMs / 1000.0), Count(sim, "LoginByToken"));
      if (refused > 0) rc = 1;
    }
  }
  util::kaltoclient::ReleaseAll(Context::Background());
  quarnapi::auth::SetKaltoClientConnectionForTest(nullptr);
  util::kaltoclient::ConfigurePool({});
  return rc;
}

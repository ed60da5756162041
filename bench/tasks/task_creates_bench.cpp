// Accepted tasks in a row against a sandboxed zelc: one keep-alive client
// sends POST .../discovery/interop-report?tvk-task=true, each waiting for
// its answer, until ACCEPTED were accepted (202; a 503 of the full report
// queue is counted and sent again). After every EVERY accepted it reads the
// task list (POST /lcm/rest/pqy/tasks?action=list) and prints the tasks listed, the
// list answer's bytes and the service's resident memory (now and at most,
// sampled every 5 ms); then the same 3 s after the last create. Both stay
// flat once the ended tasks reach the manager's bound. Exits 1 when a
// create or list went unanswered or answered otherwise, or when the service
// did not stop cleanly.
//
//   zelc_task_creates_bench ZELC SOURCE_DIR [accepted] [every]   (default 20000 1000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/serving/sandboxed_zelc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxAnswer = 256u << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZELC SOURCE_DIR [accepted] [every]\n", argv[0]);
    return 2;
  }
  const std::string zelc = std::filesystem::absolute(argv[1]).string();
  const std::string src = std::filesystem::absolute(argv[2]).string();
  const long accepted = argc > 3 ? std::atol(argv[3]) : 20000;
  const long every = argc > 4 ? std::atol(argv[4]) : 1000;
  if (accepted <= 0 || every <= 0) return 2;
  bench::SandboxedZelc z;
  if (!z.Start(zelc, src, "task-creates")) return 1;
  const std::string body = R"({"target_version":"9.0.2"})";
  const std::string create =
      bench::SandboxedZelc::Request("POST", "/lcm/rest/korvane/lcm/discovery/interop-report?tvk-task=true", body);
  const std::string list = bench::SandboxedZelc::Request("POST", "/lcm/rest/pqy/tasks?action=list", "{}");

  std::atomic<bool> done{false};
  std::atomic<long> maxRss{z.Status().second};
  std::thread sampler([&] {
    while (!done) {
      long rss = z.Status().second;
      if (rss > maxRss) maxRss = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  bench::Client creates(z.socket, kMaxAnswer), lists(z.socket, kMaxAnswer);
  std::string answer;
  long ok = 0, busy = 0, bad = 0;
  const long rss0 = z.Status().second;
  std::printf("%9s %8s %8s %12s %9s %9s\n", "accepted", "busy503", "listed", "list_bytes", "rss_kB", "max_kB");
  std::printf("%9d %8d %8s %12s %9ld %9ld\n", 0, 0, "-", "-", rss0, rss0);
  auto report = [&](long acceptedNow) {
    int st = lists.Call(list, &answer);
    if (st != 200) ++bad;
    std::printf("%9ld %8ld %8ld %12zu %9ld %9ld\n", acceptedNow, busy, bench::CountTasks(answer), answer.size(),
                z.Status().second, maxRss.load());
    std::fflush(stdout);
  };
  const auto start = Clock::now();
  while (ok < accepted && bad == 0) {
    int st = creates.Call(create);
    if (st == 202) {
      if (++ok % every == 0) report(ok);
    } else if (st == 503) {
      ++busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (ok == 0 && Clock::now() - start < std::chrono::seconds(60)) {
      // The service answers once its API is wired, some seconds after its
      // socket accepts.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      std::fprintf(stderr, "create answered %d\n", st);
      ++bad;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("3 s after the last create:\n");
  report(ok);
  done = true;
  sampler.join();
  creates.Close();
  lists.Close();
  std::printf("accepted %ld in %.1f s (%.0f/s), 503 %ld\n", ok, secs, ok / secs, busy);
  const int code = z.Stop(bad != 0);
  std::printf("zelc exit %d\n", code);
  return bad == 0 && code == 0 ? 0 : 1;
}

// One caller's flood of report tasks beside another user, against the real
// zelc in a sandbox root and a network namespace of its own. The other user
// first creates one report task and waits for its end; then FLOOD clients
// of the flooding caller send creates until TASKS were accepted (202; a 503
// is counted and sent again after a millisecond), while the other user
// sends a create every 20 ms. Prints how each side's creates were answered,
// the flood's accepted tasks a second, the flooding caller's and every
// ended task listed at the end, and whether the other user's finished task
// is still readable.
//
// The callers are sessions handed over from an earlier instance: FLOODER
// and OTHER are user names ("name" or "name@domain"). The sandbox has no
// server to ask a caller's privileges of, so its authorization lets only
// "root" create report tasks; any other name is answered as unauthorized
// there, and the program says so.
//
//   zelc_report_share_bench ZELC SOURCE_DIR [tasks] [flood] [FLOODER] [OTHER]   (default 1100 8 root eve@corp.local)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/serving/sandboxed_zelc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Tally;
using bench::SandboxedZelc;
constexpr size_t kMaxAnswer = 64u << 20;

// The task identifier of a create's answer (a JSON string).
std::string IdOf(const std::string& body) {
  const size_t a = body.find('"'), b = body.rfind('"');
  return a != std::string::npos && b > a ? body.substr(a + 1, b - a - 1) : "";
}

// The value of "status" in a task's record.
std::string StatusOf(const std::string& body) {
  const size_t at = body.find("\"status\"");
  if (at == std::string::npos) return "";
  const size_t a = body.find('"', body.find(':', at) + 1);
  const size_t b = a == std::string::npos ? a : body.find('"', a + 1);
  return b == std::string::npos ? "" : body.substr(a + 1, b - a - 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZELC SOURCE_DIR [tasks] [flood] [FLOODER] [OTHER]\n", argv[0]);
    return 2;
  }
  const std::string zelc = fs::absolute(argv[1]).string(), src = fs::absolute(argv[2]).string();
  const long tasks = argc > 3 ? std::atol(argv[3]) : 1100;
  const int flood = argc > 4 ? std::atoi(argv[4]) : 8;
  const std::string flooder = argc > 5 ? argv[5] : "root", other = argc > 6 ? argv[6] : "eve@corp.local";
  if (tasks <= 0 || tasks > 100000 || flood <= 0 || flood > 64) return 2;
  SandboxedZelc z;
  if (!z.Start(zelc, src, "report-share", {{"s-flood", flooder}, {"s-other", other}})) return 1;
  const std::string& sock = z.socket;
  auto stop = [&](int rc) {
    const int code = z.End();
    std::printf("zelc exit %d\n", code);
    z.Tidy(rc != 0 || code != 0);
    return rc == 0 && code == 0 ? 0 : 1;
  };

  const std::string body = R"({"target_version":"9.0.2"})";
  const std::string path = "/lcm/rest/korvane/lcm/discovery/interop-report?tvk-task=true";
  const std::string floodCreate = SandboxedZelc::Request("POST", path, body, "s-flood");
  const std::string otherCreate = SandboxedZelc::Request("POST", path, body, "s-other");
  const std::string list = SandboxedZelc::Request("POST", "/lcm/rest/pqy/tasks?action=list", "{}", "s-flood");

  // The service answers once its API is wired, some seconds after its
  // socket accepts.
  bench::Client probe(sock, kMaxAnswer);
  std::string answer;
  int st = 0;
  for (auto until = Clock::now() + std::chrono::seconds(90); Clock::now() < until; ) {
    st = probe.Call(list, &answer);
    if (st == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (st != 200) {
    std::fprintf(stderr, "zelc did not answer the task list (%d); see %s\n", st, (z.root / "zelc.log").c_str());
    return stop(1);
  }

  // The other user's one finished task.
  bench::Client otherConn(sock, kMaxAnswer);
  std::string otherTask, otherStatus;
  st = otherConn.Call(otherCreate, &answer);
  std::printf("%s's first create answered %d\n", other.c_str(), st);
  if (st == 202) {
    otherTask = IdOf(answer);
    const std::string get = SandboxedZelc::Request("GET", "/lcm/rest/pqy/tasks/" + otherTask, "", "s-other");
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until; ) {
      if (otherConn.Call(get, &answer) == 200) otherStatus = StatusOf(answer);
      if (otherStatus == "SUCCEEDED" || otherStatus == "FAILED") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("%s's task %s ended %s\n", other.c_str(), otherTask.c_str(), otherStatus.c_str());
  } else {
    std::printf("  (%s)\n", answer.substr(0, 200).c_str());
  }

  // The flood, and the other user's creates beside it.
  Tally floodTally, otherTally;
  std::atomic<long> accepted{0};
  std::atomic<bool> done{false};
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < flood; ++c) {
    ts.emplace_back([&] {
      bench::Client conn(sock, kMaxAnswer);
      while (accepted.load() < tasks && Clock::now() < deadline) {
        int s = conn.Call(floodCreate);
        floodTally.Add(s);
        if (s == 202) {
          accepted.fetch_add(1);
        } else if (s == 503) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
          break;  // refused otherwise: no flood of this caller
        }
      }
    });
  }
  std::thread beside([&] {
    bench::Client conn(sock, kMaxAnswer);
    while (!done.load()) {
      otherTally.Add(conn.Call(otherCreate));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& th : ts) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  beside.join();

  // The flood's tasks end within a few seconds; then the store is read.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  st = probe.Call(list, &answer);
  const long listed = bench::CountTasks(answer, ":com.tarvik.korvane.lcm.discovery.interop_report");
  std::printf("%s's creates: %ld accepted of%s in %.1f s: %.1f accepted/s\n", flooder.c_str(), accepted.load(),
              floodTally.Text().c_str(), secs, accepted.load() / secs);
  std::printf("%s's creates beside the flood:%s\n", other.c_str(), otherTally.Text().c_str());
  std::printf("report tasks listed after the flood: %ld (list answered %d)\n", listed, st);
  if (!otherTask.empty()) {
    bench::Client reader(sock, kMaxAnswer);
    const int got = reader.Call(SandboxedZelc::Request("GET", "/lcm/rest/pqy/tasks/" + otherTask, "", "s-other"), &answer);
    std::printf("%s's finished task after the flood: %s (%d %s)\n", other.c_str(),
                got == 200 ? "still readable" : "gone", got, got == 200 ? StatusOf(answer).c_str() : "");
  }
  return stop(0);
}

// A load of report creates against a sandboxed zelc: CLIENTS keep-alive
// connections send POST .../discovery/interop-report?tvk-task=true back to
// back, CREATES in all, each waiting for its answer before the next. A
// sampler reads the service's threads and resident memory from /proc every
// 5 ms. Prints the answers by status, the rate, and the threads and memory
// at the start (after a warm-up of the same creates), at most, and at the
// end; exits 1 when a create went unanswered or answered other than 202 or
// 503, or when the service did not stop cleanly.
//
//   zelc_report_creates_bench ZELC SOURCE_DIR [creates] [clients]   (default 5000 16)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/serving/unix_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kMaxAnswer = 1u << 20;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// "Threads" and "VmRSS" (kB) of the process.
std::pair<long, long> Status(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  long threads = -1, rss = -1;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  }
  return {threads, rss};
}

using bench::unixhttp::Connect;
using bench::unixhttp::SendAll;

int ReadAnswer(int fd, std::string& buf, bool& close) { return bench::unixhttp::ReadAnswer(fd, buf, close, kMaxAnswer); }

struct Tally {
  std::mutex mu;
  std::map<int, long> byStatus;  // 0: unanswered
  void Add(int s) {
    std::lock_guard l(mu);
    ++byStatus[s];
  }
};

// n creates over clients connections; each reconnects when the server
// closes one.
void Load(const std::string& sock, const std::string& request, long n, int clients, Tally& t) {
  std::atomic<long> next{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      int fd = -1;
      std::string buf;
      while (next.fetch_add(1) < n) {
        if (fd < 0) fd = Connect(sock);
        int status = 0;
        bool close = false;
        if (fd >= 0 && SendAll(fd, request)) status = ReadAnswer(fd, buf, close);
        t.Add(status);
        if (status == 0 || close) {
          if (fd >= 0) ::close(fd);
          fd = -1;
          buf.clear();
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& th : ts) th.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZELC SOURCE_DIR [creates] [clients]\n", argv[0]);
    return 2;
  }
  const std::string zelc = fs::absolute(argv[1]).string(), src = fs::absolute(argv[2]).string();
  const long creates = argc > 3 ? std::atol(argv[3]) : 5000;
  const int clients = argc > 4 ? std::atoi(argv[4]) : 16;
  if (creates <= 0 || clients <= 0 || clients > 256) return 2;
  // Nothing the service does at start reaches the machine's network.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (run as root)\n", std::strerror(errno));
    return 2;
  }
  char tmpl[] = "/tmp/report-creates-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl;
  if (std::system(("'" + src + "/scripts/sandbox.sh' '" + root.string() + "' >/dev/null").c_str()) != 0) return 2;
  WriteFile(root / "etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=pw\n");
  // A caller handed over as a session of an earlier instance.
  std::time_t now = std::time(nullptr) - 60;
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char t[32];
  std::strftime(t, sizeof t, "%Y-%m-%dT%H:%M:%SZ", &tm);
  WriteFile(root / "var/lib/tarvik-zelc/sessions",
            std::string(R"([{"ID":"s-bench","Username":"root","Domain":null,"Groups":[],"CreatedAt":")") + t +
                R"(","LastAccessAt":")" + t + R"(","Expiration":"2200-01-01T00:00:00Z"}])");
  fs::create_directories(root / "tmp");
  const std::string sock = (root / "var/lib/tarvik-zelc/operator/current/zelc.socket").string();

  int p[2];
  if (::pipe(p) != 0) return 2;
  pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::close(p[1]);
    ::dup2(p[0], 0);
    int err = ::open((root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 1);
    ::dup2(err, 2);
    ::setenv("ZELC_ROOT", root.c_str(), 1);
    ::setenv("ZELC_STANDIN_DIR", (src + "/tests/fakes/bin").c_str(), 1);
    ::unsetenv("LOG_LEVEL");
    std::string log = (root / "zelc.log").string();
    char* args[] = {const_cast<char*>("zelc"), const_cast<char*>("-logfile"), log.data(), nullptr};
    ::execv(zelc.c_str(), args);
    ::_exit(127);
  }
  ::close(p[0]);

  const std::string body = R"({"target_version":"9.0.2"})";
  const std::string request = "POST /lcm/rest/korvane/lcm/discovery/interop-report?tvk-task=true HTTP/1.1\r\n"
                              "Host: localhost\r\ntarvik-api-session-id: s-bench\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  bool up = false;
  for (int i = 0; i < 6000 && !up; ++i) {
    int fd = Connect(sock);
    if (fd >= 0) {
      up = true;
      ::close(fd);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!up) {
    std::fprintf(stderr, "zelc did not come up; see %s\n", (root / "zelc.log").c_str());
    ::kill(pid, SIGKILL);
    return 1;
  }
  // A warm-up of the same creates: what the first of them allocates once
  // is not counted; then the service's tasks settle.
  Tally warm;
  Load(sock, request, 200, clients, warm);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto [threads0, rss0] = Status(pid);

  std::atomic<bool> done{false};
  std::atomic<long> maxThreads{threads0}, maxRss{rss0};
  std::thread sampler([&] {
    while (!done) {
      auto [th, rss] = Status(pid);
      if (th > maxThreads) maxThreads = th;
      if (rss > maxRss) maxRss = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Tally tally;
  const auto start = Clock::now();
  Load(sock, request, creates, clients, tally);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done = true;
  sampler.join();
  const auto [threads1, rss1] = Status(pid);

  ::close(p[1]);  // the service stops at the end of its input
  int st = 0;
  ::waitpid(pid, &st, 0);
  const int exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);

  long bad = 0;
  std::printf("creates %ld clients %d seconds %.2f creates/s %.0f\n", creates, clients, secs, creates / secs);
  for (const auto& [s, n] : tally.byStatus) {
    std::printf("answered %d: %ld\n", s, n);
    if (s != 202 && s != 503) bad += n;
  }
  std::printf("threads start %ld max %ld end %ld\n", threads0, maxThreads.load(), threads1);
  std::printf("rss_kB start %ld max %ld end %ld (max-start %ld)\n", rss0, maxRss.load(), rss1, maxRss.load() - rss0);
  std::printf("zelc exit %d\n", exitCode);
  std::error_code ec;
  if (bad == 0 && exitCode == 0) fs::remove_all(root, ec);
  else std::printf("kept %s\n", root.c_str());
  return bad == 0 && exitCode == 0 ? 0 : 1;
}

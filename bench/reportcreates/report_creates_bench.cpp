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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/serving/sandboxed_zelc.h"
#include "bench/serving/unix_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Tally;
constexpr size_t kMaxAnswer = 1u << 20;

using bench::unixhttp::Connect;
using bench::unixhttp::SendAll;

int ReadAnswer(int fd, std::string& buf, bool& close) { return bench::unixhttp::ReadAnswer(fd, buf, close, kMaxAnswer); }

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
  bench::SandboxedZelc z;
  if (!z.Start(zelc, src, "report-creates")) return 1;
  const std::string& sock = z.socket;
  const std::string request = bench::SandboxedZelc::Request(
      "POST", "/lcm/rest/korvane/lcm/discovery/interop-report?tvk-task=true", R"({"target_version":"9.0.2"})");
  // A warm-up of the same creates: what the first of them allocates once
  // is not counted; then the service's tasks settle.
  Tally warm;
  Load(sock, request, 200, clients, warm);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto [threads0, rss0] = z.Status();

  std::atomic<bool> done{false};
  std::atomic<long> maxThreads{threads0}, maxRss{rss0};
  std::thread sampler([&] {
    while (!done) {
      auto [th, rss] = z.Status();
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
  const auto [threads1, rss1] = z.Status();

  const int exitCode = z.End();

  long bad = 0;
  std::printf("creates %ld clients %d seconds %.2f creates/s %.0f\n", creates, clients, secs, creates / secs);
  for (const auto& [s, n] : tally.byStatus) {
    std::printf("answered %d: %ld\n", s, n);
    if (s != 202 && s != 503) bad += n;
  }
  std::printf("threads start %ld max %ld end %ld\n", threads0, maxThreads.load(), threads1);
  std::printf("rss_kB start %ld max %ld end %ld (max-start %ld)\n", rss0, maxRss.load(), rss1, maxRss.load() - rss0);
  std::printf("zelc exit %d\n", exitCode);
  z.Tidy(bad != 0 || exitCode != 0);
  return bad == 0 && exitCode == 0 ? 0 : 1;
}

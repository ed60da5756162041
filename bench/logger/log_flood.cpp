// One caller's log calls beside writers that flood the service's process
// logger (see CMakeLists.txt): the rotating log behind the bounds the
// service logs through, the writers serving callers as a refused login
// would. Each rotation moves a 10 MB file aside for gzip.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarnrt/log/logger.h"
#include "server/logger/logger.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int writers = std::clamp(argc > 1 ? std::atoi(argv[1]) : 16, 1, 512);
  const int seconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 10, 1, 600);
  std::string tmpl = (fs::temp_directory_path() / "zelc-log-flood-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  std::vector<double> ms;
  std::atomic<long long> lines{0};
  int backups = 0;
  long long kept = 0;
  {
    zelc::logger::InitGlobalLogging((dir / "zelc.log").string());
    auto log = zelc::logger::Process();
    std::atomic<bool> stop{false};
    std::vector<std::jthread> flood;
    const std::string pad(120, 'x');
    for (int w = 0; w < writers; ++w) {
      flood.emplace_back([&, w] {
        quarn::log::CallerScope serving;
        for (long long n = 0; !stop; ++n) {
          log.WithField("opID", std::to_string(w)).Warnf("refused login {} {}", n, pad);
          lines.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      auto t = Clock::now();
      log.Info("an unrelated caller's line");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      std::this_thread::sleep_until(t + std::chrono::milliseconds(10));
    }
    stop = true;
    flood.clear();
    // The caller's lines still in the live log, after the flood.
    std::FILE* f = std::fopen((dir / "zelc.log").c_str(), "r");
    char* line = nullptr;
    size_t cap = 0;
    while (f && ::getline(&line, &cap, f) > 0) kept += std::strstr(line, "an unrelated caller's line") != nullptr;
    std::free(line);
    if (f) std::fclose(f);
    // A hidden name is a compression not yet complete, no backup.
    for (auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      backups += n != "zelc.log" && n[0] != '.';
    }
  }
  zelc::logger::SetProcessLoggerForTest(zelc::pkg::logger::DefaultLogger());  // closing finishes the compressions
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("%d writers, %d s: %lld refused lines logged, %d backups at the end\n", writers, seconds, lines.load(),
              backups);
  std::printf("the caller's log calls: %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms; %lld of them in the live log\n",
              ms.size(), at(0.5), at(0.99), ms.back(), kept);
  fs::remove_all(dir);
  return 0;
}

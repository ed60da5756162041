// The service's log rotated and compressed under a flood (see
// CMakeLists.txt): writers log the service's own lines, which are never
// thinned, as fast as they can through the bounds and the rotating file
// the service logs through (10 MiB a file, 10 backups, each backup gzipped
// by the sink's one compressor), while one caller logs a line every 10 ms.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/logger/bounds.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

namespace {

constexpr long long kFileBytes = 10LL << 20;  // as InitGlobalLogging sets it
constexpr int kBackups = 10;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Quantiles {
  std::vector<double> v;
  double At(double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  }
};

bool IsBackup(const std::string& n) { return n.starts_with("zelc-") && n != "zelc.log"; }

}  // namespace

int main(int argc, char** argv) {
  const int writers = std::clamp(argc > 1 ? std::atoi(argv[1]) : 16, 1, 512);
  const int seconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 10, 1, 600);
  std::string tmpl = (fs::temp_directory_path() / "zelc-log-flood-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;

  // When each backup's compression began, by its name; the rotations made.
  std::mutex mu;
  std::map<std::string, SysClock::time_point> compressStart;
  std::atomic<int> rotations{0};
  auto hook = [&](const std::string& backup) {
    std::lock_guard l(mu);
    compressStart[fs::path(backup).filename().string()] = SysClock::now();
  };
  auto clock = [&] {
    rotations.fetch_add(1, std::memory_order_relaxed);
    return SysClock::now();
  };

  Quantiles calls;
  std::atomic<long long> lines{0};
  int mostWaiting = 0;  // backups not yet compressed, at once
  long long liveBytes = 0;
  Clock::duration flooded{};
  {
    // The service's own stack (InitGlobalLogging), with the sink's hook and
    // clock to count what it does.
    auto file = zelc::pkg::logger::NewRotatingFileOutput((dir / "zelc.log").string(),
                                                         zelc::pkg::logger::LogTextLineFormatter{"zelc"}, kFileBytes,
                                                         kBackups, hook, clock);
    file->level = zelc::pkg::logger::Level::Info;
    zelc::logger::SetProcessLoggerForTest(zelc::logger::Logger(zelc::logger::NewBoundedOutput(file, {})));
    file.reset();
    auto log = zelc::logger::Process();
    std::atomic<bool> stop{false};
    std::vector<std::jthread> flood;
    const std::string pad(80, 'x');
    const auto began = Clock::now();
    for (int w = 0; w < writers; ++w) {
      flood.emplace_back([&, w] {
        auto own = log.WithField("opID", std::to_string(w));
        // A file's name of its own on each line, as a replication logs
        // them: lines of one repeated text would compress like nothing real.
        std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(w + 1);
        for (long long n = 0; !stop; ++n) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          own.Infof("replicated file /storage/db/{:016x}/{:x}.dat {} {}", x, x >> 20, n, pad);
          lines.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    const auto until = began + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      auto t = Clock::now();
      log.Info("an unrelated caller's line");
      calls.v.push_back(Ms(Clock::now() - t));
      int waiting = 0;
      std::error_code ec;
      for (auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        waiting += IsBackup(n) && !n.ends_with(".gz");
      }
      mostWaiting = std::max(mostWaiting, waiting);
      std::this_thread::sleep_until(t + std::chrono::milliseconds(10));
    }
    stop = true;
    flood.clear();
    flooded = Clock::now() - began;
    std::error_code ec;
    liveBytes = static_cast<long long>(fs::file_size(dir / "zelc.log", ec));
  }
  // The last holder gone, the sink finishes the compressions still pending.
  const auto closing = Clock::now();
  zelc::logger::SetProcessLoggerForTest(zelc::pkg::logger::DefaultLogger());
  const double closeMs = Ms(Clock::now() - closing);

  int gz = 0, plain = 0;
  long long gzBytes = 0;
  Quantiles compressMs;
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (!IsBackup(n)) continue;
    if (!n.ends_with(".gz")) {
      ++plain;
      continue;
    }
    ++gz;
    gzBytes += static_cast<long long>(e.file_size());
    struct stat st {};
    std::lock_guard l(mu);
    auto it = compressStart.find(n.substr(0, n.size() - 3));
    if (it != compressStart.end() && ::stat(e.path().c_str(), &st) == 0) {
      const auto done = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      compressMs.v.push_back(std::chrono::duration<double, std::milli>(done - it->second).count());
    }
  }
  const int made = rotations.load();
  const double secs = std::chrono::duration<double>(flooded).count();
  const double written = static_cast<double>(made) * static_cast<double>(kFileBytes) + static_cast<double>(liveBytes);
  std::printf("%d writers, %.1f s: %lld lines, about %.0f MB/s logged; %d rotations (%.1f a second)\n", writers, secs,
              lines.load(), written / secs / 1e6, made, made / secs);
  // A backup pruned as the oldest before the compressor reached it is
  // never compressed: the compressor fell behind by the whole backlog.
  std::printf("compressions begun %zu (%d backups pruned before theirs), backups kept %d gzipped + %d not (at most %d), "
              "ratio %.1f:1; a compression p50 %.0f ms, max %.0f ms; at most %d backups waiting at once; close %.0f ms\n",
              compressStart.size(), made - static_cast<int>(compressStart.size()), gz, plain, kBackups,
              gz > 0 ? static_cast<double>(kFileBytes) * gz / static_cast<double>(gzBytes) : 0.0, compressMs.At(0.5),
              compressMs.v.empty() ? 0.0 : compressMs.At(1.0), mostWaiting, closeMs);
  std::printf("the caller's log calls: %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", calls.v.size(), calls.At(0.5),
              calls.At(0.99), calls.v.empty() ? 0.0 : calls.At(1.0));
  fs::remove_all(dir);
  const bool sound = made > 0 && gz + plain <= kBackups;
  if (!sound) std::printf("FAULT: %s\n", made == 0 ? "the log never rotated" : "more backups than kept");
  return sound ? 0 : 1;
}

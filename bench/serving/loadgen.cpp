// A load generator for an HTTP server on a unix socket: CLIENTS threads,
// each on its own keep-alive connection, send the same request over and
// over for the given time and wait for each answer before the next one.
// Prints one line: calls, seconds, calls/s and the latency percentiles.
//   zelc_serving_loadgen SOCKET REQUEST_FILE CLIENTS MILLISECONDS
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/serving/unix_http.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxAnswer = 16u << 20;

using bench::unixhttp::Connect;
using bench::unixhttp::SendAll;

// One answer, which must be a 200; close: the server ends the connection
// after it.
bool ReadAnswer(int fd, std::string& buf, bool& close) {
  return bench::unixhttp::ReadAnswer(fd, buf, close, kMaxAnswer) == 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOCKET REQUEST_FILE CLIENTS MILLISECONDS\n", argv[0]);
    return 2;
  }
  const std::string sock = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string request = ss.str();
  const int clients = std::atoi(argv[3]);
  const long ms = std::atol(argv[4]);
  if (request.empty() || clients < 1 || clients > 4096 || ms < 1) return 2;
  std::atomic<bool> failed = false;
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<std::thread> ts;
  const auto start = Clock::now(), end = start + std::chrono::milliseconds(ms);
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      auto& mine = lat[static_cast<size_t>(c)];
      mine.reserve(1 << 16);
      int fd = -1;
      std::string buf;
      while (Clock::now() < end && !failed) {
        if (fd < 0) {
          fd = Connect(sock);
          buf.clear();
          if (fd < 0) {
            failed = true;
            break;
          }
        }
        auto t0 = Clock::now();
        bool close = false;
        if (!SendAll(fd, request) || !ReadAnswer(fd, buf, close)) {
          failed = true;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (close) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) return 1;
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  std::printf("calls %zu seconds %.3f calls/s %.1f p50_us %.1f p99_us %.1f\n", all.size(), secs,
              static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99));
  return 0;
}

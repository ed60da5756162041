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

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxAnswer = 16u << 20;

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) return ::close(fd), -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return ::close(fd), -1;
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer; false on a broken or bad one. close: the server ends
// the connection after it.
bool ReadAnswer(int fd, std::string& buf, bool& close) {
  char tmp[65536];
  size_t head = std::string::npos;
  while ((head = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxAnswer) return false;
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  if (!buf.starts_with("HTTP/1.1 200")) return false;
  std::string h = buf.substr(0, head);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  auto cl = h.find("\r\ncontent-length:");
  if (cl == std::string::npos) return false;
  size_t len = std::strtoul(h.c_str() + cl + 17, nullptr, 10);
  if (len > kMaxAnswer) return false;
  close = h.find("\r\nconnection: close") != std::string::npos;
  const size_t total = head + 4 + len;
  while (buf.size() < total) {
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  buf.erase(0, total);
  return true;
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

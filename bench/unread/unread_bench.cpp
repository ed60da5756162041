// Clients that send one JSON-RPC call with a long "id" and never read its
// answer, beside a caller whose introspection calls should keep their
// answer times. See CMakeLists.txt for the command.
//
//   zelc_unread_bench ZELC[,ZELC...] SOURCE_DIR [clients] [seconds] [id_bytes] [mode]
//                                             (default 200 20 1048576 answers)
// With several binaries (e.g. main's build and this one), each in turn.
// The modes: "answers", the clients above; "bodies", clients that each
// send id_bytes of a body declaring 16 MB and never finish it; "reader",
// the clients above beside a reader of a 4 MB file of the web client that
// takes 16 KB every 0.1 s (the bytes it got, and when).
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/serving/sandboxed_zelc.h"
#include "bench/serving/unix_http.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxAnswer = 64u << 20;

std::string Call(const std::string& id) {
  const std::string body = R"({"jsonrpc":"2.0","id":")" + id +
                           R"(","method":"invoke","params":{"serviceId":"com.tarvik.quarn.std.introspection.service",)"
                           R"("operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";
  return "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One call on a new connection: its status (0: closed or timed out
// unanswered) and how long it took.
int Once(const std::string& socket, const std::string& request, double* ms) {
  const auto t0 = Clock::now();
  int fd = bench::unixhttp::Connect(socket);
  int st = 0;
  if (fd >= 0) {
    timeval tv{15, 0};  // a bound of its own on each wait
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    bool close = false;
    if (bench::unixhttp::SendAll(fd, request)) st = bench::unixhttp::ReadAnswer(fd, buf, close, kMaxAnswer);
    ::close(fd);
  }
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return st;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Calls for seconds; prints their times, the unanswered and the service's
// most threads and memory meanwhile.
void Measure(const char* name, bench::SandboxedZelc& z, const std::string& request, double seconds) {
  std::vector<double> times;
  long failed = 0, threads = 0, rss = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto nextStatus = Clock::now();
  while (Clock::now() < end) {
    double ms = 0;
    if (Once(z.socket, request, &ms) == 200) {
      times.push_back(ms);
    } else {
      ++failed;
    }
    if (Clock::now() >= nextStatus) {
      auto [t, r] = z.Status();
      threads = std::max(threads, t);
      rss = std::max(rss, r);
      nextStatus += std::chrono::milliseconds(200);
    }
  }
  auto [t, r] = z.Status();
  std::printf("%-22s calls %6zu  unanswered %4ld  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  threads max %3ld now %3ld"
              "  rss max %7ld kB now %7ld kB\n",
              name, times.size(), failed, Pct(times, 0.5), Pct(times, 0.99),
              times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()), std::max(threads, t), t,
              std::max(rss, r), r);
  std::fflush(stdout);
}

constexpr size_t kDeclaredBody = 16'000'000;
constexpr size_t kFileBytes = 4'000'000;
const char* const kFilePath = "/lcm-ui/slow-reader.bin";

// A reader of the web client's file taking 16 KB every 0.1 s, at most
// limit long: the body bytes it got, and whether its answer came whole.
struct SlowRead {
  size_t body = 0;
  bool whole = false;
  double seconds = 0;
};
SlowRead ReadSlowly(const std::string& socket, double limit) {
  SlowRead out;
  const auto t0 = Clock::now();
  int fd = bench::unixhttp::Connect(socket);
  if (fd < 0) return out;
  std::string got;
  if (bench::unixhttp::SendAll(fd, std::string("GET ") + kFilePath + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
    char buf[16 * 1024];
    while (std::chrono::duration<double>(Clock::now() - t0).count() < limit) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      const size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() - head - 4 >= kFileBytes) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ::close(fd);
  const size_t head = got.find("\r\n\r\n");
  out.body = head == std::string::npos ? 0 : got.size() - head - 4;
  out.whole = out.body == kFileBytes;
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return out;
}

// The whole scenario against one binary; false when it failed.
bool Run(const std::string& zelc, const std::string& src, long clients, double seconds, long idBytes,
         const std::string& mode) {
  std::printf("== %s: %s, %ld clients, %ld bytes each, %.0f s\n", zelc.c_str(), mode.c_str(), clients, idBytes,
              seconds);
  bench::SandboxedZelc z;
  if (!z.Start(zelc, src, "unread")) return false;
  if (mode == "reader") {
    std::ofstream(z.root / "var/lib/tarvik-zelc/operator/current/htdocs/webapp/slow-reader.bin", std::ios::binary)
        << std::string(kFileBytes, 'f');
  }
  const std::string quick = Call("1");
  // The API answers once it is wired, some seconds after the socket accepts.
  int st = 0;
  for (int i = 0; i < 600 && st != 200; ++i) {
    double ms = 0;
    st = Once(z.socket, quick, &ms);
    if (st != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (st != 200) {
    std::fprintf(stderr, "the service did not answer an introspection call\n");
    z.Stop(true);
    return false;
  }
  Measure("alone", z, quick, std::min(seconds, 5.0));
  // A body that declares 16 MB and stops after id_bytes; or a call whose
  // answer echoes its id.
  const std::string big =
      mode == "bodies"
          ? "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(kDeclaredBody) + "\r\n\r\n" +
                std::string(std::min(static_cast<size_t>(idBytes), kDeclaredBody - 1), ' ')
          : Call(std::string(static_cast<size_t>(idBytes), '7'));
  // The reader starts first, so that it reads when the others come.
  SlowRead slow;
  std::thread reader;
  if (mode == "reader") {
    reader = std::thread([&] { slow = ReadSlowly(z.socket, 60); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Each client sends from a thread of its own, so that the caller's calls
  // run while the service takes their requests.
  std::vector<int> idle;
  for (long i = 0; i < clients; ++i) {
    int fd = bench::unixhttp::Connect(z.socket);
    if (fd < 0) {
      std::fprintf(stderr, "connect %ld failed\n", i);
      break;
    }
    int rcv = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    idle.push_back(fd);
  }
  std::atomic<long> sent{0}, refused{0};
  std::vector<std::thread> senders;
  for (int fd : idle) {
    senders.emplace_back([&, fd] { ++(bench::unixhttp::SendAll(fd, big) ? sent : refused); });
  }
  std::printf("%zu clients connected, sending their %s and reading nothing\n", idle.size(),
              mode == "bodies" ? "unfinished body" : "call");
  Measure("beside them", z, quick, seconds);
  std::printf("clients whose %s the service took whole: %ld, cut off: %ld, still sending: %ld\n",
              mode == "bodies" ? "bytes" : "call", sent.load(), refused.load(),
              static_cast<long>(idle.size()) - sent.load() - refused.load());
  if (reader.joinable()) {
    reader.join();
    std::printf("slow reader of %zu bytes: got %zu (%s) in %.1f s\n", kFileBytes, slow.body,
                slow.whole ? "whole" : "cut off", slow.seconds);
  }
  for (int fd : idle) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : senders) t.join();
  for (int fd : idle) ::close(fd);
  idle.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Measure("after they closed", z, quick, std::min(seconds, 3.0));
  const int code = z.Stop();
  if (code != 0) std::fprintf(stderr, "zelc exited %d\n", code);
  return code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZELC[,ZELC...] SOURCE_DIR [clients] [seconds] [id_bytes] [answers|bodies|reader]\n",
                 argv[0]);
    return 2;
  }
  const std::string src = std::filesystem::absolute(argv[2]).string();
  const long clients = argc > 3 ? std::atol(argv[3]) : 200;
  const double seconds = argc > 4 ? std::atof(argv[4]) : 20;
  const long idBytes = argc > 5 ? std::atol(argv[5]) : 1 << 20;
  const std::string mode = argc > 6 ? argv[6] : "answers";
  const long most = mode == "bodies" ? static_cast<long>(kDeclaredBody) - 1 : 8 << 20;
  if (clients < 0 || clients > 4000 || seconds <= 0 || seconds > 600 || idBytes <= 0 || idBytes > most) return 2;
  if (mode != "answers" && mode != "bodies" && mode != "reader") return 2;
  // Each binary in turn, in the same run: e.g. main's build, then this one.
  bool ok = true;
  std::string list = argv[1];
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = std::min(list.find(',', at), list.size());
    if (end > at) ok = Run(std::filesystem::absolute(list.substr(at, end - at)).string(), src, clients, seconds, idBytes, mode) && ok;
    at = end + 1;
  }
  return ok ? 0 : 1;
}

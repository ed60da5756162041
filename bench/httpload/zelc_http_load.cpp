// The HTTP server of the real zelc under six loads, one binary against
// another in the same run (an older build beside this one), rounds
// interleaved A B A B; each service in a sandbox root and a network
// namespace of its own (run as root). Build and run from the source root:
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DZELC_BENCH=ON
//   ninja -C build-rel zelc zelc_http_load
//   B=build-rel/bench/httpload/zelc_http_load
//   $B . OLD_ZELC build-rel/server/cmd/operator/zelc [--only PHASE] [--rounds N] [--settle S] [--seconds S]
//
// The phases (--only runs one; --rounds sets every phase's rounds):
//   body     one keep-alive client sends JSON-RPC introspection calls with a
//            1 MB "padding" member for 3 s a round (5 rounds): the service's
//            CPU time per call (/proc/PID/stat utime+stime) and calls/s; the
//            same with 100 KB and 10 MB.
//   answer   the same with an introspection get whose not-found answer is
//            some 490 KB (it names the 245,000-byte service twice), and with
//            the service list padded to the same request (a small answer).
//   burst    100 connections at once each send a 4 MB body (Connection:
//            close): the burst's wall time, the peak resident memory, the
//            resident memory S s (--settle, 60) after it, and the
//            connections answered 503 and otherwise not 200 or closed
//            (3 rounds).
//   readers  200 readers of a 4 MB file of the web client, each taking
//            17 KB every 0.1 s (170 KB/s), beside an introspection call
//            every 0.2 s for S s (--seconds, 30): the calls lost (no answer
//            within 10 s, or closed), their p50/p99, the service's most
//            threads, the readers' bytes (3 rounds).
//   holders  255 connections each send 1,000,000 bytes of a body declaring
//            16 MB, then one byte every 10 s, beside root's imports of a 2 MB
//            and a 10 MB compatibility bundle, 3 tries each: each import's
//            answer (and its task's end), the holders the service answered
//            or closed (3 rounds).
//   flood    255 anonymous connections each send the head of a body
//            declaring 16 MB and 1 MiB of it, then one byte every 0.5 s;
//            one the server cuts (answers or closes) is opened again and
//            sends its MiB again. Beside them root's 10 MB bundle import,
//            written at 200 KB/s in 64 KiB writes, 3 tries (at most 120 s
//            each) in each of three variants, each on a service of its
//            own: the flood re-sending and the upload steady; re-sending
//            and the upload pausing 1.5 s after each MB; the cut
//            connections staying gone and the upload steady. Each try's
//            answer (with the bytes sent when it came before the body's
//            end), the imports answered 202, the flood's re-sends and the
//            service's resident memory (3 rounds).
// Every wait is bounded; the services are stopped at the end and killed
// with the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/serving/sandboxed_zelc.h"
#include "bench/serving/unix_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---------------------------------------------------------------------------
// The services started, for the signal handler to kill.

constexpr int kMaxServices = 8;
std::atomic<pid_t> gServices[kMaxServices];

void Register(pid_t pid) {
  for (auto& s : gServices) {
    pid_t none = 0;
    if (s.compare_exchange_strong(none, pid)) return;
  }
}
void Unregister(pid_t pid) {
  for (auto& s : gServices) {
    pid_t p = pid;
    s.compare_exchange_strong(p, 0);
  }
}
void OnSignal(int sig) {
  for (auto& s : gServices) {
    if (pid_t p = s.load(); p > 0) ::kill(p, SIGKILL);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A service started for one side; stopped (at most 30 s, then killed) when
// it goes.
class Service {
 public:
  bool Start(const std::string& zelc, const std::string& src, const std::string& name,
             const std::function<void(const fs::path&)>& lay = {}) {
    z_.dieWithParent = true;
    if (!z_.Start(zelc, src, name)) return false;
    Register(z_.pid);
    if (lay) lay(z_.root);
    return true;
  }
  ~Service() { Stop(); }
  void Stop() {
    if (z_.pid < 0) return;
    const pid_t pid = z_.pid;
    const int code = z_.EndWithin(30s);
    Unregister(pid);
    if (code != 0) std::fprintf(stderr, "zelc %d exited %d\n", pid, code);
    z_.Tidy(code != 0);
  }
  const std::string& socket() const { return z_.socket; }
  pid_t pid() const { return z_.pid; }
  const fs::path& root() const { return z_.root; }

 private:
  bench::SandboxedZelc z_;
};

// ---------------------------------------------------------------------------
// /proc figures.

// utime + stime of the whole process, in clock ticks (-1: gone).
long CpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  const size_t at = s.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream in(s.substr(at + 1));
  std::string field;
  long ut = -1, st = -1;
  // After the name: state (field 3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::atol(field.c_str());
    if (i == 15) st = std::atol(field.c_str());
  }
  return ut < 0 || st < 0 ? -1 : ut + st;
}

// A field of /proc/PID/status in its unit (kB or a count); -1 when absent.
long StatusField(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const size_t n = std::strlen(name);
  for (std::string line; std::getline(f, line);) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// Sets the process's VmHWM back to its VmRSS; false when the kernel refused.
bool ResetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// Samples a figure every period on a thread of its own, keeping the most.
class Sampler {
 public:
  Sampler(std::function<long()> read, std::chrono::milliseconds period)
      : t_([this, read = std::move(read), period](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const long v = read();
            long m = most_.load();
            while (v > m && !most_.compare_exchange_weak(m, v)) {
            }
            std::unique_lock l(mu_);
            cv_.wait_for(l, stop, period, [] { return false; });
          }
        }) {}
  long Most() const { return most_.load(); }
  ~Sampler() { t_.request_stop(); }

 private:
  std::atomic<long> most_{-1};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread t_;
};

// ---------------------------------------------------------------------------
// HTTP on the unix socket, every wait bounded by a deadline.

// A connection with its connect and sends bounded (a blocked one fails
// after the limit); -1 when refused.
int Open(const std::string& socket, std::chrono::seconds sendLimit = 30s) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(sendLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (socket.size() >= sizeof a.sun_path) return ::close(fd), -1;
  std::memcpy(a.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  return fd;
}

struct Answer {
  int status = 0;  // 0: none whole by the deadline, or the peer closed or reset first
  size_t bodyBytes = 0;
  std::string body;  // when asked for
};

// The length of the whole answer at the front of buf (0: not whole yet);
// eof: the peer has closed, which ends a body of no declared length.
size_t WholeAnswer(const std::string& buf, bool eof, bool keepBody, Answer* a) {
  const size_t head = buf.find("\r\n\r\n");
  if (head == std::string::npos || buf.compare(0, 7, "HTTP/1.") != 0 || buf.size() < 12) return 0;
  std::string h = buf.substr(0, head);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  a->status = std::atoi(buf.c_str() + 9);
  a->body.clear();
  if (h.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    size_t at = head + 4, total = 0;
    for (;;) {
      const size_t eol = buf.find("\r\n", at);
      if (eol == std::string::npos) return 0;
      const size_t len = std::strtoul(buf.c_str() + at, nullptr, 16);
      if (buf.size() < eol + 2 + len + 2) return 0;
      if (keepBody) a->body.append(buf, eol + 2, len);
      total += len;
      at = eol + 2 + len + 2;
      if (len == 0) {  // no trailer fields from this server
        a->bodyBytes = total;
        return at;
      }
    }
  }
  if (const size_t cl = h.find("\r\ncontent-length:"); cl != std::string::npos) {
    const size_t len = std::strtoul(h.c_str() + cl + 17, nullptr, 10);
    if (buf.size() < head + 4 + len) return 0;
    a->bodyBytes = len;
    if (keepBody) a->body.assign(buf, head + 4, len);
    return head + 4 + len;
  }
  if (!eof) return 0;
  a->bodyBytes = buf.size() - head - 4;
  if (keepBody) a->body.assign(buf, head + 4);
  return buf.size();
}

// One answer read off fd by the deadline, taken off buf; at most most
// bytes are kept.
Answer ReadBy(int fd, std::string& buf, Clock::time_point deadline, size_t most, bool keepBody = false) {
  std::vector<char> tmp(256 * 1024);
  bool eof = false;
  for (;;) {
    Answer got;
    if (const size_t n = WholeAnswer(buf, eof, keepBody, &got)) {
      buf.erase(0, n);
      return got;
    }
    if (eof || buf.size() > most) return {};
    const long left = static_cast<long>(Ms(deadline - Clock::now()));
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min(left, 60'000L)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {};
    if (r == 0) continue;  // the deadline decides
    const ssize_t n = ::recv(fd, tmp.data(), tmp.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return {};  // reset
    if (n == 0) {
      eof = true;
      continue;
    }
    buf.append(tmp.data(), static_cast<size_t>(n));
  }
}

// One request on a connection of its own: its answer, and how long it took.
Answer Once(const std::string& socket, const std::string& request, std::chrono::seconds limit, size_t most,
            double* ms = nullptr, bool keepBody = false) {
  const auto t0 = Clock::now();
  Answer a;
  const int fd = Open(socket, limit);
  if (fd >= 0) {
    std::string buf;
    // A server that refuses a body answers before it is all sent, then
    // closes: its answer is read all the same.
    bench::unixhttp::SendAll(fd, request);
    a = ReadBy(fd, buf, t0 + limit, most, keepBody);
    ::close(fd);
  }
  if (ms) *ms = Ms(Clock::now() - t0);
  return a;
}

// A keep-alive client; a new connection when the server closed the last.
class KeepAlive {
 public:
  explicit KeepAlive(std::string socket) : socket_(std::move(socket)) {}
  ~KeepAlive() { Close(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  // The answer's status (0: none), tried once more on a new connection when
  // the old one had failed before its answer began.
  int Call(const std::string& req, std::chrono::seconds limit, size_t most) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = fd_ >= 0;
      if (fd_ < 0 && (fd_ = Open(socket_, limit)) < 0) return 0;
      buf_.clear();
      bench::unixhttp::SendAll(fd_, req);  // an early answer is read all the same
      const Answer a = ReadBy(fd_, buf_, Clock::now() + limit, most);
      if (a.status == 0) Close();
      if (a.status != 0 || !reused) return a.status;
    }
    return 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string socket_;
  int fd_ = -1;
  std::string buf_;
};

// ---------------------------------------------------------------------------
// The requests.

constexpr const char* kIntrospection = "com.tarvik.quarn.std.introspection.service";

std::string JsonRpc(const std::string& body, bool close = false, const std::string& session = "") {
  return "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
         (session.empty() ? std::string() : "tarvik-api-session-id: " + session + "\r\n") +
         (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The introspection service list (a small answer), with a "padding" member
// of padBytes that the call's reader skips.
std::string ListCall(size_t padBytes = 0, bool close = false) {
  std::string body = R"({"jsonrpc":"2.0","id":"1","method":"invoke",)";
  if (padBytes > 0) body += R"("padding":")" + std::string(padBytes, 'p') + R"(",)";
  body += R"("params":{"serviceId":")" + std::string(kIntrospection) +
          R"(","operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";
  return JsonRpc(body, close);
}

// The answer phase's call: the introspection get of a service whose name
// is 245,000 bytes; no such service exists, and the not-found answer
// carries the name twice (some 490 KB, chunked).
constexpr const char* kAnswerText = "introspection get of an unknown 245,000-byte service name, whose not-found "
                                    "answer names it twice";
std::string AnswerCall() {
  return JsonRpc(R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":")" +
                     std::string(kIntrospection) +
                     R"(","operationId":"get","input":{"STRUCTURE":{"operation-input":{"id":")" +
                     std::string(245'000, 'n') + R"("}}},"ctx":{"appCtx":{}}}})",
                 false, "s-bench");
}

// Waits up to a minute for the API to answer (it is wired some seconds
// after the socket accepts).
bool WaitReady(const std::string& socket) {
  const std::string req = ListCall();
  for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
    if (Once(socket, req, 5s, 1 << 20).status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "the service did not answer an introspection call within 60 s\n");
  return false;
}

// ---------------------------------------------------------------------------
// Figures.

std::string Mmm(std::vector<double> v, const char* fmt) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char out[128];
  const double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  const std::string f = std::string(fmt) + "/" + fmt + "/" + fmt;
  std::snprintf(out, sizeof out, f.c_str(), v.front(), med, v.back());
  return out;
}

struct Row {
  explicit Row(std::string l, const char* f = "%.1f") : label(std::move(l)), fmt(f) {}
  std::string label;
  std::vector<double> a, b;  // one value a round
  const char* fmt;
};

// A table: min/median/max of each side and of the ratio b/a, a round's
// ratio left out where a is 0.
void Table(const std::string& nameA, const std::string& nameB, const std::vector<Row>& rows) {
  std::printf("  %-38s %-24s %-24s %s\n", "min/median/max", nameA.c_str(), nameB.c_str(),
              (nameB + "/" + nameA).c_str());
  for (const Row& r : rows) {
    std::vector<double> ratio;
    for (size_t i = 0; i < std::min(r.a.size(), r.b.size()); ++i) {
      if (r.a[i] != 0) ratio.push_back(r.b[i] / r.a[i]);
    }
    std::printf("  %-38s %-24s %-24s %s\n", r.label.c_str(), Mmm(r.a, r.fmt).c_str(), Mmm(r.b, r.fmt).c_str(),
                Mmm(ratio, "%.2f").c_str());
  }
  std::fflush(stdout);
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string Statuses(const std::map<int, long>& byStatus) {
  std::string out;
  for (const auto& [s, n] : byStatus) out += (out.empty() ? "" : " ") + std::to_string(n) + "x" + std::to_string(s);
  return out.empty() ? "none" : out;
}

struct Side {
  std::string name;  // "old", "new"
  std::string zelc;
};

struct Options {
  std::string src;
  Side sides[2];
  std::string only;
  int rounds = 0;      // 0: each phase's own
  int settle = 60;     // s after the burst
  int readSecs = 30;   // s of the readers
};

int RoundsOf(const Options& o, int own) { return o.rounds > 0 ? o.rounds : own; }

// ---------------------------------------------------------------------------
// body, answer: one keep-alive client for a while.

struct CallRun {
  double cpuMsPerCall = 0, perSecond = 0;
  long calls = 0, failed = 0;
};

CallRun CallFor(const Service& s, const std::string& req, double seconds, size_t most) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  KeepAlive c(s.socket());
  CallRun r;
  const long cpu0 = CpuTicks(s.pid());
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    ++(c.Call(req, 30s, most) == 200 ? r.calls : r.failed);
  }
  const double took = Seconds(Clock::now() - t0);
  const long cpu1 = CpuTicks(s.pid());
  r.perSecond = r.calls / took;
  r.cpuMsPerCall = r.calls > 0 && cpu0 >= 0 && cpu1 >= 0 ? (cpu1 - cpu0) * 1000.0 / tick / r.calls : 0;
  return r;
}

// Both services started at once, the calls alternating between them round
// after round. The answer phase has a second call beside its own: the
// service list with a padding member that makes its request as long as the
// answer call's, so that the answer's own cost shows apart from the
// request's.
bool PhaseCalls(const Options& o, const std::string& phase) {
  const bool body = phase == "body";
  const int rounds = RoundsOf(o, 5);
  constexpr double kSeconds = 3;
  constexpr size_t kMost = 64u << 20;
  Service svc[2];
  for (int i = 0; i < 2; ++i) {
    if (!svc[i].Start(o.sides[i].zelc, o.src, "http-load-" + phase) || !WaitReady(svc[i].socket())) return false;
  }
  struct Call {
    std::string label, request;
    size_t answerBytes = 0;
  };
  std::vector<Call> calls;
  if (body) {
    // Sizes ten times apart, so that a cost growing faster than the body
    // shows.
    calls.push_back({"1 MB body", ListCall(1'000'000)});
    calls.push_back({"100 KB body", ListCall(100'000)});
    calls.push_back({"10 MB body", ListCall(10'000'000)});
  } else {
    calls.push_back({"490 KB answer", AnswerCall()});
    const size_t small = ListCall().size();
    calls.push_back({"same body, 1.7 KB answer", ListCall(calls[0].request.size() - small - 13)});
  }
  for (Call& c : calls) {
    const Answer a = Once(svc[0].socket(), c.request, 30s, kMost);
    if (a.status != 200) {
      std::fprintf(stderr, "%s: the call answered %d\n", phase.c_str(), a.status);
      return false;
    }
    c.answerBytes = a.bodyBytes;
  }
  std::printf("\n== %s: %s, one keep-alive client, %.0f s a round, %d rounds\n", phase.c_str(),
              body ? "JSON-RPC introspection list with a padding member of 1 MB (and 100 KB, 10 MB)" : kAnswerText,
              kSeconds, rounds);
  for (const Call& c : calls) {
    std::printf("  %s: request %zu bytes, answer %zu bytes\n", c.label.c_str(), c.request.size(), c.answerBytes);
  }
  std::vector<Row> rows;
  std::vector<long> failed(2 * calls.size(), 0);
  for (const Call& c : calls) {
    rows.emplace_back(c.label + ": CPU ms/call", "%.3f");
    rows.emplace_back(c.label + ": calls/s", "%.0f");
    for (auto& s : svc) CallFor(s, c.request, 1, kMost);  // warm
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < calls.size(); ++k) {
      for (int i = 0; i < 2; ++i) {
        const CallRun got = CallFor(svc[i], calls[k].request, kSeconds, kMost);
        (i == 0 ? rows[2 * k].a : rows[2 * k].b).push_back(got.cpuMsPerCall);
        (i == 0 ? rows[2 * k + 1].a : rows[2 * k + 1].b).push_back(got.perSecond);
        failed[2 * k + static_cast<size_t>(i)] += got.failed;
      }
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  for (size_t k = 0; k < calls.size(); ++k) {
    std::printf("  %s: calls not answered 200: %s %ld, %s %ld\n", calls[k].label.c_str(), o.sides[0].name.c_str(),
                failed[2 * k], o.sides[1].name.c_str(), failed[2 * k + 1]);
  }
  return true;
}

// ---------------------------------------------------------------------------
// burst: 100 bodies of 4 MB at once, then the memory kept.

struct BurstRun {
  double wallS = 0, peakMb = 0, beforeMb = 0, settledMb = 0;
  std::map<int, long> statuses;
};

bool Burst(const Options& o, const Side& side, int settle, BurstRun* out) {
  constexpr int kClients = 100;
  constexpr size_t kBody = 4u << 20;
  Service s;
  if (!s.Start(side.zelc, o.src, "http-load-burst") || !WaitReady(s.socket())) return false;
  const std::string req = ListCall(kBody - 300, true);
  const pid_t pid = s.pid();
  out->beforeMb = StatusField(pid, "VmRSS") / 1024.0;
  const bool hwm = ResetPeak(pid);
  std::mutex mu;
  std::vector<Clock::time_point> ends;
  std::latch go(1);
  Clock::time_point t0;
  {
    Sampler rss([pid] { return StatusField(pid, "VmRSS"); }, 5ms);
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        go.wait();
        const Answer a = Once(s.socket(), req, 120s, 1 << 20);
        std::lock_guard l(mu);
        ++out->statuses[a.status];
        ends.push_back(Clock::now());
      });
    }
    t0 = Clock::now();
    go.count_down();
    clients.clear();  // joins
    out->peakMb = std::max(rss.Most(), hwm ? StatusField(pid, "VmHWM") : -1L) / 1024.0;
  }
  out->wallS = Seconds(*std::max_element(ends.begin(), ends.end()) - t0);
  // What the allocator keeps once the bodies are gone: a fixed wait is the
  // figure itself here.
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  out->settledMb = StatusField(pid, "VmRSS") / 1024.0;
  return true;
}

bool PhaseBurst(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== burst: 100 connections at once each send a 4 MB JSON-RPC body (Connection: close), %d rounds; "
              "resident memory %d s after it\n",
              rounds, o.settle);
  std::fflush(stdout);
  Row wall{"burst wall time s", "%.2f"}, peak{"peak RSS MB"}, before{"RSS before MB"},
      settled{"RSS " + std::to_string(o.settle) + " s after MB"}, refused{"answered 503 (of 100)", "%.0f"},
      otherwise{"other than 200 or closed (of 100)", "%.0f"};
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      BurstRun got;
      if (!Burst(o, o.sides[i], o.settle, &got)) return false;
      std::printf("  round %d %s: %.2f s, peak %.0f MB, after %.0f MB, answers %s\n", r + 1,
                  o.sides[i].name.c_str(), got.wallS, got.peakMb, got.settledMb, Statuses(got.statuses).c_str());
      std::fflush(stdout);
      (i == 0 ? wall.a : wall.b).push_back(got.wallS);
      (i == 0 ? peak.a : peak.b).push_back(got.peakMb);
      (i == 0 ? before.a : before.b).push_back(got.beforeMb);
      (i == 0 ? settled.a : settled.b).push_back(got.settledMb);
      long n503 = 0, other = 0;
      for (const auto& [st, n] : got.statuses) {
        if (st == 503) n503 += n;
        else if (st != 200) other += n;  // 0: closed without an answer
      }
      (i == 0 ? refused.a : refused.b).push_back(static_cast<double>(n503));
      (i == 0 ? otherwise.a : otherwise.b).push_back(static_cast<double>(other));
    }
  }
  Table(o.sides[0].name, o.sides[1].name, {wall, before, peak, settled, refused, otherwise});
  return true;
}

// ---------------------------------------------------------------------------
// readers: slow readers of a web client file beside introspection calls.

constexpr size_t kFileBytes = 4u << 20;
constexpr const char* kFileName = "slow-reader.bin";

// Readers that each take quota bytes every 0.1 s of a file, asking again
// when one read is whole; one thread serves them all.
class SlowReaders {
 public:
  SlowReaders(std::string socket, int count, size_t quota) : socket_(std::move(socket)), quota_(quota) {
    readers_.resize(static_cast<size_t>(count));
    t_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~SlowReaders() { Stop(); }
  void Stop() {
    if (!t_.joinable()) return;
    t_.request_stop();
    t_.join();
    for (auto& r : readers_) CloseReader(r);
  }
  size_t bytes = 0;
  long whole = 0, cut = 0, refused = 0;
  long cutBeforeHead = 0;       // of cut: closed before an answer's head
  std::map<int, long> refusals;  // of cut: answers other than 200, by status

 private:
  struct Reader {
    int fd = -1;
    std::string head;
    size_t body = 0, length = 0;
    bool inBody = false;
  };
  void CloseReader(Reader& r) {
    if (r.fd >= 0) ::close(r.fd);
    r = Reader{};
  }
  void Begin(Reader& r) {
    r.fd = Open(socket_, 1s);
    if (r.fd < 0) {
      ++refused;
      return;
    }
    const std::string req = std::string("GET /lcm-ui/") + kFileName + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (!bench::unixhttp::SendAll(r.fd, req)) {
      ++cut;
      CloseReader(r);
    }
  }
  // Takes up to quota bytes without waiting; false when the read ended.
  bool Take(Reader& r, std::vector<char>& tmp) {
    size_t left = quota_;
    while (left > 0) {
      const ssize_t n = ::recv(r.fd, tmp.data(), std::min(left, tmp.size()), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) {
        ++cut;
        cutBeforeHead += !r.inBody;
        return false;
      }
      left -= static_cast<size_t>(n);
      bytes += static_cast<size_t>(n);
      size_t at = 0;
      if (!r.inBody) {
        r.head.append(tmp.data(), static_cast<size_t>(n));
        const size_t end = r.head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (r.head.size() > 65536) return ++cut, false;
          continue;
        }
        std::string h = r.head.substr(0, end);
        std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t cl = h.find("\r\ncontent-length:");
        if (r.head.compare(0, 12, "HTTP/1.1 200") != 0 || cl == std::string::npos) {
          ++refusals[std::atoi(r.head.c_str() + 9)];
          return ++cut, false;
        }
        r.length = std::strtoul(h.c_str() + cl + 17, nullptr, 10);
        r.inBody = true;
        r.body = r.head.size() - end - 4;
        at = static_cast<size_t>(n);
      }
      if (at == 0) r.body += static_cast<size_t>(n);
      if (r.body >= r.length) {
        ++whole;
        return false;
      }
    }
    return true;
  }
  void Run(std::stop_token stop) {
    std::vector<char> tmp(64 * 1024);
    for (auto& r : readers_) Begin(r);
    auto next = Clock::now();
    while (!stop.stop_requested()) {
      for (auto& r : readers_) {
        if (r.fd < 0) {
          Begin(r);
          continue;
        }
        if (!Take(r, tmp)) {
          CloseReader(r);
          Begin(r);
        }
      }
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::string socket_;
  size_t quota_;
  std::vector<Reader> readers_;
  std::jthread t_;
};

struct ReadersRun {
  long calls = 0, lost = 0, refusedCalls = 0, threadsPeak = 0;
  double p50 = 0, p99 = 0, max = 0, readMbPerS = 0;
  long whole = 0, cut = 0, cutBeforeHead = 0;
  std::map<int, long> refusals;
};

bool Readers(const Options& o, const Side& side, ReadersRun* out) {
  Service s;
  const bool up = s.Start(side.zelc, o.src, "http-load-readers", [](const fs::path& root) {
    std::ofstream(root / "var/lib/tarvik-zelc/operator/current/htdocs/webapp" / kFileName, std::ios::binary)
        << std::string(kFileBytes, 'f');
  });
  if (!up || !WaitReady(s.socket())) return false;
  {
    const Answer a = Once(s.socket(), std::string("GET /lcm-ui/") + kFileName + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
                          30s, kFileBytes + 4096);
    if (a.status != 200 || a.bodyBytes != kFileBytes) {
      std::fprintf(stderr, "the web client's file answered %d with %zu bytes\n", a.status, a.bodyBytes);
      return false;
    }
  }
  const pid_t pid = s.pid();
  Sampler threads([pid] { return StatusField(pid, "Threads"); }, 50ms);
  const std::string call = ListCall();
  std::mutex mu;
  std::vector<double> times;
  std::map<int, long> statuses;
  {
    SlowReaders readers(s.socket(), 200, 17'000);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(1s);  // the readers are under way first
    std::vector<std::jthread> callers;
    const auto end = t0 + std::chrono::seconds(o.readSecs);
    for (auto next = Clock::now(); next < end; next += 200ms) {
      std::this_thread::sleep_until(next);
      callers.emplace_back([&] {
        double ms = 0;
        const Answer a = Once(s.socket(), call, 10s, 1 << 20, &ms);
        std::lock_guard l(mu);
        ++statuses[a.status];
        if (a.status == 200) times.push_back(ms);
      });
    }
    callers.clear();  // each ends within its 10 s
    const double took = Seconds(Clock::now() - t0);
    readers.Stop();
    out->readMbPerS = readers.bytes / took / 1e6;
    out->whole = readers.whole;
    out->cut = readers.cut;
    out->cutBeforeHead = readers.cutBeforeHead;
    out->refusals = readers.refusals;
  }
  for (const auto& [st, n] : statuses) {
    out->calls += n;
    if (st == 0) out->lost += n;
    else if (st != 200) out->refusedCalls += n;
  }
  out->p50 = Pct(times, 0.5);
  out->p99 = Pct(times, 0.99);
  out->max = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
  out->threadsPeak = threads.Most();
  return true;
}

bool PhaseReaders(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== readers: 200 readers of a 4 MB web client file at 170 KB/s each, beside an introspection call "
              "every 0.2 s (10 s limit) for %d s, %d rounds\n",
              o.readSecs, rounds);
  std::fflush(stdout);
  Row lost{"calls lost", "%.0f"}, p50{"call p50 ms", "%.1f"}, p99{"call p99 ms", "%.1f"},
      thr{"zelc threads peak", "%.0f"}, mb{"readers' MB/s (all)"}, whole{"reads whole", "%.0f"},
      cut{"reads cut off", "%.0f"};
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      ReadersRun got;
      if (!Readers(o, o.sides[i], &got)) return false;
      std::printf("  round %d %s: calls %ld, lost %ld, other than 200 %ld, p50 %.1f p99 %.1f max %.1f ms, threads "
                  "peak %ld, readers %.1f MB/s, reads whole %ld cut %ld (before the head %ld, answers not 200: %s)\n",
                  r + 1, o.sides[i].name.c_str(), got.calls, got.lost, got.refusedCalls, got.p50, got.p99, got.max,
                  got.threadsPeak, got.readMbPerS, got.whole, got.cut, got.cutBeforeHead,
                  got.refusals.empty() ? "none" : Statuses(got.refusals).c_str());
      std::fflush(stdout);
      (i == 0 ? lost.a : lost.b).push_back(got.lost);
      (i == 0 ? p50.a : p50.b).push_back(got.p50);
      (i == 0 ? p99.a : p99.b).push_back(got.p99);
      (i == 0 ? thr.a : thr.b).push_back(got.threadsPeak);
      (i == 0 ? mb.a : mb.b).push_back(got.readMbPerS);
      (i == 0 ? whole.a : whole.b).push_back(got.whole);
      (i == 0 ? cut.a : cut.b).push_back(got.cut);
    }
  }
  Table(o.sides[0].name, o.sides[1].name, {lost, p50, p99, thr, mb, whole, cut});
  return true;
}

// ---------------------------------------------------------------------------
// holders: unfinished bodies beside root's bundle imports.

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

// Gzip without compression, so that the upload's size follows the
// bundle's.
std::string GzipStored(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_NO_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The import's JSON body of exactly bytes: a bundle of one release whose
// interoperability entries fill it, padded with spaces.
std::string ImportBody(size_t bytes, const std::string& checksum) {
  const std::string head = R"({"products":[{"productId":1,"productName":"Korvane",)"
                           R"("releases":[{"releaseId":1,"version":"9.0.0","interops":[)";
  const std::string tail = R"(]}]}],"metadata":{"size":1,"checksum":")" + checksum + R"(","timestamp":1}})";
  // base64 of stored gzip: 4/3 of the text and a little.
  const size_t text = bytes * 3 / 4 - 4096;
  std::string s = head;
  for (long i = 0; s.size() + tail.size() + 80 < text; ++i) {
    if (i) s += ',';
    s += R"({"releaseId":)" + std::to_string(i) + R"(,"version":"8.0.)" + std::to_string(i % 100) +
         R"(","productId":2,"compatible":true})";
  }
  std::string body = R"({"data":")" + Base64(GzipStored(s + tail)) + R"("})";
  if (body.size() < bytes) body.append(bytes - body.size(), ' ');
  return body;
}

// The value of "key": "..." in a flat JSON text.
std::string Field(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  at = json.find('"', json.find(':', at) + 1);
  if (at == std::string::npos) return "";
  return json.substr(at + 1, json.find('"', at + 1) - at - 1);
}

std::string Rest(const std::string& method, const std::string& target, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + bench::SandboxedZelc::kSessionField;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

// One import as root: the answer's status and, when accepted, its task's
// end ("SUCCEEDED", "FAILED", "TIMEOUT").
std::string Import(const std::string& socket, const std::string& body) {
  Answer a = Once(socket, Rest("PUT", "/lcm/rest/korvane/lcm/interop/bundle?tvk-task=true", body), 60s, 1 << 20,
                  nullptr, true);
  std::string out = std::to_string(a.status);
  if (a.status != 202 || a.body.size() < 3) return out;
  const std::string id = a.body.substr(1, a.body.size() - 2);
  for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
    const Answer t = Once(socket, Rest("GET", "/lcm/rest/pqy/tasks/" + id, ""), 10s, 1 << 20, nullptr, true);
    const std::string status = Field(t.body, "status");
    if (status == "SUCCEEDED" || status == "FAILED") return out + " " + status;
    std::this_thread::sleep_for(50ms);
  }
  return out + " TIMEOUT";
}

// Connections that each send part of a body declaring more, then a byte
// every 10 s; notes what the server answers them.
class Holders {
 public:
  Holders(const std::string& socket, int count, size_t declared, size_t sent) {
    fds_.assign(static_cast<size_t>(count), -1);
    const std::string head = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
    const std::string part = head + std::string(sent, ' ');
    {
      std::vector<std::jthread> senders;
      for (size_t i = 0; i < fds_.size(); ++i) {
        senders.emplace_back([&, i] {
          const int fd = Open(socket, 30s);
          if (fd < 0) return;
          fds_[i] = fd;
          if (!bench::unixhttp::SendAll(fd, part)) ++cutSending;
        });
      }
    }
    for (int fd : fds_) connected += fd >= 0;
    // Sent is not yet read: wait (at most 30 s) until the server has taken
    // every byte, or closed.
    const auto t0 = Clock::now();
    for (bool queued = true; queued && Clock::now() - t0 < 30s;) {
      queued = false;
      for (int fd : fds_) {
        int n = 0;
        if (fd >= 0 && ::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0) queued = true;
      }
      if (queued) std::this_thread::sleep_for(10ms);
    }
    takenS = Seconds(Clock::now() - t0);
    t_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Holders() {
    t_.request_stop();
    if (t_.joinable()) t_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  long connected = 0;
  std::atomic<long> cutSending{0};
  double takenS = 0;  // from the end of the sends to the server's taking them
  // The answers the holders got (0: closed without one), and how many are
  // still open.
  std::map<int, long> Answered(long* open) {
    std::lock_guard l(mu_);
    *open = 0;
    for (size_t i = 0; i < fds_.size(); ++i) *open += fds_[i] >= 0 && !done_[i];
    return answered_;
  }

 private:
  void Run(std::stop_token stop) {
    done_.assign(fds_.size(), false);
    std::vector<std::string> bufs(fds_.size());
    auto nextByte = Clock::now() + 10s;
    std::vector<char> tmp(16384);
    while (!stop.stop_requested()) {
      std::vector<pollfd> ps;
      std::vector<size_t> which;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] >= 0 && !done_[i]) ps.push_back({fds_[i], POLLIN, 0}), which.push_back(i);
      }
      ::poll(ps.data(), ps.size(), 100);
      std::lock_guard l(mu_);
      for (size_t k = 0; k < ps.size(); ++k) {
        if (!(ps[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const size_t i = which[k];
        const ssize_t n = ::recv(fds_[i], tmp.data(), tmp.size(), MSG_DONTWAIT);
        if (n > 0) {
          bufs[i].append(tmp.data(), static_cast<size_t>(n));
          if (bufs[i].size() > 65536) bufs[i].resize(65536);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        done_[i] = true;
        ++answered_[bufs[i].compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(bufs[i].c_str() + 9) : 0];
      }
      if (Clock::now() >= nextByte) {
        for (size_t i = 0; i < fds_.size(); ++i) {
          if (fds_[i] >= 0 && !done_[i]) ::send(fds_[i], " ", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        nextByte += 10s;
      }
    }
  }
  std::vector<int> fds_;
  std::vector<bool> done_;
  std::mutex mu_;
  std::map<int, long> answered_;
  std::jthread t_;
};

struct HoldersRun {
  std::vector<std::string> imports;  // "2 MB: 202 SUCCEEDED", ...
  long accepted = 0, succeeded = 0, connected = 0, cutSending = 0, open = 0;
  double takenS = 0, heldMb = 0;
  std::map<int, long> holderAnswers;
  double rssMb = 0;
};

bool HoldersAndImports(const Options& o, const Side& side, const std::vector<std::pair<size_t, std::string>>& bodies,
                       HoldersRun* out) {
  Service s;
  if (!s.Start(side.zelc, o.src, "http-load-holders") || !WaitReady(s.socket())) return false;
  const pid_t pid = s.pid();
  Holders holders(s.socket(), 255, 16'000'000, 1'000'000);
  out->connected = holders.connected;
  out->cutSending = holders.cutSending.load();
  out->takenS = holders.takenS;
  out->heldMb = StatusField(pid, "VmRSS") / 1024.0;
  for (const auto& [size, body] : bodies) {
    for (int t = 0; t < 3; ++t) {
      const std::string got = Import(s.socket(), body);
      out->accepted += got.rfind("202", 0) == 0;
      out->succeeded += got.find("SUCCEEDED") != std::string::npos;
      out->imports.push_back(std::to_string(size / 1'000'000) + " MB: " + got);
    }
  }
  out->rssMb = StatusField(pid, "VmRSS") / 1024.0;
  out->holderAnswers = holders.Answered(&out->open);
  return true;
}

bool PhaseHolders(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== holders: 255 connections each hold 1,000,000 bytes of a body declaring 16 MB (a byte every 10 s), "
              "beside root's 2 MB and 10 MB bundle imports, 3 tries each, %d rounds\n",
              rounds);
  std::fflush(stdout);
  const std::vector<std::pair<size_t, std::string>> bodies = {{2'000'000, ImportBody(2'000'000, "bench-2mb")},
                                                              {10'000'000, ImportBody(10'000'000, "bench-10mb")}};
  Row accepted{"imports accepted (of 6)", "%.0f"}, succeeded{"imports succeeded (of 6)", "%.0f"},
      open{"holders still open (of 255)", "%.0f"};
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      HoldersRun got;
      if (!HoldersAndImports(o, o.sides[i], bodies, &got)) return false;
      std::string imports;
      for (const auto& t : got.imports) imports += (imports.empty() ? "" : ", ") + t;
      std::printf("  round %d %s: imports %s; holders connected %ld, cut while sending %ld, taken in %.1f s (RSS %.0f "
                  "MB), answered %s, still open %ld; RSS after %.0f MB\n",
                  r + 1, o.sides[i].name.c_str(), imports.c_str(), got.connected, got.cutSending, got.takenS,
                  got.heldMb, Statuses(got.holderAnswers).c_str(), got.open, got.rssMb);
      std::fflush(stdout);
      (i == 0 ? accepted.a : accepted.b).push_back(got.accepted);
      (i == 0 ? succeeded.a : succeeded.b).push_back(got.succeeded);
      (i == 0 ? open.a : open.b).push_back(got.open);
    }
  }
  Table(o.sides[0].name, o.sides[1].name, {accepted, succeeded, open});
  return true;
}

// ---------------------------------------------------------------------------
// flood: unfinished bodies that keep the server's bound on bodies being read
// full, opened again when cut, beside root's slow bundle import.

constexpr int kFloodConns = 255;
constexpr size_t kFloodFirst = 1u << 20;
constexpr size_t kImportBytes = 10'000'000;
constexpr size_t kImportWrite = 64 * 1024;
constexpr double kImportRate = 200'000;  // bytes/s

// Anonymous connections that each send the head of a body declaring 16 MB
// and its first MiB, then a byte every 0.5 s. One thread drives them all,
// non-blocking, so that a server that stops reading holds no sender. With
// resend, a connection the server cut (answered or closed) is opened again
// and sends its MiB again.
class Flood {
 public:
  Flood(std::string socket, int count, bool resend) : socket_(std::move(socket)), resend_(resend) {
    part_ = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 16000000\r\n\r\n" +
            std::string(kFloodFirst, ' ');
    slots_.resize(static_cast<size_t>(count));
    t_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  void Stop() {
    if (!t_.joinable()) return;
    t_.request_stop();
    t_.join();
    for (Slot& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
    }
  }
  // Waits at most limit until every connection has sent its first MiB and
  // the server has taken it (a flood the server keeps cutting never is);
  // the seconds it took, or -1.
  double WaitFilled(Clock::duration limit) {
    const auto t0 = Clock::now();
    while (unfilled_.load() != 0) {
      if (Clock::now() - t0 >= limit) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return Seconds(Clock::now() - t0);
  }
  std::atomic<long> resends{0};     // connections opened again after a cut
  std::atomic<long> openFailed{0};  // connects refused (tried again)
  // The cuts by the server's answer (0: closed without one), and the
  // connections open now.
  std::map<int, long> Cuts(long* open) {
    std::lock_guard l(mu_);
    *open = open_;
    return cuts_;
  }

 private:
  struct Slot {
    int fd = -1;
    size_t sent = 0;
    bool gone = false, opened = false;
    std::string got;
  };

  void Cut(Slot& s) {
    const int status = s.got.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(s.got.c_str() + 9) : 0;
    ::close(s.fd);
    s.fd = -1;
    s.got.clear();
    s.gone = !resend_;
    std::lock_guard l(mu_);
    ++cuts_[status];
  }

  void Open(Slot& s) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socket_.c_str(), std::min(socket_.size() + 1, sizeof a.sun_path - 1));
    // A unix socket's connect does not wait: a full backlog refuses it at
    // once, and the next turn tries again.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      ++openFailed;
      return;
    }
    s.fd = fd;
    s.sent = 0;
    if (s.opened) ++resends;
    s.opened = true;
  }

  void Run(std::stop_token stop) {
    std::vector<char> tmp(16384);
    std::vector<pollfd> ps;
    std::vector<size_t> which;
    auto nextByte = Clock::now() + 500ms;
    while (!stop.stop_requested()) {
      ps.clear();
      which.clear();
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0 && !s.gone) Open(s);
        if (s.fd < 0) continue;
        ps.push_back({s.fd, static_cast<short>(POLLIN | (s.sent < part_.size() ? POLLOUT : 0)), 0});
        which.push_back(i);
      }
      ::poll(ps.data(), ps.size(), 50);
      for (size_t k = 0; k < ps.size(); ++k) {
        Slot& s = slots_[which[k]];
        if (ps[k].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(s.fd, tmp.data(), tmp.size(), MSG_DONTWAIT);
          if (n > 0) {
            if (s.got.size() < 4096) s.got.append(tmp.data(), static_cast<size_t>(n));
            // A head is the server's last word on an unfinished body.
            if (s.got.find("\r\n\r\n") != std::string::npos) Cut(s);
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            Cut(s);
          }
          if (s.fd < 0) continue;
        }
        if ((ps[k].revents & POLLOUT) && s.sent < part_.size()) {
          const ssize_t n = ::send(s.fd, part_.data() + s.sent, part_.size() - s.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) s.sent += static_cast<size_t>(n);
          else if (n < 0 && errno != EAGAIN && errno != EINTR) Cut(s);
        }
      }
      const auto now = Clock::now();
      if (now >= nextByte) {
        for (Slot& s : slots_) {
          if (s.fd < 0 || s.sent < part_.size()) continue;
          if (::send(s.fd, " ", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EINTR) Cut(s);
        }
        nextByte = std::max(nextByte + 500ms, now + 100ms);
      }
      long unfilled = 0, open = 0;
      for (Slot& s : slots_) {
        if (s.fd < 0) {
          unfilled += !s.gone;
          continue;
        }
        ++open;
        int queued = 0;
        unfilled += s.sent < part_.size() || (::ioctl(s.fd, SIOCOUTQ, &queued) == 0 && queued > 0);
      }
      unfilled_ = unfilled;
      std::lock_guard l(mu_);
      open_ = open;
    }
  }

  std::string socket_;
  bool resend_;
  std::string part_;
  std::vector<Slot> slots_;  // the thread's own until it is joined
  std::atomic<long> unfilled_{1};
  std::mutex mu_;
  std::map<int, long> cuts_;
  long open_ = 0;
  std::jthread t_;
};

struct ImportTry {
  int status = 0;  // 0: closed or no answer by the deadline
  size_t sent = 0;  // body bytes written when the answer (or the close) came
  bool early = false;
  double seconds = 0;
  std::string task;  // the task's end when accepted
};

// Root's import with its body written at kImportRate in writes of
// kImportWrite, pausing pause after each MB, and its answer watched for
// between writes, so that one before the whole body shows how far the
// upload got; all within limit.
ImportTry SlowImport(const std::string& socket, const std::string& body, Clock::duration pause,
                     Clock::duration limit) {
  ImportTry out;
  const auto t0 = Clock::now();
  const auto deadline = t0 + limit;
  const std::string req = Rest("PUT", "/lcm/rest/korvane/lcm/interop/bundle?tvk-task=true", body);
  const std::string head = req.substr(0, req.size() - body.size());
  const int fd = Open(socket, 10s);
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The head goes first, on its own; then each write is due its bytes'
  // worth of the rate after the one before, plus a pause after each MB.
  size_t off = 0;
  const std::string* what = &head;
  auto due = t0;
  size_t writeStart = 0, writeEnd = 0;
  while (Clock::now() < deadline) {
    const bool inHead = what == &head;
    const bool sendable = off < what->size() && (inHead || Clock::now() >= due);
    const auto wake = sendable ? Clock::now() : std::min(due, deadline);
    pollfd p{fd, static_cast<short>(POLLIN | (sendable ? POLLOUT : 0)), 0};
    const long waitMs = std::max(0L, static_cast<long>(Ms(wake - Clock::now())) + 1);
    if (::poll(&p, 1, sendable ? 1000 : static_cast<int>(std::min(waitMs, 1000L))) < 0 && errno != EINTR) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // answered or closed
    if (!sendable || !(p.revents & POLLOUT)) continue;
    if (!inHead && writeEnd <= off) writeStart = off, writeEnd = std::min(off + kImportWrite, body.size());
    const size_t end = inHead ? head.size() : writeEnd;
    const ssize_t n = ::send(fd, what->data() + off, end - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;  // closed: its answer, if any, is read below
    off += static_cast<size_t>(n);
    if (inHead) {
      if (off == head.size()) what = &body, off = 0, due = Clock::now();
      continue;
    }
    out.sent = off;
    if (off < writeEnd) continue;
    if (off == body.size()) break;
    due += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(writeEnd - writeStart) / kImportRate));
    if (writeStart / 1'000'000 != writeEnd / 1'000'000) due += pause;
  }
  out.early = what != &body || off < body.size();
  std::string buf;
  const Answer a = ReadBy(fd, buf, deadline, 1 << 20, true);
  ::close(fd);
  out.status = a.status;
  out.seconds = Seconds(Clock::now() - t0);
  if (a.status != 202 || a.body.size() < 3) return out;
  const std::string id = a.body.substr(1, a.body.size() - 2);
  out.task = "TIMEOUT";
  while (Clock::now() < deadline) {
    const Answer t = Once(socket, Rest("GET", "/lcm/rest/pqy/tasks/" + id, ""), 10s, 1 << 20, nullptr, true);
    const std::string status = Field(t.body, "status");
    if (status == "SUCCEEDED" || status == "FAILED") {
      out.task = status;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return out;
}

// The flood holds a descriptor a connection, and a cut one is closed
// before it is opened again: the limit must leave room for the rest.
bool RoomForFlood() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  constexpr rlim_t need = kFloodConns + 128;
  if (r.rlim_cur >= need) return true;
  r.rlim_cur = std::min(r.rlim_max, need);
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur < need) {
    std::fprintf(stderr, "flood: the descriptor limit (%lu) leaves no room for %d connections\n",
                 static_cast<unsigned long>(r.rlim_cur), kFloodConns);
    return false;
  }
  return true;
}

struct FloodVariant {
  const char* name;
  const char* tag;  // the table's
  bool resend;
  Clock::duration pause;
};

constexpr FloodVariant kFloodVariants[] = {
    {"re-sending flood, steady upload", "re-sending, steady", true, Clock::duration::zero()},
    {"re-sending flood, upload pausing 1.5 s a MB", "re-sending, pausing", true, 1500ms},
    {"flood without re-sending, steady upload", "not re-sending, steady", false, Clock::duration::zero()},
};

struct FloodRun {
  std::vector<ImportTry> tries;
  long accepted = 0, resends = 0, openFailed = 0, open = 0;
  double filledS = 0, filledMb = 0, peakMb = 0, rssMb = 0;
  std::map<int, long> cuts;
};

// One variant on a service of its own, so that no variant starts with
// another's leftovers.
bool FloodAndImports(const Options& o, const Side& side, const FloodVariant& v, const std::string& body,
                     FloodRun* out) {
  Service s;
  if (!s.Start(side.zelc, o.src, "http-load-flood") || !WaitReady(s.socket())) return false;
  // Raised after the service started, so that the service keeps its own.
  if (!RoomForFlood()) return false;
  const pid_t pid = s.pid();
  Sampler rss([pid] { return StatusField(pid, "VmRSS"); }, 100ms);
  Flood flood(s.socket(), kFloodConns, v.resend);
  out->filledS = flood.WaitFilled(30s);
  out->filledMb = StatusField(pid, "VmRSS") / 1024.0;
  for (int t = 0; t < 3; ++t) {
    out->tries.push_back(SlowImport(s.socket(), body, v.pause, 120s));
    out->accepted += out->tries.back().status == 202;
  }
  out->rssMb = StatusField(pid, "VmRSS") / 1024.0;
  out->peakMb = rss.Most() / 1024.0;
  flood.Stop();
  out->cuts = flood.Cuts(&out->open);
  out->resends = flood.resends.load();
  out->openFailed = flood.openFailed.load();
  return true;
}

std::string Thousands(size_t n) {
  std::string s = std::to_string(n);
  for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3) s.insert(static_cast<size_t>(at), ",");
  return s;
}

bool PhaseFlood(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== flood: %d anonymous connections each send the head of a body declaring 16 MB and 1 MiB of it, "
              "then a byte every 0.5 s (opened and sent again when cut, but in the last variant), beside root's "
              "10 MB bundle import at 200 KB/s in 64 KiB writes, 3 tries a variant, %d rounds\n",
              kFloodConns, rounds);
  std::fflush(stdout);
  const std::string body = ImportBody(kImportBytes, "bench-10mb-flood");
  std::vector<Row> rows;
  for (const FloodVariant& v : kFloodVariants) {
    rows.emplace_back(std::string(v.tag) + ": 202 (of 3)", "%.0f");
    rows.emplace_back(std::string(v.tag) + ": re-sends", "%.0f");
    rows.emplace_back(std::string(v.tag) + ": peak RSS MB", "%.0f");
  }
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      for (size_t k = 0; k < std::size(kFloodVariants); ++k) {
        const FloodVariant& v = kFloodVariants[k];
        FloodRun got;
        if (!FloodAndImports(o, o.sides[i], v, body, &got)) return false;
        std::string tries;
        for (const ImportTry& t : got.tries) {
          tries += tries.empty() ? "" : "; ";
          tries += std::to_string(t.status);
          if (t.early) tries += " after " + Thousands(t.sent) + " of " + Thousands(body.size()) + " bytes";
          if (!t.task.empty()) tries += " " + t.task;
          char secs[32];
          std::snprintf(secs, sizeof secs, " (%.1f s)", t.seconds);
          tries += secs;
        }
        char filled[64];
        if (got.filledS < 0) std::snprintf(filled, sizeof filled, "not whole within 30 s");
        else std::snprintf(filled, sizeof filled, "whole in %.1f s", got.filledS);
        std::printf("  round %d %s, %s: imports %s; 202 %ld of 3; flood %s (RSS %.0f MB), re-sends %ld, connects "
                    "refused %ld, cut %s, open at the end %ld; RSS peak %.0f MB, at the end %.0f MB\n",
                    r + 1, o.sides[i].name.c_str(), v.name, tries.c_str(), got.accepted, filled, got.filledMb,
                    got.resends, got.openFailed, Statuses(got.cuts).c_str(), got.open, got.peakMb, got.rssMb);
        std::fflush(stdout);
        (i == 0 ? rows[3 * k].a : rows[3 * k].b).push_back(static_cast<double>(got.accepted));
        (i == 0 ? rows[3 * k + 1].a : rows[3 * k + 1].b).push_back(static_cast<double>(got.resends));
        (i == 0 ? rows[3 * k + 2].a : rows[3 * k + 2].b).push_back(got.peakMb);
      }
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: zelc_http_load SOURCE_DIR OLD_ZELC NEW_ZELC [--only body|answer|burst|readers|holders|flood] "
               "[--rounds N] [--settle S] [--seconds S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  Options o;
  o.src = fs::absolute(argv[1]).string();
  o.sides[0] = {"old", fs::absolute(argv[2]).string()};
  o.sides[1] = {"new", fs::absolute(argv[3]).string()};
  for (int i = 4; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[i + 1];
    if (a == "--only") {
      o.only = v;
    } else if (a == "--rounds") {
      o.rounds = std::clamp(std::atoi(v.c_str()), 1, 50);
    } else if (a == "--settle") {
      o.settle = std::clamp(std::atoi(v.c_str()), 0, 600);
    } else if (a == "--seconds") {
      o.readSecs = std::clamp(std::atoi(v.c_str()), 2, 600);
    } else {
      return Usage();
    }
  }
  static const char* kPhases[] = {"body", "answer", "burst", "readers", "holders", "flood"};
  if (!o.only.empty() && std::find(std::begin(kPhases), std::end(kPhases), o.only) == std::end(kPhases)) {
    return Usage();
  }
  for (const Side& s : o.sides) {
    if (::access(s.zelc.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s: not an executable\n", s.zelc.c_str());
      return 2;
    }
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) ::signal(sig, OnSignal);
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("old: %s\nnew: %s\n", o.sides[0].zelc.c_str(), o.sides[1].zelc.c_str());
  bool ok = true;
  for (const char* p : kPhases) {
    if (!o.only.empty() && o.only != p) continue;
    const std::string phase = p;
    const bool done = phase == "body" || phase == "answer" ? PhaseCalls(o, phase)
                      : phase == "burst"                   ? PhaseBurst(o)
                      : phase == "readers"                 ? PhaseReaders(o)
                      : phase == "holders"                 ? PhaseHolders(o)
                                                           : PhaseFlood(o);
    if (!done) std::fprintf(stderr, "phase %s failed\n", p);
    ok = done && ok;
  }
  return ok ? 0 : 1;
}

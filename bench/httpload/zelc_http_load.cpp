// The HTTP server of the real zelc under twelve loads, one binary against
// another in the same run (an older build beside this one), rounds
// interleaved A B A B; each service in a sandbox root and a network
// namespace of its own (run as root). Build and run from the source root:
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DZELC_BENCH=ON
//   ninja -C build-rel zelc zelc_http_load
//   B=build-rel/bench/httpload/zelc_http_load
//   $B . OLD_ZELC build-rel/server/cmd/operator/zelc [--only PHASE[,PHASE...]] [--rounds N] [--settle S] [--seconds S]
//      [--rate R] [--shape silent|head]
//
// Each service has two callers handed over as sessions: root ("s-bench")
// and alice ("s-alice", signed in, no privilege). The phases (--only runs
// those named; --rounds sets every phase's rounds):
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
//   signed   attacks on the bound on the requests being read (256 MiB)
//            by alice, then the same by anonymous senders: 17 steady
//            uploads (100 KB of a body declaring 15,790,000 bytes, then
//            20 KB every 0.5 s; their claims fill the total) and 40 more
//            opened after, which wait; or 255 churning holders (the
//            flood's, re-sending). Beside each, one after another: root's
//            40 KB JSON-RPC call (status, ms), root's GET of its session
//            with the head in two writes (status), and root's 10 MB bundle
//            import, 3 tries at full speed and 3 at 200 KB/s pausing 1.5 s
//            after each MB (each try's answer). Each attack on a service
//            of its own, the two sides at once (3 rounds).
//   small    17 steady anonymous uploads beside an anonymous 40 KB
//            JSON-RPC call (status, ms); then a 1 MB call with
//            "Expect: 100-continue" that waits, and the uploads go 2 s
//            later: the time from then to its "100 Continue" and its
//            answer (3 rounds).
//   waiters  16 steady anonymous uploads hold the total; beside them
//            3,000 waiters (a body declaring 16 MB that finds no room,
//            then a byte every 20 ms) or, in the other variant, 3,000
//            unfinished heads trickling a byte every 20 ms, both opened
//            again when cut; an introspection call every 0.2 s and root's
//            login every 0.5 s for S s (--seconds, 27 at most: the window
//            closes before the waiters' 30 s wait refuses them all at
//            once): their p50/p99 and the service's CPU time (3 rounds).
//            The descriptor limit is raised for the program and the
//            services it starts.
//   fill     the connection cap (4,096) held by 4,100 anonymous
//            connections, each with a whole head (Content-Length: 1000)
//            and then a body byte every 5 s, or by 4,100 of alice's; or,
//            the service under a descriptor limit of 1,024, its
//            descriptors held by 456 GETs of the web client's 4 MB app.js
//            never read (a socket and a file each), anonymous or alice's.
//            Then root's login on a new connection, 3 tries of at most
//            10 s: their answers and times (each variant on a service of
//            its own, 3 rounds).
//   churn    the cap held by 4,100 idle anonymous connections (a GET of
//            the web client's page each, then kept alive; one cut is
//            opened again 1 s later), then 3 threads connecting and
//            closing as fast as they can for S s (--seconds, 24), beside
//            root's kept connection (a call every 2 s: how many found it
//            closed), root's login on a new connection every 2 s (201
//            within 2 s) and alice's 100 introspection calls, each on a
//            new connection (200 within 1 s): the service's CPU in cores
//            and the connects a second (3 rounds).
//   smallmem 4,000 anonymous connections each send a small unfinished
//            request, then nothing: 65,535 bytes of a 64 KiB body; the
//            same after a 65,000-byte head; a chunked body of 61,440
//            bytes and an unfinished 60,000-byte trailer line; an
//            unfinished head of 65,300 bytes. The service's resident
//            memory before, at the peak and S s (--settle, 60) after the
//            clients closed them all (each case on a service of its own,
//            3 rounds).
//   holdchurn the cap held as for churn, then 3 threads connecting without
//            sending, each holding its last 2,000 sockets open, for S s
//            (--seconds, 24), beside root's login on a new connection
//            every 2 s (201 within 2 s), alice's 100 calls each on a new
//            connection (200 within 1 s) and root's logins sent 0, 1, 10
//            and 100 ms after their connect (one a second each, 201 within
//            2 s): the service's CPU and the connects a second (3 rounds).
//            --rate R paces each thread at R connects a second (0, the
//            default: as fast as it can); --shape head has each connection
//            send a whole GET head at once before it is held (silent, the
//            default: nothing).
//   trimheld 300 anonymous connections each holding 65,535 of 65,536 body
//            bytes (opened again when cut), then two bursts of 100 x 4 MB:
//            the service's resident memory before, with them, at the peak
//            and S s (--settle, 60) after the bursts (3 rounds).
//   heldcall 1 MB JSON-RPC calls of one keep-alive client beside one
//            anonymous caller's unfinished small bodies (65,535 of 65,536
//            bytes each, opened again when cut): 600 of them, then 300 (the
//            other 300 closed 1 s after all were taken), 5 runs of 3 s
//            from 0.5 s after the cut; or 4,000 of them, 3 runs of 3 s, then
//            closed. The service's CPU time and page faults per call, and in
//            the 4,000 case the resident memory before and S s (--settle,
//            60) after their cut (each case on a service of its own, 3
//            rounds).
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
#include <optional>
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
  // nofile: the service's descriptor limit (0: the program's).
  bool Start(const std::string& zelc, const std::string& src, const std::string& name,
             const std::function<void(const fs::path&)>& lay = {}, long nofile = 0) {
    z_.dieWithParent = true;
    z_.nofile = nofile;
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

// The sum of two numeric fields of /proc/PID/stat (numbered as proc(5)
// does, both after the name); -1 when the process is gone.
long StatSum(pid_t pid, int a, int b) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  const size_t at = s.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream in(s.substr(at + 1));
  std::string field;
  long x = -1, y = -1;
  // After the name: state (field 3) onwards.
  for (int i = 3; i <= std::max(a, b) && in >> field; ++i) {
    if (i == a) x = std::atol(field.c_str());
    if (i == b) y = std::atol(field.c_str());
  }
  return x < 0 || y < 0 ? -1 : x + y;
}

// utime + stime of the whole process, in clock ticks (-1: gone).
long CpuTicks(pid_t pid) { return StatSum(pid, 14, 15); }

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
// rcvbuf: the receive buffer asked for (0: the system's).
int Open(const std::string& socket, std::chrono::seconds sendLimit = 30s, int rcvbuf = 0) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(sendLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_un a;
  if (!bench::unixhttp::Address(socket, &a)) return ::close(fd), -1;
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
std::string ListBody(size_t padBytes = 0) {
  std::string body = R"({"jsonrpc":"2.0","id":"1","method":"invoke",)";
  if (padBytes > 0) body += R"("padding":")" + std::string(padBytes, 'p') + R"(",)";
  body += R"("params":{"serviceId":")" + std::string(kIntrospection) +
          R"(","operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";
  return body;
}
std::string ListCall(size_t padBytes = 0, bool close = false, const std::string& session = "") {
  return JsonRpc(ListBody(padBytes), close, session);
}

// The service list's body padded to exactly bytes (more than its own).
std::string ListBodyOf(size_t bytes) {
  constexpr size_t kMember = 13;  // "padding":"",
  return ListBody(bytes - ListBody().size() - kMember);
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
  int width = 38;
  for (const Row& r : rows) width = std::max(width, static_cast<int>(r.label.size()));
  std::printf("  %-*s %-24s %-24s %s\n", width, "min/median/max", nameA.c_str(), nameB.c_str(),
              (nameB + "/" + nameA).c_str());
  for (const Row& r : rows) {
    std::vector<double> ratio;
    for (size_t i = 0; i < std::min(r.a.size(), r.b.size()); ++i) {
      if (r.a[i] != 0) ratio.push_back(r.b[i] / r.a[i]);
    }
    std::printf("  %-*s %-24s %-24s %s\n", width, r.label.c_str(), Mmm(r.a, r.fmt).c_str(), Mmm(r.b, r.fmt).c_str(),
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
  bool secondsGiven = false;
  int rate = 0;            // holdchurn: connects a second of each churner (0: as fast as it can)
  bool wholeHead = false;  // holdchurn: each churner's connection sends a whole GET head at once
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

// What each connection of a Senders sends: its head (or the start of one),
// then body bytes (spaces): first at once, then step more every period,
// each step only once its socket took the last, so a sender the server
// does not read stalls rather than heaps up; most in all.
struct SendPattern {
  std::string head;
  size_t first = 0;
  size_t step = 1;
  Clock::duration period = 500ms;
  size_t most = 0;
  // A connection the server cut (answered or closed) is opened again and
  // starts over.
  bool resend = true;
};

// "tarvik-api-session-id: ID\r\n", or nothing for an anonymous sender.
std::string SessionField(const std::string& session) {
  return session.empty() ? "" : "tarvik-api-session-id: " + session + "\r\n";
}

// The head of a JSON-RPC call declaring a body of declared bytes.
std::string BodyHead(size_t declared, const std::string& session) {
  return "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + SessionField(session) +
         "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
}

// The flood's holder: 1 MiB of a body declaring 16 MB, then a byte every
// 0.5 s.
SendPattern HolderPattern(const std::string& session, bool resend = true) {
  return {BodyHead(16'000'000, session), kFloodFirst, 1, 500ms, 16'000'000, resend};
}

// A steady upload: 100 KB of a body declaring 15,790,000 bytes, then 20 KB
// every 0.5 s (40 KB/s); 17 of them claim the whole 256 MiB.
constexpr size_t kSteadyDeclared = 15'790'000;
SendPattern SteadyPattern(const std::string& session) {
  return {BodyHead(kSteadyDeclared, session), 100'000, 20'000, 500ms, kSteadyDeclared, true};
}

// Connections that each send as their pattern says. One thread drives them
// all, non-blocking, so that a server that stops reading holds no sender.
class Senders {
 public:
  Senders(std::string socket, int count, SendPattern pattern) : socket_(std::move(socket)), pattern_(std::move(pattern)) {
    slots_.resize(static_cast<size_t>(count));
    t_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Senders() { Stop(); }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  void Stop() {
    if (!t_.joinable()) return;
    t_.request_stop();
    t_.join();
    for (Slot& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
    }
  }
  // Waits at most limit until at least need connections (all: -1) have
  // sent their head and first bytes and the server has taken them, or
  // were cut for good (a flood the server keeps cutting never is); the
  // seconds it took, or -1.
  double WaitTaken(Clock::duration limit, long need = -1) {
    if (need < 0) need = static_cast<long>(slots_.size());
    const auto t0 = Clock::now();
    while (taken_.load() < need) {
      if (Clock::now() - t0 >= limit) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return Seconds(Clock::now() - t0);
  }
  // Waits at most limit until every connection has been opened once; the
  // seconds it took, or -1.
  double WaitOpened(Clock::duration limit) {
    const auto t0 = Clock::now();
    while (everOpened_.load() < static_cast<long>(slots_.size())) {
      if (Clock::now() - t0 >= limit) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return Seconds(Clock::now() - t0);
  }
  std::atomic<long> resends{0};     // connections opened again after a cut
  std::atomic<long> openFailed{0};  // connects refused (tried again)
  // Of the connections open now, those whose bytes the server has all
  // taken (with those cut for good), and those it left some of unread (a
  // waiting request's).
  long Taken() const { return taken_.load(); }
  long Unread() const { return unread_.load(); }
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
    size_t sent = 0, due = 0;  // of head and body
    bool gone = false, opened = false;
    std::string got;
  };

  void Cut(Slot& s) {
    const int status = s.got.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(s.got.c_str() + 9) : 0;
    ::close(s.fd);
    s.fd = -1;
    s.got.clear();
    s.gone = !pattern_.resend;
    std::lock_guard l(mu_);
    ++cuts_[status];
  }

  void Open(Slot& s) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un a;
    if (!bench::unixhttp::Address(socket_, &a)) {
      ::close(fd);
      ++openFailed;
      return;
    }
    // A unix socket's connect does not wait: a full backlog refuses it at
    // once, and the next turn tries again.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      ++openFailed;
      return;
    }
    s.fd = fd;
    s.sent = 0;
    s.due = pattern_.head.size() + std::min(pattern_.first, pattern_.most);
    if (s.opened) ++resends;
    if (!s.opened) ++everOpened_;
    s.opened = true;
  }

  // Sends what the socket takes of s's due bytes.
  void Send(Slot& s) {
    static const std::string spaces(64 * 1024, ' ');
    while (s.fd >= 0 && s.sent < s.due) {
      const char* from;
      size_t n;
      if (s.sent < pattern_.head.size()) {
        from = pattern_.head.data() + s.sent;
        n = pattern_.head.size() - s.sent;
      } else {
        from = spaces.data();
        n = std::min(spaces.size(), s.due - s.sent);
      }
      const ssize_t k = ::send(s.fd, from, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) {
        s.sent += static_cast<size_t>(k);
        continue;
      }
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Cut(s);
    }
  }

  void Run(std::stop_token stop) {
    std::vector<char> tmp(16384);
    std::vector<pollfd> ps;
    std::vector<size_t> which;
    const size_t start = pattern_.head.size() + std::min(pattern_.first, pattern_.most);
    const size_t end = pattern_.head.size() + pattern_.most;
    auto nextStep = Clock::now() + pattern_.period;
    auto nextCount = Clock::now();
    while (!stop.stop_requested()) {
      ps.clear();
      which.clear();
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0 && !s.gone) Open(s);
        if (s.fd < 0) continue;
        ps.push_back({s.fd, static_cast<short>(POLLIN | (s.sent < s.due ? POLLOUT : 0)), 0});
        which.push_back(i);
      }
      const long untilStep = static_cast<long>(Ms(nextStep - Clock::now()));
      ::poll(ps.data(), ps.size(), static_cast<int>(std::clamp(untilStep, 0L, 50L)));
      for (size_t k = 0; k < ps.size(); ++k) {
        Slot& s = slots_[which[k]];
        if (ps[k].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(s.fd, tmp.data(), tmp.size(), MSG_DONTWAIT);
          if (n > 0) {
            if (s.got.size() < 4096) s.got.append(tmp.data(), static_cast<size_t>(n));
            // A head is the server's last word on an unfinished request
            // (a "100 Continue" is none: these send no Expect).
            if (s.got.find("\r\n\r\n") != std::string::npos) Cut(s);
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            Cut(s);
          }
          if (s.fd < 0) continue;
        }
        if (ps[k].revents & POLLOUT) Send(s);
      }
      auto now = Clock::now();
      if (now >= nextStep) {
        for (Slot& s : slots_) {
          if (s.fd < 0 || s.sent < s.due || s.due < start || s.due >= end) continue;
          s.due = std::min(s.due + pattern_.step, end);
          Send(s);
        }
        nextStep = std::max(nextStep + pattern_.period, now + pattern_.period / 5);
      }
      if (now < nextCount) continue;
      nextCount = now + 50ms;
      long taken = 0, unread = 0, open = 0;
      for (Slot& s : slots_) {
        taken += s.gone;
        if (s.fd < 0) continue;
        ++open;
        int queued = 0;
        const bool left = ::ioctl(s.fd, SIOCOUTQ, &queued) == 0 && queued > 0;
        unread += left;
        taken += s.sent >= start && !left;
      }
      taken_ = taken;
      unread_ = unread;
      std::lock_guard l(mu_);
      open_ = open;
    }
  }

  std::string socket_;
  SendPattern pattern_;
  std::vector<Slot> slots_;  // the thread's own until it is joined
  std::atomic<long> taken_{0}, unread_{0}, everOpened_{0};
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

// Root's import with its body written at rate bytes/s (0: as fast as the
// socket takes it) in writes of kImportWrite, pausing pause after each MB,
// and its answer watched for between writes, so that one before the whole
// body shows how far the upload got; all within limit.
ImportTry PacedImport(const std::string& socket, const std::string& body, double rate, Clock::duration pause,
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
    if (rate > 0) {
      due += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(writeEnd - writeStart) / rate));
    }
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

// Room in the descriptor limit for conns connections (a cut one is closed
// before it is opened again) beside the rest. The hard limit is raised too
// where it is lower (as root), so that a service started after, which
// takes its hard limit, has the room as well.
bool RoomFor(rlim_t conns, const char* phase) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  const rlim_t need = conns + 256;
  if (r.rlim_cur >= need) return true;
  r.rlim_cur = need;
  r.rlim_max = std::max(r.rlim_max, need);
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) {
    std::fprintf(stderr, "%s: the descriptor limit leaves no room for %lu connections: %s\n", phase,
                 static_cast<unsigned long>(conns), std::strerror(errno));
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
  if (!RoomFor(kFloodConns, "flood")) return false;
  const pid_t pid = s.pid();
  Sampler rss([pid] { return StatusField(pid, "VmRSS"); }, 100ms);
  Senders flood(s.socket(), kFloodConns, HolderPattern("", v.resend));
  out->filledS = flood.WaitTaken(30s);
  out->filledMb = StatusField(pid, "VmRSS") / 1024.0;
  for (int t = 0; t < 3; ++t) {
    out->tries.push_back(PacedImport(s.socket(), body, kImportRate, v.pause, 120s));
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

// Each try's answer, with the bytes sent when it came before the body's
// end, its task's end and its time.
std::string TriesText(const std::vector<ImportTry>& tries, size_t bodyBytes) {
  std::string out;
  for (const ImportTry& t : tries) {
    out += out.empty() ? "" : "; ";
    out += std::to_string(t.status);
    if (t.early) out += " after " + Thousands(t.sent) + " of " + Thousands(bodyBytes) + " bytes";
    if (!t.task.empty()) out += " " + t.task;
    char secs[32];
    std::snprintf(secs, sizeof secs, " (%.1f s)", t.seconds);
    out += secs;
  }
  return out;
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
        const std::string tries = TriesText(got.tries, body.size());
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

// ---------------------------------------------------------------------------
// signed, small, waiters: the bound on the requests being read, caller by
// caller: a signed-in user without privilege (alice) or anonymous senders
// holding it beside root's requests, a small call beside steady uploads,
// and requests that wait for room beside the service's other work.

constexpr const char* kRoot = bench::SandboxedZelc::kRootSession;
constexpr const char* kAlice = bench::SandboxedZelc::kAliceSession;
constexpr int kSteadyConns = 17;      // their claims fill the 256 MiB
constexpr int kSteadyWaiting = 40;    // more of the same caller's, opened after: they wait
constexpr size_t kSmallPad = 40'000;  // a 40 KB call, under the 64 KiB that never waits

struct Timed {
  int status = 0;  // 0: no answer within the limit, or closed first
  double ms = 0;
};

std::string TimedText(const Timed& t) {
  char out[64];
  std::snprintf(out, sizeof out, "%d in %.1f ms", t.status, t.ms);
  return out;
}

Timed Call(const std::string& socket, const std::string& req, std::chrono::seconds limit) {
  Timed t;
  t.status = Once(socket, req, limit, 1 << 20, &t.ms).status;
  return t;
}

// A request whose first part goes in one write and the rest gap later, so
// that the server reads its head in two.
Timed TwoWrites(const std::string& socket, const std::string& first, const std::string& rest, Clock::duration gap,
                std::chrono::seconds limit) {
  Timed t;
  const auto t0 = Clock::now();
  const int fd = Open(socket, limit);
  if (fd < 0) return t;
  if (bench::unixhttp::SendAll(fd, first)) {
    std::this_thread::sleep_for(gap);
    bench::unixhttp::SendAll(fd, rest);  // an early answer is read all the same
    std::string buf;
    t.status = ReadBy(fd, buf, t0 + limit, 1 << 20).status;
  }
  ::close(fd);
  t.ms = Ms(Clock::now() - t0);
  return t;
}

// What a set of Senders did, added up.
struct SendersFigures {
  long open = 0, taken = 0, unread = 0, resends = 0, openFailed = 0;
  std::map<int, long> cuts;
  void Add(Senders& s) {
    long n = 0;
    for (const auto& [st, k] : s.Cuts(&n)) cuts[st] += k;
    open += n;
    taken += s.Taken();
    unread += s.Unread();
    resends += s.resends.load();
    openFailed += s.openFailed.load();
  }
  std::string Text() const {
    char out[160];
    std::snprintf(out, sizeof out, "open %ld (all bytes taken %ld, some left unread %ld), re-sends %ld, connects refused %ld, cut ",
                  open, taken, unread, resends, openFailed);
    return out + Statuses(cuts);
  }
};

struct Attack {
  const char* tag;  // the table's
  const char* name;
  bool uploads;  // steady uploads, else churning holders
  const char* session;  // "": anonymous
};

constexpr Attack kAttacks[] = {
    {"alice uploads", "17 steady uploads on alice's session and 40 more of hers waiting", true, kAlice},
    {"alice holders", "255 churning holders on alice's session", false, kAlice},
    {"anonymous uploads", "17 steady anonymous uploads and 40 more waiting", true, ""},
    {"anonymous holders", "255 churning anonymous holders", false, ""},
};

struct SignedRun {
  double inPlaceS = 0;  // the first 17 uploads taken, or every holder opened; -1: not within 30 s
  Timed call, session;
  std::vector<ImportTry> full, paced;
  long full202 = 0, paced202 = 0;
  SendersFigures attack;
};

// The attack, then root's requests beside it one after another: its 40 KB
// call, its session's GET with the head in two writes, three imports at
// full speed and three at 200 KB/s pausing 1.5 s after each MB.
void Signed(const std::string& socket, const Attack& a, const std::string& body, SignedRun* out) {
  std::vector<std::unique_ptr<Senders>> attack;
  if (a.uploads) {
    attack.push_back(std::make_unique<Senders>(socket, kSteadyConns, SteadyPattern(a.session)));
    out->inPlaceS = attack.back()->WaitTaken(30s);
    attack.push_back(std::make_unique<Senders>(socket, kSteadyWaiting, SteadyPattern(a.session)));
    attack.back()->WaitOpened(10s);
  } else {
    attack.push_back(std::make_unique<Senders>(socket, kFloodConns, HolderPattern(a.session)));
    out->inPlaceS = attack.back()->WaitOpened(30s);
  }
  // Under way a while (the holders' first quiet turn) before root comes.
  std::this_thread::sleep_for(2s);
  out->call = Call(socket, ListCall(kSmallPad, true, kRoot), 35s);
  out->session = TwoWrites(socket, "GET /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\n",
                           SessionField(kRoot) + "Connection: close\r\n\r\n", 200ms, 35s);
  for (int t = 0; t < 3; ++t) {
    out->full.push_back(PacedImport(socket, body, 0, Clock::duration::zero(), 60s));
    out->full202 += out->full.back().status == 202;
  }
  for (int t = 0; t < 3; ++t) {
    out->paced.push_back(PacedImport(socket, body, kImportRate, 1500ms, 120s));
    out->paced202 += out->paced.back().status == 202;
  }
  for (auto& s : attack) {
    s->Stop();
    out->attack.Add(*s);
  }
}

// Each attack on a service of its own, the two sides at once (each try of
// the paced import takes a minute): both meet the same machine.
bool PhaseSigned(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== signed: attacks by alice (signed in, no privilege), then by anonymous senders, each beside "
              "root's 40 KB JSON-RPC call, its session's GET (head in two writes), and its 10 MB bundle import, "
              "3 tries at full speed and 3 at 200 KB/s pausing 1.5 s after each MB; steady upload: 100 KB of "
              "%s declared, then 20 KB every 0.5 s; holder: 1 MiB of 16 MB declared, then a byte every 0.5 s, "
              "opened and sent again when cut; both sides at once, each on its own service, %d rounds\n",
              Thousands(kSteadyDeclared).c_str(), rounds);
  std::fflush(stdout);
  const std::string body = ImportBody(kImportBytes, "bench-10mb-signed");
  std::vector<Row> rows;
  for (const Attack& a : kAttacks) {
    rows.emplace_back(std::string(a.tag) + ": full-speed 202 (of 3)", "%.0f");
    rows.emplace_back(std::string(a.tag) + ": paced 202 (of 3)", "%.0f");
    rows.emplace_back(std::string(a.tag) + ": 40 KB call 200 (of 1)", "%.0f");
    rows.emplace_back(std::string(a.tag) + ": 40 KB call ms", "%.1f");
    rows.emplace_back(std::string(a.tag) + ": session GET 200 (of 1)", "%.0f");
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < std::size(kAttacks); ++k) {
      const Attack& a = kAttacks[k];
      Service svc[2];
      for (int i = 0; i < 2; ++i) {
        if (!svc[i].Start(o.sides[i].zelc, o.src, "http-load-signed") || !WaitReady(svc[i].socket())) return false;
      }
      SignedRun got[2];
      {
        std::jthread t0([&] { Signed(svc[0].socket(), a, body, &got[0]); });
        std::jthread t1([&] { Signed(svc[1].socket(), a, body, &got[1]); });
      }
      for (int i = 0; i < 2; ++i) {
        const SignedRun& g = got[i];
        std::printf("  round %d %s, %s (in place in %.1f s): root's 40 KB call %s; session GET %s; full-speed "
                    "imports %s; paced imports %s; attack at the end: %s\n",
                    r + 1, o.sides[i].name.c_str(), a.name, g.inPlaceS, TimedText(g.call).c_str(),
                    TimedText(g.session).c_str(), TriesText(g.full, body.size()).c_str(),
                    TriesText(g.paced, body.size()).c_str(), g.attack.Text().c_str());
        const double values[] = {static_cast<double>(g.full202), static_cast<double>(g.paced202),
                                 static_cast<double>(g.call.status == 200), g.call.ms,
                                 static_cast<double>(g.session.status == 200)};
        for (size_t v = 0; v < std::size(values); ++v) (i == 0 ? rows[5 * k + v].a : rows[5 * k + v].b).push_back(values[v]);
      }
      std::fflush(stdout);
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  return true;
}

// The status of the next head read off fd (a "100 Continue" or the
// answer's), taken off buf; 0 when none came by the deadline.
int NextHead(int fd, std::string& buf, Clock::time_point deadline) {
  char tmp[16384];
  for (;;) {
    if (const size_t end = buf.find("\r\n\r\n"); end != std::string::npos) {
      const int status = buf.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(buf.c_str() + 9) : -1;
      buf.erase(0, end + 4);
      return status;
    }
    const long left = static_cast<long>(Ms(deadline - Clock::now()));
    if (left <= 0 || buf.size() > 65536) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min(left, 1000L))) <= 0) continue;
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

struct SmallRun {
  double inPlaceS = 0;
  long taken = 0;  // uploads let in
  Timed call;
  int earlyHead = 0;       // a head the Expect call got before the room was freed (0: none: it waited)
  double continueS = 35;   // from the room's freeing to its "100 Continue" (35: none)
  int expectStatus = 0;    // its answer
  double expectS = 0;      // from the room's freeing to its answer
};

// 17 steady anonymous uploads; beside them an anonymous 40 KB call, then a
// 1 MB call that sends "Expect: 100-continue" and waits for it; 2 s later
// the uploads go, which makes room: how long its "100 Continue" takes.
bool Small(const Options& o, const Side& side, SmallRun* out) {
  Service s;
  if (!s.Start(side.zelc, o.src, "http-load-small") || !WaitReady(s.socket())) return false;
  auto uploads = std::make_unique<Senders>(s.socket(), kSteadyConns, SteadyPattern(""));
  out->inPlaceS = uploads->WaitTaken(30s);
  out->taken = uploads->Taken();
  out->call = Call(s.socket(), ListCall(kSmallPad, true), 35s);
  const std::string req = ListCall(1'000'000, true);
  const size_t headEnd = req.find("\r\n\r\n");
  const std::string head = req.substr(0, headEnd) + "\r\nExpect: 100-continue\r\n\r\n";
  const std::string body = req.substr(headEnd + 4);
  const int fd = Open(s.socket(), 35s);
  if (fd < 0) return false;
  std::string buf;
  if (bench::unixhttp::SendAll(fd, head)) out->earlyHead = NextHead(fd, buf, Clock::now() + 2s);
  uploads.reset();  // closes them
  const auto freed = Clock::now();
  int got = out->earlyHead;
  if (got == 0) {
    got = NextHead(fd, buf, freed + 35s);
    if (got == 100) out->continueS = Seconds(Clock::now() - freed);
  }
  if (got == 100 && bench::unixhttp::SendAll(fd, body)) got = ReadBy(fd, buf, Clock::now() + 30s, 1 << 20).status;
  out->expectStatus = got;
  out->expectS = Seconds(Clock::now() - freed);
  ::close(fd);
  return true;
}

bool PhaseSmall(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== small: 17 steady anonymous uploads (100 KB of %s declared, then 20 KB every 0.5 s) beside an "
              "anonymous 40 KB JSON-RPC call, then a 1 MB call with \"Expect: 100-continue\" that waits; 2 s later "
              "the uploads go, %d rounds\n",
              Thousands(kSteadyDeclared).c_str(), rounds);
  std::fflush(stdout);
  Row ok{"40 KB call 200 (of 1)", "%.0f"}, ms{"40 KB call ms", "%.1f"},
      cont{"Expect: s to 100 Continue (35: none)", "%.3f"}, fine{"Expect call 200 (of 1)", "%.0f"};
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      SmallRun got;
      if (!Small(o, o.sides[i], &got)) return false;
      char text[96];
      if (got.earlyHead != 0) std::snprintf(text, sizeof text, "got %d before the room was freed", got.earlyHead);
      else if (got.continueS < 35) std::snprintf(text, sizeof text, "100 Continue %.3f s after the room was freed", got.continueS);
      else std::snprintf(text, sizeof text, "no 100 Continue");
      std::printf("  round %d %s: uploads let in %ld (all taken in %.1f s); 40 KB call %s; Expect call: %s, "
                  "answered %d (0: closed, or none) %.3f s after the room was freed\n",
                  r + 1, o.sides[i].name.c_str(), got.taken, got.inPlaceS, TimedText(got.call).c_str(), text,
                  got.expectStatus, got.expectS);
      std::fflush(stdout);
      (i == 0 ? ok.a : ok.b).push_back(got.call.status == 200);
      (i == 0 ? ms.a : ms.b).push_back(got.call.ms);
      (i == 0 ? cont.a : cont.b).push_back(got.continueS);
      (i == 0 ? fine.a : fine.b).push_back(got.expectStatus == 200);
    }
  }
  Table(o.sides[0].name, o.sides[1].name, {ok, ms, cont, fine});
  return true;
}

constexpr int kTricklers = 3000;
constexpr int kFillConns = 16;  // steady uploads: the room they leave is less than a 16 MB claim

struct WaitVariant {
  const char* tag;  // the table's
  const char* name;
  bool waiters;  // else unfinished heads
};

constexpr WaitVariant kWaitVariants[] = {
    {"waiters", "3,000 waiters (16 MB declared, no room) trickling a byte every 20 ms", true},
    {"heads", "3,000 unfinished heads trickling a byte every 20 ms", false},
};

SendPattern TricklerPattern(bool waiter) {
  if (waiter) return {BodyHead(16'000'000, ""), 0, 1, 20ms, 16'000'000, true};
  return {"POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nX-Trickle: a", 0, 1, 20ms, 60'000, true};
}

std::string Login() {
  return "POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n"
         "Authorization: Basic " +
         Base64("root:pw") + "\r\n\r\n";
}

// The PAM check's stand-in reads root's password here.
void LayRootPassword(const fs::path& root) {
  fs::create_directories(root / "etc/tarvik-zelc/fake");
  std::ofstream(root / "etc/tarvik-zelc/fake/root_password", std::ios::binary) << "pw";
}

// The waiters' window closes before their wait's time limit (the server's
// 30 s for a body) refuses all 3,000 at once, a burst of refusals and
// re-opens that is no waiting.
int WaitersSeconds(const Options& o) { return std::min(o.readSecs, 27); }

struct WaitersRun {
  double fillS = 0, openS = 0, cpuS = 0;
  long fillTaken = 0;
  std::vector<double> calls, logins;  // ms of those answered 200 (a login: 201)
  std::map<int, long> callStatuses, loginStatuses;
  SendersFigures tricklers;
};

bool Waiters(const Options& o, const Side& side, const WaitVariant& v, WaitersRun* out) {
  Service s;
  const bool up = s.Start(side.zelc, o.src, "http-load-waiters", LayRootPassword);
  if (!up || !WaitReady(s.socket())) return false;
  const pid_t pid = s.pid();
  Senders fill(s.socket(), kFillConns, SteadyPattern(""));
  out->fillS = fill.WaitTaken(30s);
  out->fillTaken = fill.Taken();
  Senders tricklers(s.socket(), kTricklers, TricklerPattern(v.waiters));
  out->openS = tricklers.WaitOpened(60s);
  std::this_thread::sleep_for(1s);  // every one sent its head and a byte or more
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::mutex mu;
  const std::string call = ListCall(), login = Login();
  {
    std::vector<std::jthread> callers;
    const long cpu0 = CpuTicks(pid);
    const auto t0 = Clock::now(), end = t0 + std::chrono::seconds(WaitersSeconds(o));
    auto nextLogin = t0;
    for (auto next = t0; next < end; next += 200ms) {
      std::this_thread::sleep_until(next);
      const bool withLogin = next >= nextLogin;
      if (withLogin) nextLogin += 500ms;
      callers.emplace_back([&, withLogin] {
        Timed c = Call(s.socket(), call, 10s);
        std::lock_guard l(mu);
        ++out->callStatuses[c.status];
        if (c.status == 200) out->calls.push_back(c.ms);
      });
      if (!withLogin) continue;
      callers.emplace_back([&] {
        Timed c = Call(s.socket(), login, 10s);
        std::lock_guard l(mu);
        ++out->loginStatuses[c.status];
        if (c.status / 100 == 2) out->logins.push_back(c.ms);
      });
    }
    out->cpuS = (CpuTicks(pid) - cpu0) / tick;
    callers.clear();  // each ends within its 10 s
  }
  tricklers.Stop();
  out->tricklers.Add(tricklers);
  return true;
}

bool PhaseWaiters(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== waiters: %d steady anonymous uploads hold the total (100 KB of %s declared, then 20 KB every "
              "0.5 s); beside them 3,000 waiters (16 MB declared) or 3,000 unfinished heads, each trickling a byte "
              "every 20 ms (opened again when cut), an introspection call every 0.2 s and root's login every 0.5 s "
              "for %d s (10 s limit), each variant on a service of its own, %d rounds\n",
              kFillConns, Thousands(kSteadyDeclared).c_str(), WaitersSeconds(o), rounds);
  std::fflush(stdout);
  // A descriptor a trickler, the uploads and the callers; the services take
  // the hard limit.
  if (!RoomFor(kTricklers + kFillConns + 512, "waiters")) return false;
  std::vector<Row> rows;
  for (const WaitVariant& v : kWaitVariants) {
    rows.emplace_back(std::string(v.tag) + ": introspection p50 ms", "%.1f");
    rows.emplace_back(std::string(v.tag) + ": introspection p99 ms", "%.1f");
    rows.emplace_back(std::string(v.tag) + ": login p50 ms", "%.1f");
    rows.emplace_back(std::string(v.tag) + ": login p99 ms", "%.1f");
    rows.emplace_back(std::string(v.tag) + ": calls not 2xx", "%.0f");
    rows.emplace_back(std::string(v.tag) + ": zelc CPU s", "%.1f");
  }
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      for (size_t k = 0; k < std::size(kWaitVariants); ++k) {
        const WaitVariant& v = kWaitVariants[k];
        WaitersRun got;
        if (!Waiters(o, o.sides[i], v, &got)) return false;
        long notOk = 0;
        for (const auto* m : {&got.callStatuses, &got.loginStatuses}) {
          for (const auto& [st, n] : *m) notOk += st / 100 == 2 ? 0 : n;
        }
        std::printf("  round %d %s, %s: uploads let in %ld (in %.1f s), tricklers opened in %.1f s; introspection "
                    "%s, p50 %.1f p99 %.1f max %.1f ms; login %s, p50 %.1f p99 %.1f max %.1f ms; zelc CPU %.1f s; "
                    "tricklers at the end: %s\n",
                    r + 1, o.sides[i].name.c_str(), v.name, got.fillTaken, got.fillS, got.openS,
                    Statuses(got.callStatuses).c_str(), Pct(got.calls, 0.5), Pct(got.calls, 0.99),
                    got.calls.empty() ? 0 : *std::max_element(got.calls.begin(), got.calls.end()),
                    Statuses(got.loginStatuses).c_str(), Pct(got.logins, 0.5), Pct(got.logins, 0.99),
                    got.logins.empty() ? 0 : *std::max_element(got.logins.begin(), got.logins.end()), got.cpuS,
                    got.tricklers.Text().c_str());
        std::fflush(stdout);
        const double values[] = {Pct(got.calls, 0.5), Pct(got.calls, 0.99), Pct(got.logins, 0.5),
                                 Pct(got.logins, 0.99), static_cast<double>(notOk), got.cpuS};
        for (size_t x = 0; x < std::size(values); ++x) (i == 0 ? rows[6 * k + x].a : rows[6 * k + x].b).push_back(values[x]);
      }
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  return true;
}

// ---------------------------------------------------------------------------
// fill, churn, smallmem: the connection cap (or the descriptors) held by one
// caller beside root's login, connects churning at the cap beside root's
// and alice's requests, and the memory that small unfinished requests hold.

constexpr int kCapFill = 4100;    // past the service's cap of 4,096 connections
constexpr int kUnreadGets = 456;  // a socket and a file each: past what 1,024 descriptors leave
constexpr long kLowNofile = 1024;
constexpr const char* kAppJs = "app.js";
constexpr const char* kWebApp = "var/lib/tarvik-zelc/operator/current/htdocs/webapp";

// True when the peer has closed fd (or reset it); nothing is read.
bool PeerGone(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Connections that each ask for a file and never read the answer (a 4 KB
// receive buffer asked for; a unix socket's sender's buffer bounds what
// queues): what came is only peeked at.
class UnreadGets {
 public:
  UnreadGets(const std::string& socket, int count, const std::string& request) {
    for (int i = 0; i < count; ++i) {
      const int fd = Open(socket, 10s, 4096);
      if (fd < 0) {
        ++refused;
        continue;
      }
      if (!bench::unixhttp::SendAll(fd, request)) ++cutSending;
      fds_.push_back(fd);
    }
  }
  ~UnreadGets() {
    for (int fd : fds_) ::close(fd);
  }
  UnreadGets(const UnreadGets&) = delete;
  UnreadGets& operator=(const UnreadGets&) = delete;
  long refused = 0, cutSending = 0;
  struct State {
    long open = 0, closed = 0, waiting = 0;  // waiting: open with no answer's head yet
    std::map<int, long> heads;  // the status of the answer each got (0: none yet)
    std::string Text() const {
      return "open " + std::to_string(open) + " (no answer yet " + std::to_string(waiting) + "), closed by the server " +
             std::to_string(closed) + ", answers " + Statuses(heads);
    }
  };
  State Look() const {
    State st;
    std::vector<pollfd> ps;
    for (int fd : fds_) ps.push_back({fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
    ::poll(ps.data(), ps.size(), 0);
    for (const pollfd& p : ps) {
      char buf[16] = {};
      const ssize_t n = ::recv(p.fd, buf, 12, MSG_PEEK | MSG_DONTWAIT);
      const int status = n >= 12 && std::memcmp(buf, "HTTP/1.1 ", 9) == 0 ? std::atoi(buf + 9) : 0;
      ++st.heads[status];
      if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) {
        ++st.closed;
      } else {
        ++st.open;
        st.waiting += status == 0;
      }
    }
    return st;
  }
  // Waits at most limit until each has its answer's head or was closed;
  // the seconds it took, or -1.
  double WaitAnswered(Clock::duration limit) const {
    const auto t0 = Clock::now();
    while (Look().waiting > 0) {
      if (Clock::now() - t0 >= limit) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return Seconds(Clock::now() - t0);
  }

 private:
  std::vector<int> fds_;
};

// Waits at most limit until the fill holds the cap: every connection open
// with its head taken or cut (resend off), or the server has cut one and
// every one has been opened with nothing left unread; the seconds, or -1.
double WaitCapHeld(Senders& fill, long count, Clock::duration limit) {
  const auto t0 = Clock::now();
  for (;;) {
    long open = 0, cut = 0;
    for (const auto& [st, n] : fill.Cuts(&open)) cut += n;
    if (fill.Taken() >= count || (cut > 0 && open + cut >= count && fill.Unread() == 0)) {
      return Seconds(Clock::now() - t0);
    }
    if (Clock::now() - t0 >= limit) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

struct FillVariant {
  const char* tag;  // the table's
  const char* name;
  bool gets;  // unread GETs under the low descriptor limit, else bodies at the cap
  const char* session;  // "": anonymous
};

constexpr FillVariant kFillVariants[] = {
    {"anonymous bodies",
     "4,100 anonymous connections each with a whole head (Content-Length: 1000), then a body byte every 5 s", false,
     ""},
    {"alice bodies", "the same 4,100 on alice's session", false, kAlice},
    {"anonymous GETs",
     "456 anonymous GETs of the web client's 4 MB app.js never read, the service under a descriptor limit of 1,024",
     true, ""},
    {"alice GETs", "the same 456 GETs on alice's session", true, kAlice},
};

struct FillRun {
  double inPlaceS = -1;  // -1: not within the bound
  std::vector<Timed> logins;
  long ok = 0;  // 201 within 10 s
  std::string before, after;  // the filler's state when in place and at the end
  std::vector<long> openAtTry;  // GETs: those still open before each try
};

bool Fill(const Options& o, const Side& side, const FillVariant& v, FillRun* out) {
  Service s;
  const bool up = s.Start(
      side.zelc, o.src, "http-load-fill",
      [&](const fs::path& root) {
        LayRootPassword(root);
        if (v.gets) std::ofstream(root / kWebApp / kAppJs, std::ios::binary) << std::string(kFileBytes, 'a');
      },
      v.gets ? kLowNofile : 0);
  if (!up || !WaitReady(s.socket())) return false;
  const std::string login = Login();
  if (const Timed t = Call(s.socket(), login, 10s); t.status != 201) {
    std::fprintf(stderr, "fill: root's login answered %d before the fill\n", t.status);
    return false;
  }
  const auto tries = [&] {
    for (int t = 0; t < 3; ++t) {
      out->logins.push_back(Call(s.socket(), login, 10s));
      out->ok += out->logins.back().status == 201;
    }
  };
  if (!v.gets) {
    Senders fill(s.socket(), kCapFill, {BodyHead(1000, v.session), 0, 1, 5s, 1000, false});
    out->inPlaceS = WaitCapHeld(fill, kCapFill, 60s);
    SendersFigures before;
    before.Add(fill);
    out->before = before.Text();
    tries();
    SendersFigures after;
    after.Add(fill);
    out->after = after.Text();
    return true;
  }
  const std::string get = "GET /lcm-ui/" + std::string(kAppJs) + " HTTP/1.1\r\nHost: localhost\r\n" +
                          SessionField(v.session) + "\r\n";
  {
    const Answer a = Once(s.socket(), get, 30s, kFileBytes + 4096);
    if (a.status != 200 || a.bodyBytes != kFileBytes) {
      std::fprintf(stderr, "fill: the web client's %s answered %d with %zu bytes\n", kAppJs, a.status, a.bodyBytes);
      return false;
    }
  }
  UnreadGets gets(s.socket(), kUnreadGets, get);
  out->inPlaceS = gets.WaitAnswered(30s);
  out->before = gets.Look().Text() + ", connects refused " + std::to_string(gets.refused);
  for (int t = 0; t < 3; ++t) {
    out->openAtTry.push_back(gets.Look().open);
    out->logins.push_back(Call(s.socket(), login, 10s));
    out->ok += out->logins.back().status == 201;
  }
  out->after = gets.Look().Text();
  return true;
}

bool PhaseFill(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== fill: the connection cap (4,096) held by 4,100 connections with a whole head and an unfinished "
              "body, or the descriptors (a limit of 1,024) by 456 GETs of a 4 MB file never read, anonymous or "
              "alice's; then root's login on a new connection, 3 tries of at most 10 s; each variant on a service "
              "of its own, %d rounds\n",
              rounds);
  std::fflush(stdout);
  // The fill's connections and the callers; the services take the hard
  // limit (but the GETs' own, of 1,024).
  if (!RoomFor(kCapFill + 512, "fill")) return false;
  std::vector<Row> rows;
  for (const FillVariant& v : kFillVariants) {
    rows.emplace_back(std::string(v.tag) + ": root's logins 201 (of 3)", "%.0f");
    rows.emplace_back(std::string(v.tag) + ": root's login ms (each try)", "%.1f");
  }
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      for (size_t k = 0; k < std::size(kFillVariants); ++k) {
        const FillVariant& v = kFillVariants[k];
        FillRun got;
        if (!Fill(o, o.sides[i], v, &got)) return false;
        std::string logins;
        for (size_t t = 0; t < got.logins.size(); ++t) {
          logins += (t ? "; " : "") + TimedText(got.logins[t]);
          if (v.gets) logins += " (GETs open " + std::to_string(got.openAtTry[t]) + ")";
        }
        char inPlace[64];
        if (got.inPlaceS < 0) std::snprintf(inPlace, sizeof inPlace, "not in place within the bound");
        else std::snprintf(inPlace, sizeof inPlace, "in place in %.1f s", got.inPlaceS);
        std::printf("  round %d %s, %s: %s: %s; root's logins %s; 201 %ld of 3; at the end: %s\n", r + 1,
                    o.sides[i].name.c_str(), v.name, inPlace, got.before.c_str(), logins.c_str(), got.ok,
                    got.after.c_str());
        std::fflush(stdout);
        (i == 0 ? rows[2 * k].a : rows[2 * k].b).push_back(static_cast<double>(got.ok));
        for (const Timed& t : got.logins) (i == 0 ? rows[2 * k + 1].a : rows[2 * k + 1].b).push_back(t.ms);
      }
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  return true;
}

// Idle connections: each makes one quick request when opened (the web
// client's page, read whole), then stays, kept alive. One the server cuts
// is opened again a second later, so that the cap stays held and the
// filler is no churn of its own.
class IdleFill {
 public:
  IdleFill(std::string socket, int count) : socket_(std::move(socket)) {
    slots_.resize(static_cast<size_t>(count));
    t_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~IdleFill() { Stop(); }
  IdleFill(const IdleFill&) = delete;
  IdleFill& operator=(const IdleFill&) = delete;
  void Stop() {
    if (!t_.joinable()) return;
    t_.request_stop();
    t_.join();
    for (Slot& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
    }
  }
  // Waits at most limit until every one has been opened and none waits for
  // its answer; the seconds it took, or -1.
  double WaitHeld(Clock::duration limit) {
    const auto t0 = Clock::now();
    while (everOpened_.load() < static_cast<long>(slots_.size()) || waiting_.load() > 0) {
      if (Clock::now() - t0 >= limit) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return Seconds(Clock::now() - t0);
  }
  long Idle() const { return idle_.load(); }  // open and answered
  std::atomic<long> reopens{0}, openFailed{0};
  // The cuts: of idle connections (0), or with the answer's status (a
  // refusal at the cap: 503).
  std::map<int, long> Cuts() {
    std::lock_guard l(mu_);
    return cuts_;
  }
  std::string Text() {
    long cutIdle = 0, other = 0;
    for (const auto& [st, n] : Cuts()) (st == 0 ? cutIdle : other) += n;
    return "idle " + std::to_string(Idle()) + ", cut while idle " + std::to_string(cutIdle) +
           ", refused or cut before their answer " + std::to_string(other) + ", re-opened " +
           std::to_string(reopens.load()) + ", connects refused " + std::to_string(openFailed.load());
  }

 private:
  struct Slot {
    int fd = -1;
    bool opened = false, answered = false;
    Clock::time_point cutAt{};
    std::string got;
  };
  void Cut(Slot& s, Clock::time_point now) {
    Answer a;
    const int status = s.answered ? 0 : (WholeAnswer(s.got, true, false, &a) ? a.status : -1);
    ::close(s.fd);
    s.fd = -1;
    s.answered = false;
    s.got.clear();
    s.cutAt = now;
    std::lock_guard l(mu_);
    ++cuts_[status];
  }
  void Open(Slot& s) {
    static const std::string req = "GET /lcm-ui/index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un a;
    if (!bench::unixhttp::Address(socket_, &a)) {
      ::close(fd);
      ++openFailed;
      return;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, req.data(), req.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      ++openFailed;
      return;
    }
    s.fd = fd;
    if (s.opened) ++reopens;
    if (!s.opened) ++everOpened_;
    s.opened = true;
  }
  void Run(std::stop_token stop) {
    std::vector<char> tmp(16384);
    std::vector<pollfd> ps;
    std::vector<size_t> which;
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      ps.clear();
      which.clear();
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0 && (!s.opened || now - s.cutAt >= 1s)) Open(s);
        if (s.fd < 0) continue;
        ps.push_back({s.fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
        which.push_back(i);
      }
      ::poll(ps.data(), ps.size(), 50);
      now = Clock::now();
      for (size_t k = 0; k < ps.size(); ++k) {
        if (!(ps[k].revents & (POLLIN | POLLHUP | POLLRDHUP | POLLERR))) continue;
        Slot& s = slots_[which[k]];
        for (;;) {
          const ssize_t n = ::recv(s.fd, tmp.data(), tmp.size(), MSG_DONTWAIT);
          if (n > 0) {
            if (s.got.size() < 65536) s.got.append(tmp.data(), static_cast<size_t>(n));
            Answer a;
            if (!s.answered && WholeAnswer(s.got, false, false, &a) && a.status == 200) s.answered = true;
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
          Cut(s, now);
          break;
        }
      }
      long idle = 0, waiting = 0;
      for (const Slot& s : slots_) {
        if (s.fd < 0) continue;
        (s.answered ? idle : waiting) += 1;
      }
      idle_ = idle;
      waiting_ = waiting;
    }
  }
  std::string socket_;
  std::vector<Slot> slots_;  // the thread's own until it is joined
  std::atomic<long> idle_{0}, waiting_{0}, everOpened_{0};
  std::mutex mu_;
  std::map<int, long> cuts_;
  std::jthread t_;
};

constexpr int kChurners = 3;
constexpr int kAliceCalls = 100;

// The churn's window: --seconds when given, else 24 s.
int ChurnSeconds(const Options& o) { return o.secondsGiven ? o.readSecs : 24; }

// Root's login every 2 s from 0.5 s in, and kAliceCalls of alice's calls
// spread over the window, each on a new connection and a caller thread of
// its own (joined by the owner of callers).
template <typename Run>
void RootAndAliceCalls(const std::string& socket, const std::string& login, const std::string& aliceCall,
                       Clock::time_point t0, Clock::time_point end, int secs, std::mutex& mu,
                       std::vector<std::jthread>& callers, Run* out) {
  const auto aliceEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs)) / kAliceCalls;
  auto nextLogin = t0 + 500ms;
  auto nextAlice = t0 + aliceEvery / 2;
  for (int alice = 0; nextLogin < end || alice < kAliceCalls;) {
    const bool isLogin = nextLogin < end && (alice >= kAliceCalls || nextLogin <= nextAlice);
    std::this_thread::sleep_until(isLogin ? nextLogin : nextAlice);
    if (isLogin) {
      nextLogin += 2s;
      callers.emplace_back([&, out] {
        const Timed t = Call(socket, login, 2s);
        std::lock_guard l(mu);
        ++out->logins;
        ++out->loginStatuses[t.status];
        if (t.status == 201 && t.ms <= 2000) ++out->loginsOk, out->loginMs.push_back(t.ms);
      });
    } else {
      ++alice;
      nextAlice += aliceEvery;
      callers.emplace_back([&, out] {
        const Timed t = Call(socket, aliceCall, 1s);
        std::lock_guard l(mu);
        ++out->aliceStatuses[t.status];
        if (t.status == 200 && t.ms <= 1000) ++out->aliceOk, out->aliceMs.push_back(t.ms);
      });
    }
  }
}

struct ChurnRun {
  double heldS = 0, cpuCores = 0, connectsPerS = 0;
  long idleAtStart = 0, connects = 0, connectsRefused = 0;
  int keptFirst = 0;  // the kept connection's answer before the churn (0: none)
  long keptCalls = 0, keptOk = 0, keptClosed = 0;  // of the kept connection's calls
  std::map<int, long> keptStatuses;                // each call's (after a close: the new connection's)
  std::vector<double> loginMs, aliceMs;            // of those 201 / 200 within the limit
  std::map<int, long> loginStatuses, aliceStatuses;
  long logins = 0, loginsOk = 0, aliceOk = 0;
  std::string fill;
};

bool Churn(const Options& o, const Side& side, ChurnRun* out) {
  Service s;
  if (!s.Start(side.zelc, o.src, "http-load-churn", LayRootPassword) || !WaitReady(s.socket())) return false;
  const pid_t pid = s.pid();
  const std::string login = Login(), call = ListCall(), aliceCall = ListCall(0, true, kAlice);
  if (const Timed t = Call(s.socket(), login, 10s); t.status != 201) {
    std::fprintf(stderr, "churn: root's login answered %d before the churn\n", t.status);
    return false;
  }
  IdleFill fill(s.socket(), kCapFill);
  out->heldS = fill.WaitHeld(60s);
  // Idle past the server's requestQuietAfter (1 s), as an idle filler is.
  std::this_thread::sleep_for(1500ms);
  out->idleAtStart = fill.Idle();
  // Root's kept connection, opened with the cap held and answered once
  // (a call that finds it gone opens another).
  const std::string rootCall = JsonRpc(ListBody(), false, kRoot);
  int kept = Open(s.socket(), 2s);
  std::string keptBuf;
  if (kept >= 0 && bench::unixhttp::SendAll(kept, rootCall)) {
    out->keptFirst = ReadBy(kept, keptBuf, Clock::now() + 10s, 1 << 20).status;
  }
  if (out->keptFirst != 200 && kept >= 0) ::close(kept), kept = -1;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const int secs = ChurnSeconds(o);
  std::mutex mu;
  std::atomic<bool> churning{true};
  std::atomic<long> connects{0}, refused{0};
  const long cpu0 = CpuTicks(pid);
  const auto t0 = Clock::now(), end = t0 + std::chrono::seconds(secs);
  {
    std::vector<std::jthread> churners;
    for (int c = 0; c < kChurners; ++c) {
      churners.emplace_back([&] {
        sockaddr_un a;
        if (!bench::unixhttp::Address(s.socket(), &a)) return;
        long ok = 0, no = 0;
        while (churning.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 64; ++k) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            ++(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? ok : no);
            ::close(fd);
          }
        }
        connects += ok;
        refused += no;
      });
    }
    std::vector<std::jthread> callers;
    // The kept connection: a call every 2 s; one the server closed is
    // opened again for that call.
    callers.emplace_back([&] {
      for (auto next = t0 + 1500ms; next < end; next += 2s) {
        std::this_thread::sleep_until(next);
        bool closed = kept < 0 || PeerGone(kept);
        if (closed) {
          if (kept >= 0) ::close(kept);
          kept = Open(s.socket(), 2s);
          keptBuf.clear();
        }
        int status = 0;
        if (kept >= 0) {
          const auto deadline = Clock::now() + 2s;
          bench::unixhttp::SendAll(kept, rootCall);  // an early answer is read all the same
          status = ReadBy(kept, keptBuf, deadline, 1 << 20).status;
          if (status == 0) {
            // Closed before its answer, or none within the 2 s.
            closed = closed || Clock::now() < deadline || PeerGone(kept);
            ::close(kept);
            kept = -1;
          }
        }
        std::lock_guard l(mu);
        ++out->keptCalls;
        ++out->keptStatuses[status];
        out->keptClosed += closed;
        out->keptOk += !closed && status == 200;
      }
    });
    RootAndAliceCalls(s.socket(), login, aliceCall, t0, end, secs, mu, callers, out);
    std::this_thread::sleep_until(end);
    const double took = Seconds(Clock::now() - t0);
    out->cpuCores = (CpuTicks(pid) - cpu0) / tick / took;
    churning = false;
    churners.clear();  // joins
    callers.clear();   // each ends within its 2 s
    out->connects = connects.load();
    out->connectsRefused = refused.load();
    out->connectsPerS = out->connects / took;
  }
  if (kept >= 0) ::close(kept);
  fill.Stop();
  out->fill = fill.Text();
  return true;
}

bool PhaseChurn(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  const int secs = ChurnSeconds(o);
  std::printf("\n== churn: the cap held by %s idle anonymous connections (each one GET of the web client's page, "
              "then kept alive; opened again 1 s after a cut), then %d threads connecting and closing as fast as "
              "they can for %d s, beside root's kept connection (a call every 2 s), root's login on a new connection "
              "every 2 s (2 s limit) and %d introspection calls of alice's, each on a new connection (1 s limit), "
              "%d rounds\n",
              Thousands(kCapFill).c_str(), kChurners, secs, kAliceCalls, rounds);
  std::fflush(stdout);
  if (!RoomFor(kCapFill + 1024, "churn")) return false;
  Row kept{"kept connection closed under it (of " + std::to_string(secs / 2) + ")", "%.0f"},
      logins{"root's logins 201 within 2 s", "%.0f"}, loginP50{"root's login p50 ms", "%.1f"},
      loginMax{"root's login max ms", "%.1f"}, alice{"alice's calls 200 within 1 s (of 100)", "%.0f"},
      aliceP50{"alice's call p50 ms", "%.1f"}, cpu{"zelc CPU cores", "%.2f"}, rate{"connects/s (all churners)", "%.0f"};
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      ChurnRun got;
      if (!Churn(o, o.sides[i], &got)) return false;
      std::printf("  round %d %s: cap held in %.1f s (idle %ld); churn %.0f connects/s (%ld, refused %ld); kept "
                  "connection: before the churn %d, %ld calls, 200 on it %ld, closed under it %ld, answers %s; root's logins %ld of %ld "
                  "within 2 s (%s), p50 %.1f max %.1f ms; alice's calls %ld of %d within 1 s (%s), p50 %.1f ms; "
                  "zelc CPU %.2f cores; fill at the end: %s\n",
                  r + 1, o.sides[i].name.c_str(), got.heldS, got.idleAtStart, got.connectsPerS, got.connects,
                  got.connectsRefused, got.keptFirst, got.keptCalls, got.keptOk, got.keptClosed, Statuses(got.keptStatuses).c_str(),
                  got.loginsOk, got.logins, Statuses(got.loginStatuses).c_str(), Pct(got.loginMs, 0.5),
                  got.loginMs.empty() ? 0 : *std::max_element(got.loginMs.begin(), got.loginMs.end()), got.aliceOk,
                  kAliceCalls, Statuses(got.aliceStatuses).c_str(), Pct(got.aliceMs, 0.5), got.cpuCores,
                  got.fill.c_str());
      std::fflush(stdout);
      const double values[] = {static_cast<double>(got.keptClosed),
                               static_cast<double>(got.loginsOk),
                               Pct(got.loginMs, 0.5),
                               got.loginMs.empty() ? 0 : *std::max_element(got.loginMs.begin(), got.loginMs.end()),
                               static_cast<double>(got.aliceOk),
                               Pct(got.aliceMs, 0.5),
                               got.cpuCores,
                               got.connectsPerS};
      Row* rows[] = {&kept, &logins, &loginP50, &loginMax, &alice, &aliceP50, &cpu, &rate};
      for (size_t x = 0; x < std::size(values); ++x) (i == 0 ? rows[x]->a : rows[x]->b).push_back(values[x]);
    }
  }
  Table(o.sides[0].name, o.sides[1].name, {kept, logins, loginP50, loginMax, alice, aliceP50, cpu, rate});
  return true;
}

// smallmem: 4,000 small unfinished requests, each within what the server
// reads without a claim on the total (a body of at most 64 KiB, a head
// under 64 KiB).
constexpr int kSmallMemConns = 4000;

// A head of exactly total bytes: start (the request line and fields, each
// ending in CRLF), padding fields of at most some 8 KB, the blank line.
std::string PaddedHead(const std::string& start, size_t total) {
  const size_t room = total - start.size() - 2;
  const size_t fields = (room + 7999) / 8000;
  std::string head = start;
  for (size_t f = 0; f < fields; ++f) {
    const size_t line = room / fields + (f < room % fields ? 1 : 0);
    const std::string name = "X-Pad-" + std::to_string(f / 10) + std::to_string(f % 10) + ": ";
    head += name + std::string(line - name.size() - 2, 'p') + "\r\n";
  }
  return head + "\r\n";
}

struct SmallMemCase {
  std::string tag;  // the table's
  std::string name;
  std::string sent;   // what each connection sends, then nothing
  std::string whole;  // the same request finished: answered 200 (the server takes its shape)
};

std::vector<SmallMemCase> SmallMemCases() {
  const std::string post = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  std::vector<SmallMemCase> out;
  {
    const std::string head = post + "Content-Length: 65536\r\n\r\n", body = ListBodyOf(65536);
    out.push_back({"64 KiB body", "Content-Length: 65536 and 65,535 of its bytes", head + body.substr(0, 65535),
                   head + body});
  }
  {
    const std::string head = PaddedHead(post + "Content-Length: 65536\r\n", 65'000), body = ListBodyOf(65536);
    out.push_back({"65 KB head, 64 KiB body", "a 65,000-byte head (padded fields) and 65,535 of 65,536 body bytes",
                   head + body.substr(0, 65535), head + body});
  }
  {
    const std::string body = ListBodyOf(61'440);
    std::string sent = post + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 4096) sent += "1000\r\n" + body.substr(at, 4096) + "\r\n";
    sent += "0\r\nX-Trailer-Pad: ";
    sent += std::string(60'000 - std::strlen("X-Trailer-Pad: "), 't');
    out.push_back({"chunked, 60 KB trailer", "a chunked body of 61,440 bytes and an unfinished 60,000-byte trailer line",
                   sent, sent + "\r\n\r\n"});
  }
  {
    std::string sent = post + "X-Pad: ";
    sent += std::string(65'300 - sent.size(), 'p');
    const std::string body = ListBody();
    out.push_back({"65,300-byte head", "an unfinished head of 65,300 bytes", sent,
                   sent + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
  }
  return out;
}

struct SmallMemRun {
  double beforeMb = 0, sentMb = 0, peakMb = 0, settledMb = 0, takenS = 0;
  SendersFigures conns;  // at the cut
};

bool SmallMem(const Options& o, const Side& side, const SmallMemCase& c, SmallMemRun* out) {
  Service s;
  if (!s.Start(side.zelc, o.src, "http-load-smallmem") || !WaitReady(s.socket())) return false;
  if (const Answer a = Once(s.socket(), c.whole, 30s, 1 << 20); a.status != 200) {
    std::fprintf(stderr, "smallmem: %s, finished, answered %d\n", c.name.c_str(), a.status);
    return false;
  }
  const pid_t pid = s.pid();
  out->beforeMb = StatusField(pid, "VmRSS") / 1024.0;
  const bool hwm = ResetPeak(pid);
  {
    Sampler rss([pid] { return StatusField(pid, "VmRSS"); }, 10ms);
    Senders conns(s.socket(), kSmallMemConns, {c.sent, 0, 1, 1s, 0, false});
    out->takenS = conns.WaitTaken(60s);
    out->sentMb = StatusField(pid, "VmRSS") / 1024.0;
    std::this_thread::sleep_for(100ms);  // the last sample
    out->peakMb = std::max(rss.Most(), hwm ? StatusField(pid, "VmHWM") : -1L) / 1024.0;
    out->conns.Add(conns);
    conns.Stop();  // the cut: the clients close them all
  }
  // What the allocator keeps once they are gone: a fixed wait is the figure
  // itself here.
  std::this_thread::sleep_for(std::chrono::seconds(o.settle));
  out->settledMb = StatusField(pid, "VmRSS") / 1024.0;
  return true;
}

bool PhaseSmallMem(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== smallmem: %s anonymous connections each send a small unfinished request, then nothing; the "
              "service's resident memory before, at the peak and %d s after the clients closed them all; each case "
              "on a service of its own, %d rounds\n",
              Thousands(kSmallMemConns).c_str(), o.settle, rounds);
  std::fflush(stdout);
  if (!RoomFor(kSmallMemConns + 256, "smallmem")) return false;
  const std::vector<SmallMemCase> cases = SmallMemCases();
  std::vector<Row> rows;
  for (const SmallMemCase& c : cases) {
    rows.emplace_back(c.tag + ": RSS before MB", "%.0f");
    rows.emplace_back(c.tag + ": peak RSS MB", "%.0f");
    rows.emplace_back(c.tag + ": KB a connection at the peak", "%.1f");
    rows.emplace_back(c.tag + ": RSS " + std::to_string(o.settle) + " s after the cut MB", "%.0f");
  }
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      for (size_t k = 0; k < cases.size(); ++k) {
        const SmallMemCase& c = cases[k];
        SmallMemRun got;
        if (!SmallMem(o, o.sides[i], c, &got)) return false;
        const double perConn = (got.peakMb - got.beforeMb) * 1024 / kSmallMemConns;
        char taken[64];
        if (got.takenS < 0) std::snprintf(taken, sizeof taken, "not all taken within 60 s");
        else std::snprintf(taken, sizeof taken, "all taken in %.1f s", got.takenS);
        std::printf("  round %d %s, %s (%zu bytes each): %s; RSS before %.0f MB, when taken %.0f MB, peak %.0f MB "
                    "(%.1f KB a connection), %d s after the cut %.0f MB; at the cut: %s\n",
                    r + 1, o.sides[i].name.c_str(), c.name.c_str(), c.sent.size(), taken, got.beforeMb, got.sentMb,
                    got.peakMb, perConn, o.settle, got.settledMb, got.conns.Text().c_str());
        std::fflush(stdout);
        const double values[] = {got.beforeMb, got.peakMb, perConn, got.settledMb};
        for (size_t x = 0; x < std::size(values); ++x) (i == 0 ? rows[4 * k + x].a : rows[4 * k + x].b).push_back(values[x]);
      }
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  return true;
}

// ---------------------------------------------------------------------------
// sessions: small calls of signed-in callers, many clients at once.
//
//   sessions  16 and 64 keep-alive clients each send the introspection
//             service list (a small call) with a REST session header,
//             alice's (signed in, no privilege) or root's, for 3 s a run
//             and wait for each answer before the next: calls/s and the
//             service's CPU time per call (/proc/PID/stat utime+stime).
//             Both services started at once; each round runs every case
//             on both, the side that goes first alternating (6 rounds).

struct ManyRun {
  double perSecond = 0, cpuUsPerCall = 0;
  long calls = 0, failed = 0;
};

// clients keep-alive connections calling req for seconds; a connection the
// server closed is opened again. Every read and send is bounded.
ManyRun ManyFor(const Service& s, const std::string& req, int clients, double seconds) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::atomic<long> calls{0}, failed{0};
  std::latch ready(clients + 1);
  std::atomic<bool> go{false};
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<Clock::rep> endAt{0};
  std::vector<std::jthread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      int fd = -1;
      std::string buf;
      auto open = [&] {
        if ((fd = Open(s.socket(), 30s)) < 0) return false;
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        buf.clear();
        return true;
      };
      const bool opened = open();
      ready.arrive_and_wait();
      while (!go.load()) std::this_thread::yield();
      const Clock::time_point end{Clock::duration(endAt.load())};
      long mine = 0, lost = opened ? 0 : 1;
      while (fd >= 0 && Clock::now() < end) {
        bool close = false;
        if (!bench::unixhttp::SendAll(fd, req) || bench::unixhttp::ReadAnswer(fd, buf, close, 1 << 20) != 200) {
          ++lost;
          close = true;
        } else {
          ++mine;
        }
        if (close) {
          ::close(fd);
          fd = -1;
          if (!open()) ++lost;
        }
      }
      if (fd >= 0) ::close(fd);
      calls += mine;
      failed += lost;
    });
  }
  ready.arrive_and_wait();
  const long cpu0 = CpuTicks(s.pid());
  const auto t0 = Clock::now();
  endAt = (t0 + span).time_since_epoch().count();
  go = true;
  ts.clear();  // joins
  const double took = Seconds(Clock::now() - t0);
  const long cpu1 = CpuTicks(s.pid());
  ManyRun r;
  r.calls = calls.load();
  r.failed = failed.load();
  r.perSecond = r.calls / took;
  r.cpuUsPerCall = r.calls > 0 && cpu0 >= 0 && cpu1 >= 0 ? (cpu1 - cpu0) * 1e6 / tick / r.calls : 0;
  return r;
}

bool PhaseSessions(const Options& o) {
  const int rounds = RoundsOf(o, 6);
  constexpr double kSeconds = 3;
  Service svc[2];
  for (int i = 0; i < 2; ++i) {
    if (!svc[i].Start(o.sides[i].zelc, o.src, "http-load-sessions") || !WaitReady(svc[i].socket())) return false;
  }
  struct Case {
    std::string label, request;
    int clients;
  };
  std::vector<Case> cases;
  for (int clients : {16, 64}) {
    cases.push_back({"alice x" + std::to_string(clients), ListCall(0, false, bench::SandboxedZelc::kAliceSession),
                     clients});
    cases.push_back({"root x" + std::to_string(clients), ListCall(0, false, bench::SandboxedZelc::kRootSession),
                     clients});
  }
  // A session the service did not take would measure anonymous calls.
  for (int i = 0; i < 2; ++i) {
    for (const char* session : {bench::SandboxedZelc::kAliceSession, bench::SandboxedZelc::kRootSession}) {
      const Answer a =
          Once(svc[i].socket(), "GET /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\n" + SessionField(session) +
                                    "Connection: close\r\n\r\n",
               30s, 1 << 20);
      if (a.status != 200) {
        std::fprintf(stderr, "sessions: %s: the GET of session %s answered %d\n", o.sides[i].name.c_str(), session,
                     a.status);
        return false;
      }
    }
  }
  std::printf("\n== sessions: the introspection service list with a REST session header (alice's, root's), "
              "16 and 64 keep-alive clients, %.0f s a run, %d rounds (the first side alternating)\n",
              kSeconds, rounds);
  std::vector<Row> rows;
  std::vector<long> failed(2 * cases.size(), 0);
  for (const Case& c : cases) {
    rows.emplace_back(c.label + ": calls/s", "%.0f");
    rows.emplace_back(c.label + ": CPU us/call", "%.2f");
    for (auto& s : svc) ManyFor(s, c.request, c.clients, 1);  // warm
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < cases.size(); ++k) {
      for (int j = 0; j < 2; ++j) {
        const int i = (r % 2 == 0) ? j : 1 - j;
        const ManyRun got = ManyFor(svc[i], cases[k].request, cases[k].clients, kSeconds);
        (i == 0 ? rows[2 * k].a : rows[2 * k].b).push_back(got.perSecond);
        (i == 0 ? rows[2 * k + 1].a : rows[2 * k + 1].b).push_back(got.cpuUsPerCall);
        failed[2 * k + static_cast<size_t>(i)] += got.failed;
      }
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  for (size_t k = 0; k < cases.size(); ++k) {
    std::printf("  %s: calls not answered 200: %s %ld, %s %ld\n", cases[k].label.c_str(), o.sides[0].name.c_str(),
                failed[2 * k], o.sides[1].name.c_str(), failed[2 * k + 1]);
  }
  return true;
}

// ---------------------------------------------------------------------------
// holdchurn: the churn's connections sending nothing and held open.

constexpr int kHoldRing = 2000;  // sockets each churner holds, the oldest closed for the next
constexpr int kHeadDelaysMs[] = {0, 1, 10, 100};

struct HoldChurnRun {
  double connectsPerS = 0, cpuCores = 0;
  long connects = 0, connectsFailed = 0, logins = 0, loginsOk = 0, aliceOk = 0;
  long heads[std::size(kHeadDelaysMs)] = {}, headsOk[std::size(kHeadDelaysMs)] = {};
  std::map<int, long> loginStatuses, aliceStatuses, headStatuses[std::size(kHeadDelaysMs)];
  std::vector<double> loginMs, aliceMs;
  std::string fill;
};

bool HoldChurn(const Options& o, const Side& side, HoldChurnRun* out) {
  Service s;
  if (!s.Start(side.zelc, o.src, "http-load-holdchurn", LayRootPassword) || !WaitReady(s.socket())) return false;
  const pid_t pid = s.pid();
  const std::string login = Login(), aliceCall = ListCall(0, true, kAlice);
  if (const Timed t = Call(s.socket(), login, 10s); t.status != 201) {
    std::fprintf(stderr, "holdchurn: root's login answered %d before the churn\n", t.status);
    return false;
  }
  IdleFill fill(s.socket(), kCapFill);
  if (fill.WaitHeld(60s) < 0) std::fprintf(stderr, "holdchurn: the cap not held within 60 s\n");
  std::this_thread::sleep_for(1500ms);  // idle past requestQuietAfter, as an idle filler is
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const int secs = ChurnSeconds(o);
  std::mutex mu;
  std::atomic<bool> churning{true};
  std::atomic<long> connects{0}, failed{0};
  const long cpu0 = CpuTicks(pid);
  const auto t0 = Clock::now(), end = t0 + std::chrono::seconds(secs);
  {
    std::vector<std::jthread> churners;
    for (int c = 0; c < kChurners; ++c) {
      churners.emplace_back([&] {
        sockaddr_un a;
        if (!bench::unixhttp::Address(s.socket(), &a)) return;
        static const std::string head = "GET /lcm-ui/index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
        std::vector<int> ring(kHoldRing, -1);
        size_t at = 0;
        long ok = 0, no = 0;
        const auto every = o.rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / o.rate
                                      : Clock::duration::zero();
        auto next = Clock::now();
        while (churning.load(std::memory_order_relaxed)) {
          if (o.rate > 0) {
            // Paced: a connect each `every`, none made up for in a burst.
            next = std::max(next + every, Clock::now() - every);
            std::this_thread::sleep_until(next);
          }
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (fd < 0) continue;
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ++no;
            ::close(fd);
            continue;
          }
          ++ok;
          if (o.wholeHead) ::send(fd, head.data(), head.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (ring[at] >= 0) ::close(ring[at]);
          ring[at] = fd;
          at = (at + 1) % ring.size();
        }
        for (int fd : ring) {
          if (fd >= 0) ::close(fd);
        }
        connects += ok;
        failed += no;
      });
    }
    std::vector<std::jthread> callers;
    // Root's logins sent d ms after their connect, one a second for each d.
    for (size_t d = 0; d < std::size(kHeadDelaysMs); ++d) {
      callers.emplace_back([&, d] {
        for (auto next = t0 + 700ms + std::chrono::milliseconds(200 * d); next < end - 2s; next += 1s) {
          std::this_thread::sleep_until(next);
          const Timed t = TwoWrites(s.socket(), "", login, std::chrono::milliseconds(kHeadDelaysMs[d]), 2s);
          std::lock_guard l(mu);
          ++out->heads[d];
          ++out->headStatuses[d][t.status];
          out->headsOk[d] += t.status == 201;
        }
      });
    }
    RootAndAliceCalls(s.socket(), login, aliceCall, t0, end, secs, mu, callers, out);
    std::this_thread::sleep_until(end);
    const double took = Seconds(Clock::now() - t0);
    out->cpuCores = (CpuTicks(pid) - cpu0) / tick / took;
    churning = false;
    churners.clear();  // joins
    callers.clear();   // each ends within its 2 s
    out->connects = connects.load();
    out->connectsFailed = failed.load();
    out->connectsPerS = out->connects / took;
  }
  fill.Stop();
  out->fill = fill.Text();
  return true;
}

bool PhaseHoldChurn(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  const int secs = ChurnSeconds(o);
  const std::string pace = o.rate > 0 ? "at " + std::to_string(o.rate) + " a second each" : "as fast as they can";
  std::printf("\n== holdchurn: the cap held by %s idle anonymous connections, then %d threads connecting %s, %s, "
              "for %d s, each holding its last %d sockets open; beside them root's login on a new connection "
              "every 2 s (2 s limit), %d calls of alice's each on a new connection (1 s limit), and root's logins "
              "sent 0, 1, 10 and 100 ms after their connect (one a second each, 2 s limit), %d rounds\n",
              Thousands(kCapFill).c_str(), kChurners, pace.c_str(),
              o.wholeHead ? "each sending a whole GET head at once" : "sending nothing", secs, kHoldRing,
              kAliceCalls, rounds);
  std::fflush(stdout);
  if (!RoomFor(kCapFill + 1024 + kChurners * kHoldRing, "holdchurn")) return false;
  std::vector<Row> rows = {Row{"root's logins 201 within 2 s", "%.0f"}, Row{"root's login p50 ms", "%.1f"},
                           Row{"root's login max ms", "%.1f"},        Row{"alice's calls 200 within 1 s (of 100)", "%.0f"},
                           Row{"alice's call p50 ms", "%.1f"}};
  for (int d : kHeadDelaysMs) rows.emplace_back("heads sent " + std::to_string(d) + " ms after connect: 201 %", "%.0f");
  rows.emplace_back("zelc CPU cores", "%.2f");
  rows.emplace_back("connects/s (all churners)", "%.0f");
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      HoldChurnRun got;
      if (!HoldChurn(o, o.sides[i], &got)) return false;
      const double loginMax = got.loginMs.empty() ? 0 : *std::max_element(got.loginMs.begin(), got.loginMs.end());
      std::printf("  round %d %s: churn %.0f connects/s (%ld, failed %ld); root's logins %ld of %ld within 2 s (%s), "
                  "p50 %.1f max %.1f ms; alice's calls %ld of %d within 1 s (%s), p50 %.1f ms;",
                  r + 1, o.sides[i].name.c_str(), got.connectsPerS, got.connects, got.connectsFailed, got.loginsOk,
                  got.logins, Statuses(got.loginStatuses).c_str(), Pct(got.loginMs, 0.5), loginMax, got.aliceOk,
                  kAliceCalls, Statuses(got.aliceStatuses).c_str(), Pct(got.aliceMs, 0.5));
      std::vector<double> values = {static_cast<double>(got.loginsOk), Pct(got.loginMs, 0.5), loginMax,
                                    static_cast<double>(got.aliceOk), Pct(got.aliceMs, 0.5)};
      for (size_t d = 0; d < std::size(kHeadDelaysMs); ++d) {
        std::printf(" heads at %d ms %ld of %ld (%s);", kHeadDelaysMs[d], got.headsOk[d], got.heads[d],
                    Statuses(got.headStatuses[d]).c_str());
        values.push_back(got.heads[d] > 0 ? 100.0 * got.headsOk[d] / got.heads[d] : 0);
      }
      std::printf(" zelc CPU %.2f cores; fill at the end: %s\n", got.cpuCores, got.fill.c_str());
      std::fflush(stdout);
      values.push_back(got.cpuCores);
      values.push_back(got.connectsPerS);
      for (size_t x = 0; x < values.size(); ++x) (i == 0 ? rows[x].a : rows[x].b).push_back(values[x]);
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  return true;
}

// ---------------------------------------------------------------------------
// trimheld: the memory given back after bursts while small unfinished
// requests come and go.

constexpr int kTrimHolders = 300;

struct TrimHeldRun {
  double beforeMb = 0, heldMb = 0, peakMb = 0, settledMb = 0;
  std::map<int, long> statuses;
  long resends = 0;
};

bool TrimHeld(const Options& o, const Side& side, TrimHeldRun* out) {
  constexpr int kBursts = 2, kClients = 100;
  Service s;
  if (!s.Start(side.zelc, o.src, "http-load-trimheld") || !WaitReady(s.socket())) return false;
  const pid_t pid = s.pid();
  out->beforeMb = StatusField(pid, "VmRSS") / 1024.0;
  // Each 65,535 bytes of a 65,536-byte body, opened again when cut.
  Senders holders(s.socket(), kTrimHolders, {BodyHead(65536, ""), 65535, 1, 1s, 65535, true});
  holders.WaitTaken(60s);
  out->heldMb = StatusField(pid, "VmRSS") / 1024.0;
  const std::string req = ListCall((4u << 20) - 300, true);
  {
    Sampler rss([pid] { return StatusField(pid, "VmRSS"); }, 5ms);
    for (int b = 0; b < kBursts; ++b) {
      std::latch go(1);
      std::mutex mu;
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
          go.wait();
          const Answer a = Once(s.socket(), req, 120s, 1 << 20);
          std::lock_guard l(mu);
          ++out->statuses[a.status];
        });
      }
      go.count_down();
      clients.clear();  // joins
    }
    out->peakMb = rss.Most() / 1024.0;
  }
  // The figure is what the allocator keeps after this wait.
  std::this_thread::sleep_for(std::chrono::seconds(o.settle));
  out->settledMb = StatusField(pid, "VmRSS") / 1024.0;
  out->resends = holders.resends.load();
  holders.Stop();
  return true;
}

bool PhaseTrimHeld(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== trimheld: %d anonymous connections each holding 65,535 of 65,536 body bytes (opened again when "
              "cut), beside two bursts of 100 x 4 MB: the service's resident memory before, with the holders, at the "
              "peak and %d s after the bursts, %d rounds\n",
              kTrimHolders, o.settle, rounds);
  std::fflush(stdout);
  if (!RoomFor(kTrimHolders + 512, "trimheld")) return false;
  std::vector<Row> rows = {Row{"RSS before MB", "%.0f"}, Row{"RSS with the holders MB", "%.0f"},
                           Row{"peak RSS MB", "%.0f"},
                           Row{"RSS " + std::to_string(o.settle) + " s after the bursts MB", "%.0f"},
                           Row{"that less RSS before MB", "%.0f"}};
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      TrimHeldRun got;
      if (!TrimHeld(o, o.sides[i], &got)) return false;
      std::printf("  round %d %s: RSS before %.0f MB, with the holders %.0f MB, peak %.0f MB, %d s after %.0f MB; "
                  "bursts' answers %s; holders re-sent %ld\n",
                  r + 1, o.sides[i].name.c_str(), got.beforeMb, got.heldMb, got.peakMb, o.settle, got.settledMb,
                  Statuses(got.statuses).c_str(), got.resends);
      std::fflush(stdout);
      const double values[] = {got.beforeMb, got.heldMb, got.peakMb, got.settledMb, got.settledMb - got.beforeMb};
      for (size_t x = 0; x < std::size(values); ++x) (i == 0 ? rows[x].a : rows[x].b).push_back(values[x]);
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  return true;
}

// ---------------------------------------------------------------------------
// heldcall: large calls beside small unfinished requests that stay open.

// minflt + majflt of /proc/PID/stat (fields 10 and 12); -1 when unknown.
long Faults(pid_t pid) { return StatSum(pid, 10, 12); }

struct HeldCallCase {
  const char* tag;  // the table's
  const char* name;
  int holders, left;  // opened; left open for the calls
  int runs;
};

constexpr HeldCallCase kHeldCallCases[] = {
    {"600 then 300", "600 then 300 held", 600, 300, 5},
    {"4,000", "4,000 held", 4000, 4000, 3},
};

struct HeldCallRun {
  std::vector<double> cpuMs, faults;  // per call, one a run
  long calls = 0, failed = 0, resends = 0;
  double beforeMb = 0, heldMb = 0, settledMb = 0;
};

bool HeldCall(const Options& o, const Side& side, const HeldCallCase& c, HeldCallRun* out) {
  constexpr double kSeconds = 3;
  constexpr size_t kMost = 1 << 20;
  Service s;
  if (!s.Start(side.zelc, o.src, "http-load-heldcall") || !WaitReady(s.socket())) return false;
  const pid_t pid = s.pid();
  const std::string req = ListCall(1'000'000);
  if (const Answer a = Once(s.socket(), req, 30s, kMost); a.status != 200) {
    std::fprintf(stderr, "heldcall: the call answered %d\n", a.status);
    return false;
  }
  out->beforeMb = StatusField(pid, "VmRSS") / 1024.0;
  const SendPattern pattern{BodyHead(65536, ""), 65535, 1, 1s, 65535, true};
  // The ones that stay, and those closed before the calls.
  Senders kept(s.socket(), c.left, pattern);
  std::optional<Senders> cut;
  if (c.holders > c.left) cut.emplace(s.socket(), c.holders - c.left, pattern);
  if (kept.WaitTaken(60s) < 0 || (cut && cut->WaitTaken(60s) < 0)) {
    std::fprintf(stderr, "heldcall: %s: not all taken within 60 s\n", c.name);
    return false;
  }
  out->heldMb = StatusField(pid, "VmRSS") / 1024.0;
  if (cut) {
    // The shape itself: the server's timer sees them all, then they go.
    std::this_thread::sleep_for(1s);
    cut->Stop();
    std::this_thread::sleep_for(500ms);
  }
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  KeepAlive k(s.socket());
  for (int r = 0; r < c.runs; ++r) {
    const long cpu0 = CpuTicks(pid), f0 = Faults(pid);
    long calls = 0;
    for (const auto end = Clock::now() + std::chrono::duration<double>(kSeconds); Clock::now() < end;) {
      ++(k.Call(req, 30s, kMost) == 200 ? calls : out->failed);
    }
    const long cpu1 = CpuTicks(pid), f1 = Faults(pid);
    out->calls += calls;
    out->cpuMs.push_back(calls > 0 ? (cpu1 - cpu0) * 1000.0 / tick / calls : 0);
    out->faults.push_back(calls > 0 ? static_cast<double>(f1 - f0) / calls : 0);
  }
  k.Close();
  out->resends = kept.resends.load();
  kept.Stop();  // the cut: the clients close them all
  // What the allocator keeps once they are gone: a fixed wait is the
  // figure itself here.
  std::this_thread::sleep_for(std::chrono::seconds(o.settle));
  out->settledMb = StatusField(pid, "VmRSS") / 1024.0;
  return true;
}

bool PhaseHeldCall(const Options& o) {
  const int rounds = RoundsOf(o, 3);
  std::printf("\n== heldcall: 1 MB JSON-RPC calls of one keep-alive client beside one anonymous caller's unfinished "
              "small bodies (65,535 of 65,536 bytes each): 600 then 300, or 4,000; the service's CPU and page faults "
              "a call, its resident memory before and %d s after their cut; each case on a service of its own, %d "
              "rounds\n",
              o.settle, rounds);
  std::fflush(stdout);
  if (!RoomFor(4000 + 512, "heldcall")) return false;
  std::vector<Row> rows;
  for (const HeldCallCase& c : kHeldCallCases) {
    rows.emplace_back(std::string(c.tag) + ": CPU ms/call", "%.3f");
    rows.emplace_back(std::string(c.tag) + ": page faults/call", "%.1f");
    rows.emplace_back(std::string(c.tag) + ": RSS " + std::to_string(o.settle) + " s after the cut less before MB",
                      "%.0f");
  }
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      for (size_t k = 0; k < std::size(kHeldCallCases); ++k) {
        const HeldCallCase& c = kHeldCallCases[k];
        HeldCallRun got;
        if (!HeldCall(o, o.sides[i], c, &got)) return false;
        std::printf("  round %d %s, %s: %ld calls (%ld failed), CPU ms/call", r + 1, o.sides[i].name.c_str(), c.name,
                    got.calls, got.failed);
        for (double v : got.cpuMs) std::printf(" %.3f", v);
        std::printf("; faults/call");
        for (double v : got.faults) std::printf(" %.1f", v);
        std::printf("; RSS before %.0f MB, held %.0f MB, %d s after the cut %.0f MB; re-sent %ld\n", got.beforeMb,
                    got.heldMb, o.settle, got.settledMb, got.resends);
        std::fflush(stdout);
        for (size_t x = 0; x < got.cpuMs.size(); ++x) {
          (i == 0 ? rows[3 * k].a : rows[3 * k].b).push_back(got.cpuMs[x]);
          (i == 0 ? rows[3 * k + 1].a : rows[3 * k + 1].b).push_back(got.faults[x]);
        }
        (i == 0 ? rows[3 * k + 2].a : rows[3 * k + 2].b).push_back(got.settledMb - got.beforeMb);
      }
    }
  }
  Table(o.sides[0].name, o.sides[1].name, rows);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: zelc_http_load SOURCE_DIR OLD_ZELC NEW_ZELC [--only PHASE[,PHASE...]] [--rounds N] "
               "[--settle S] [--seconds S] [--rate R] [--shape silent|head]\n  phases: body answer burst readers holders flood signed small waiters fill churn "
               "smallmem sessions holdchurn trimheld heldcall\n");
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
      o.secondsGiven = true;
    } else if (a == "--rate") {
      o.rate = std::clamp(std::atoi(v.c_str()), 0, 1'000'000);
    } else if (a == "--shape" && (v == "silent" || v == "head")) {
      o.wholeHead = v == "head";
    } else {
      return Usage();
    }
  }
  // The waiters and those after them last: the descriptor limit they
  // raise stays raised.
  static const char* kPhases[] = {"body",  "answer", "burst",   "readers", "holders", "flood",
                                  "signed", "small", "waiters", "fill",    "churn",   "smallmem",
                                  "sessions", "holdchurn", "trimheld", "heldcall"};
  std::vector<std::string> only;
  for (size_t at = 0; !o.only.empty() && at <= o.only.size();) {
    const size_t comma = std::min(o.only.find(',', at), o.only.size());
    only.push_back(o.only.substr(at, comma - at));
    if (std::find(std::begin(kPhases), std::end(kPhases), only.back()) == std::end(kPhases)) return Usage();
    at = comma + 1;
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
    if (!only.empty() && std::find(only.begin(), only.end(), p) == only.end()) continue;
    const std::string phase = p;
    const bool done = phase == "body" || phase == "answer" ? PhaseCalls(o, phase)
                      : phase == "burst"                   ? PhaseBurst(o)
                      : phase == "readers"                 ? PhaseReaders(o)
                      : phase == "holders"                 ? PhaseHolders(o)
                      : phase == "flood"                   ? PhaseFlood(o)
                      : phase == "signed"                  ? PhaseSigned(o)
                      : phase == "small"                   ? PhaseSmall(o)
                      : phase == "waiters"                 ? PhaseWaiters(o)
                      : phase == "fill"                    ? PhaseFill(o)
                      : phase == "churn"                   ? PhaseChurn(o)
                      : phase == "sessions"                ? PhaseSessions(o)
                      : phase == "holdchurn"               ? PhaseHoldChurn(o)
                      : phase == "trimheld"                ? PhaseTrimHeld(o)
                      : phase == "heldcall"                ? PhaseHeldCall(o)
                                                           : PhaseSmallMem(o);
    if (!done) std::fprintf(stderr, "phase %s failed\n", p);
    ok = done && ok;
  }
  return ok ? 0 : 1;
}

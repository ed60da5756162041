// File answers under a low descriptor limit: the connection cap leaves room
// for what each connection holds, and an answer that cannot have its own
// descriptor still goes out right.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/serve_file.h"
#include "tests/testutil/fd_table.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/unix_socket.h"
#include "tests/testutil/wait_for.h"

// A namespace of its own: the module's tests share a unity unit.
namespace zelc::http::descriptors {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

constexpr std::size_t kFile = 4u << 20;
constexpr int kMaxClients = 1000;

char FileByte(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

std::int64_t NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// What one client got, a byte each.
enum : char {
  kAnswered = '2',  // 200
  kNotFound = '4',
  kAtTheCap = 'c',      // 503 "too many connections"
  kUnavailable = '5',  // 503: the file cannot be sent now
  kNothing = 'x',      // no answer in time, or another one
};

// What is read of an answer at most before it is judged: its head, and
// the short text of a refusal.
constexpr std::size_t kAnswerHead = 1024;

// Judges the n bytes that came of an answer: 0 while it is not whole yet
// (its head, and a refusal's body as long as its Content-Length), else
// what it is; `ended`: no more will come. *bodyIn: the body bytes of a 200
// that came with its head.
char Judge(const char* a, int n, bool ended, int* bodyIn) {
  const std::string_view got(a, static_cast<std::size_t>(n));
  const std::size_t head = got.find("\r\n\r\n");
  if (head == std::string_view::npos) return ended ? kNothing : 0;
  const std::size_t line = got.find("\r\n");
  const std::string_view status = got.substr(0, line);
  if (status.rfind("HTTP/1.1 200 ", 0) == 0) {
    *bodyIn = n - static_cast<int>(head + 4);
    return kAnswered;
  }
  std::size_t length = 0;
  if (const std::size_t at = got.find("\r\nContent-Length: "); at != std::string_view::npos && at < head) {
    for (std::size_t i = at + 18; i < head && got[i] >= '0' && got[i] <= '9'; ++i) length = length * 10 + (got[i] - '0');
  }
  const std::string_view body = got.substr(head + 4);
  if (body.size() < length && !ended) return 0;
  if (status.rfind("HTTP/1.1 404 ", 0) == 0) return kNotFound;
  if (status.rfind("HTTP/1.1 503 ", 0) == 0) {
    if (body.find("too many connections") != std::string_view::npos) return kAtTheCap;
    if (body.find("the file cannot be sent now") != std::string_view::npos) return kUnavailable;
  }
  return kNothing;
}

// Clients in a process of their own, whose descriptors do not count in the
// server's limit: each sends `request` and reads only its answer's head,
// then the connection stays open, unread, until `hold` closes. The first
// `first` of them have their answers before the others connect. With
// `wholeFile`, one client answered 200 reads its answer whole, as a file.
// Reports n bytes (what each got) and one more: 'w' when that file came
// whole, in order. Only system calls after the fork, into memory it holds
// already.
[[noreturn]] void RunClients(const sockaddr_un& at, const std::string& request, const std::string& firstRequest,
                             int n, int first, bool wholeFile, int report, int hold) {
  static int fds[kMaxClients];
  static char got[kMaxClients];
  static char answer[kMaxClients][kAnswerHead];  // what came of each answer so far
  static int came[kMaxClients];
  static int bodyIn[kMaxClients];  // body bytes that came with the head
  static pollfd polled[kMaxClients];
  static int index[kMaxClients];
  static char buf[64 * 1024];
  // Ours to take: the parent's soft limit may be below what the clients need.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  n = std::min(n, kMaxClients);
  const std::int64_t until = NowMs() + 30'000;
  for (int from = 0, to = std::min(first, n); from < n; from = to, to = n) {
    for (int i = from; i < to; ++i) {
      got[i] = kNothing;
      came[i] = bodyIn[i] = 0;
      fds[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
      int small = 4096;
      if (fds[i] >= 0) ::setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) continue;
      // A refusal at the cap comes, and the close, without waiting for the
      // request: one whose send fails still reads what came.
      testutil::SendAll(fds[i], i < first ? firstRequest : request);
      got[i] = 0;
    }
    for (;;) {
      int k = 0;
      for (int i = from; i < to; ++i) {
        if (got[i] == 0) {
          polled[k] = {fds[i], POLLIN, 0};
          index[k++] = i;
        }
      }
      if (k == 0 || NowMs() > until) break;
      if (::poll(polled, static_cast<nfds_t>(k), 100) <= 0) continue;
      for (int j = 0; j < k; ++j) {
        if (!(polled[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int i = index[j];
        const ssize_t r = ::recv(fds[i], answer[i] + came[i], sizeof answer[i] - static_cast<std::size_t>(came[i]), 0);
        if (r > 0) came[i] += static_cast<int>(r);
        got[i] = Judge(answer[i], came[i], r <= 0 || came[i] == static_cast<int>(sizeof answer[i]), &bodyIn[i]);
      }
    }
  }
  char whole = 'n';
  for (int i = 0; i < n && wholeFile; ++i) {
    if (got[i] != kAnswered) continue;
    // The bytes that came with the head are not looked at again.
    std::size_t at = static_cast<std::size_t>(bodyIn[i]);
    bool inOrder = true;
    while (at < kFile && NowMs() < until + 30'000) {
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
      if (r <= 0) break;
      for (ssize_t j = 0; j < r; ++j) inOrder = inOrder && buf[j] == FileByte(at + static_cast<std::size_t>(j));
      at += static_cast<std::size_t>(r);
    }
    if (at == kFile && inOrder) whole = 'w';
    break;
  }
  [[maybe_unused]] ssize_t w = ::write(report, got, static_cast<std::size_t>(n));
  w = ::write(report, &whole, 1);
  char b;
  while (::read(hold, &b, 1) > 0) {
  }
  ::_exit(0);
}

// The clients' process; let go and waited for on every path.
struct Clients {
  int n = 0;
  pid_t pid = -1;
  int report = -1;  // theirs to write
  int hold = -1;    // closed: they end
  bool reported = false;
  ~Clients() { Release(); }
  // Forks them; false when that failed. The first ones send firstRequest
  // when given.
  bool Run(const std::string& sock, const std::string& request, int count, int first, bool wholeFile,
           const std::string& firstRequest = {}) {
    n = count;
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, sock.c_str(), sizeof at.sun_path - 1);
    int reportPipe[2], holdPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(holdPipe, O_CLOEXEC) != 0) {
      ::close(reportPipe[0]);
      ::close(reportPipe[1]);
      return false;
    }
    report = reportPipe[0];
    hold = holdPipe[1];
    pid = ::fork();
    if (pid == 0) {
      ::close(reportPipe[0]);
      ::close(holdPipe[1]);
      RunClients(at, request, firstRequest.empty() ? request : firstRequest, count, first, wholeFile, reportPipe[1],
                 holdPipe[0]);
    }
    ::close(reportPipe[1]);
    ::close(holdPipe[0]);
    return pid > 0;
  }
  void Release() {
    if (hold >= 0) ::close(hold);
    hold = -1;
    if (report >= 0) ::close(report);
    report = -1;
    if (pid > 0) {
      // Still waiting for answers: no need to wait for them.
      if (!reported) ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }
  // Their report (n bytes and the file's), or less when it did not come in
  // time.
  std::string Report() {
    std::string out;
    const std::size_t want = static_cast<std::size_t>(n) + 1;
    char buf[kMaxClients + 1];
    for (auto until = std::chrono::steady_clock::now() + 90s;
         out.size() < want && std::chrono::steady_clock::now() < until;) {
      pollfd p{report, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t k = ::read(report, buf, want - out.size());
      if (k <= 0) break;
      out.append(buf, static_cast<std::size_t>(k));
    }
    reported = out.size() == want;
    return out;
  }
};

class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string content(kFile, '\0');
    for (std::size_t i = 0; i < kFile; ++i) content[i] = FileByte(i);
    testutil::WriteFile(file, content);
  }
  void Start(Handler h, Limits limits, std::function<Caller(const Request&)> known = {}) {
    server = std::make_unique<Server>(std::move(h), limits);
    if (known) server->SetKnownCaller(std::move(known));
    server->SetErrorLog([this](const std::string& t) {
      std::lock_guard l(mu);
      logged.push_back(t);
    });
    serving = std::jthread([this] { IgnoreError(server->Serve(listener)); });
  }
  void Stop() {
    if (!server) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    IgnoreError(server->Shutdown(ctx));
    cancel();
    if (serving.joinable()) serving.join();
    server.reset();
  }
  void TearDown() override { Stop(); }
  std::string Logged() {
    std::lock_guard l(mu);
    std::string all;
    for (const auto& t : logged) all += t + "\n";
    return all;
  }
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  std::string file = dir / "ui.js";
  std::unique_ptr<Server> server;
  Listener listener;
  std::jthread serving;
  std::mutex mu;
  std::vector<std::string> logged;
};

// Many readers of one file that keep their answers unread, under a limit
// far below what they would all take: a connection takes one descriptor,
// a file answer another out of what the open connections leave. The first
// readers, a caller of their own within its share, get the file and keep
// it; past what the descriptors allow, a file answer is 503, and the rest,
// all one caller, take the places of their own quietest or are refused at
// the cap; no reader is told the file is not there, and the server never
// runs out of a descriptor for a socket.
TEST_F(FileAnswers, UnderALowDescriptorLimitManyReadersOfAFileGetItOrARefusalNeverNotFound) {
  constexpr int kReaders = 400, kFirst = 16;
  auto ln = ListenUnix(sock);
  ASSERT_TRUE(ln) << ln.error().Text();
  listener = std::move(*ln);
  // Before the limit comes down: theirs is the limit they start with.
  Clients readers;
  ASSERT_TRUE(readers.Run(sock, "GET /ui.js HTTP/1.1\r\nHost: x\r\n\r\n", kReaders, kFirst, true,
                          "GET /ui.js HTTP/1.1\r\nHost: x\r\nX-Caller: first\r\n\r\n"));
  Limits limits;
  limits.maxThreads = 8;     // handlers' own descriptors of the file: a few at a time
  limits.writeTimeout = 60s;  // the answers stay unread while the test looks
  // The test's own descriptors within the reserve; the server's few and
  // the readers' connections get the rest: far less than two each.
  testutil::ScopedFdLimit limit(static_cast<rlim_t>(testutil::OpenFds() + kReaders));
  ASSERT_TRUE(limit.ok());
  Start([this](ResponseWriter& w, const Request& r) { ServeFile(w, r, file); }, limits,
        [](const Request& r) { return r.header.Get("X-Caller").empty() ? Caller{} : Caller{Caller::kSignedIn, "first"}; });
  const std::string got = readers.Report();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kReaders + 1)) << "the readers did not report in time";
  const auto count = [&](char what) { return std::count(got.begin(), got.end() - 1, what); };
  const auto st = server->Stats();
  EXPECT_EQ(count(kNotFound), 0) << "answered 404 for a file that is there";
  // Those with no answer gave their places to later ones of their caller.
  EXPECT_LE(static_cast<std::size_t>(count(kNothing)), st.displaced) << "readers with no answer";
  EXPECT_EQ(std::count(got.begin(), got.begin() + kFirst, kAnswered), kFirst) << got.substr(0, kFirst);
  EXPECT_GT(static_cast<std::size_t>(count(kAtTheCap)) + st.displaced, 0u) << "the limit did not bound the connections";
  EXPECT_EQ(got.back(), 'w') << "a file answer did not come whole, in order";
  EXPECT_EQ(static_cast<long>(st.refused), count(kAtTheCap));
  EXPECT_EQ(Logged().find("accept error"), std::string::npos) << Logged();
  std::printf("%ld files, %ld file answers 503, %ld connections refused, %zu gave their places\n", count(kAnswered),
              count(kUnavailable), count(kAtTheCap), st.displaced);
  readers.Release();
  EXPECT_TRUE(WaitFor([&] { return server->Stats().connections == 0; })) << server->Stats().connections;
  Stop();
}

// A connection holds one descriptor, its socket, until it sends a file:
// under a limit of 1,024 the cap leaves 900 API connections open at once,
// all served.
TEST_F(FileAnswers, UnderALimitOf1024NineHundredApiConnectionsAreServedAtOnce) {
  constexpr int kClients = 900;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < kClients + 64) GTEST_SKIP() << "needs " << kClients + 64 << " descriptors";
  auto ln = ListenUnix(sock);
  ASSERT_TRUE(ln) << ln.error().Text();
  listener = std::move(*ln);
  Clients clients;
  ASSERT_TRUE(clients.Run(sock, "GET /api HTTP/1.1\r\nHost: x\r\n\r\n", kClients, 0, false));
  testutil::ScopedFdLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  ASSERT_LT(testutil::OpenFds(), 48) << "the test's own descriptors leave the server too few";
  Start([](ResponseWriter& w, const Request&) { w.Write("ok"); }, Limits{});
  const std::string got = clients.Report();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kClients + 1)) << "the clients did not report in time";
  EXPECT_EQ(std::count(got.begin(), got.end() - 1, kAnswered), kClients)
      << std::count(got.begin(), got.end() - 1, kAtTheCap) << " refused at the cap";
  EXPECT_EQ(server->Stats().refused, 0u);
  EXPECT_EQ(server->Stats().connections, static_cast<std::size_t>(kClients));  // all open still
  clients.Release();
  EXPECT_TRUE(WaitFor([&] { return server->Stats().connections == 0; })) << server->Stats().connections;
  Stop();
}

// A client's socket in this process, closed on every path.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// An answer's head and as much of its body as its Content-Length says, at
// most `most` bytes of it, going on from what came of it before (got);
// less when the peer closes or 20 s pass.
std::string ReadAnswer(int fd, std::size_t most = 4096, std::string got = {}) {
  char buf[4096];
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (const std::size_t head = got.find("\r\n\r\n"); head != std::string::npos) {
      std::size_t length = 0;
      if (const std::size_t at = got.find("Content-Length: "); at != std::string::npos && at < head) {
        length = std::strtoull(got.c_str() + at + 16, nullptr, 10);
      }
      if (got.size() >= head + 4 + std::min(length, most)) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The cap counts a descriptor a connection; a file answer's own comes out
// of what the open connections leave outside the heads' room. With the
// seats all taken a file is answered 503 (never 404); with one closed the
// file goes out, and while it holds that descriptor a new connection of the
// same caller takes the place of its quietest idle one, never of the one
// sending the file; once the file is sent, its descriptor is back.
TEST_F(FileAnswers, AFileAnswerTakesWhatTheOpenConnectionsLeaveAndPastItIsUnavailable) {
  auto ln = ListenUnix(sock);
  ASSERT_TRUE(ln) << ln.error().Text();
  listener = std::move(*ln);
  Limits limits;
  limits.writeTimeout = 60s;
  // The server takes its cap from a low limit; this process's clients then
  // have the old limit back, so their sockets leave the server's alone.
  auto limit = std::make_unique<testutil::ScopedFdLimit>(static_cast<rlim_t>(testutil::OpenFds() + 64 + 48));
  ASSERT_TRUE(limit->ok());
  Start(
      [this](ResponseWriter& w, const Request& r) {
        if (r.path == "/ui.js") return ServeFile(w, r, file);
        w.Write("ok");
      },
      limits);
  const std::string api = "GET /api HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string ui = "GET /ui.js HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    Socket first(testutil::Dial(sock));
    ASSERT_TRUE(testutil::SendAll(first.fd, api));
    ASSERT_NE(ReadAnswer(first.fd).find("\r\n\r\nok"), std::string::npos);  // serving: the cap is set
  }
  ASSERT_TRUE(WaitFor([&] { return server->Stats().connections == 0; }));
  limit.reset();
  const auto closed = [](const Socket& c) {
    pollfd p{c.fd, POLLIN, 0};
    char b;
    return ::poll(&p, 1, 0) == 1 && ::recv(c.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  };
  // Connections, each answered, until one takes the place of another: the
  // seats are all taken.
  std::vector<Socket> open;
  for (int i = 0; i < 200 && server->Stats().displaced == 0; ++i) {
    Socket c(testutil::Dial(sock));
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(testutil::SendAll(c.fd, api));
    const std::string got = ReadAnswer(c.fd);
    ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    open.push_back(std::move(c));
  }
  ASSERT_EQ(server->Stats().displaced, 1u);
  // The one heard from longest ago, the first, made way.
  ASSERT_TRUE(WaitFor([&] { return closed(open.front()); }));
  open.erase(open.begin());
  ASSERT_GE(open.size(), 40u);  // about one descriptor a connection
  EXPECT_TRUE(WaitFor([&] { return server->Stats().connections == open.size(); }));
  // No descriptor is left for a file answer.
  ASSERT_TRUE(testutil::SendAll(open[0].fd, ui));
  const std::string past = ReadAnswer(open[0].fd);
  EXPECT_EQ(past.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << past;
  EXPECT_NE(past.find("Retry-After: 1"), std::string::npos) << past;
  EXPECT_NE(past.find("the file cannot be sent now"), std::string::npos) << past;
  // One connection less: the file goes out, holding that descriptor while
  // its client reads only the head.
  open.pop_back();
  ASSERT_TRUE(WaitFor([&] { return server->Stats().connections == open.size(); }));
  ASSERT_TRUE(testutil::SendAll(open[1].fd, ui));
  std::string sent = ReadAnswer(open[1].fd, 0);
  ASSERT_EQ(sent.rfind("HTTP/1.1 200 OK", 0), 0u) << sent.substr(0, 200);
  {
    // The one heard from longest ago makes way: neither the one refused
    // the file nor the one sending it, heard from since.
    Socket late(testutil::Dial(sock));
    ASSERT_GE(late.fd, 0);
    ASSERT_TRUE(testutil::SendAll(late.fd, api));
    const std::string got = ReadAnswer(late.fd);
    EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
    EXPECT_EQ(server->Stats().displaced, 2u);
    EXPECT_TRUE(WaitFor([&] { return closed(open[2]); }));
    EXPECT_FALSE(closed(open[0]));
    EXPECT_FALSE(closed(open[1]));
  }
  EXPECT_EQ(server->Stats().refused, 0u);
  // The whole file read: its descriptor is back.
  sent = ReadAnswer(open[1].fd, kFile, std::move(sent));
  EXPECT_EQ(sent.size() - (sent.find("\r\n\r\n") + 4), kFile);
  Socket after(testutil::Dial(sock));
  ASSERT_GE(after.fd, 0);
  ASSERT_TRUE(testutil::SendAll(after.fd, api));
  EXPECT_NE(ReadAnswer(after.fd).find("\r\n\r\nok"), std::string::npos);
  EXPECT_EQ(Logged().find("accept error"), std::string::npos) << Logged();
}

// A file answer that cannot have a descriptor of its own (the table is full
// once the handler opened the file) goes out from the handler instead,
// every byte of it.
TEST_F(FileAnswers, OneThatCannotHaveItsOwnDescriptorGoesOutFromTheHandler) {
  auto ln = ListenUnix(sock);
  ASSERT_TRUE(ln) << ln.error().Text();
  listener = std::move(*ln);
  std::atomic<bool> filled{false};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        // The first answer with the table open: the sanitizer build's check
        // of a virtual call's target needs a descriptor the first time it
        // meets the writer's type.
        if (r.path == "/first") return ServeFile(w, r, file);
        testutil::FullFdTable full(1);  // the handler's open takes the last one
        filled = full.full();
        ServeFile(w, r, file);
      },
      Limits{});
  struct Socket {
    int fd;
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } c{testutil::Dial(sock)};
  ASSERT_GE(c.fd, 0);
  // An answer of the whole file, read to its end (or the peer's close).
  const auto ask = [&](const std::string& request) {
    std::string got;
    if (!testutil::SendAll(c.fd, request)) return got;
    char buf[64 * 1024];
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      const std::size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() >= head + 4 + kFile) break;
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  ASSERT_EQ(ask("GET /first HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  const std::string got = ask("GET /ui.js HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(filled.load());
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
  const std::size_t body = got.find("\r\n\r\n") + 4;
  ASSERT_EQ(got.size() - body, kFile);
  bool inOrder = true;
  for (std::size_t i = 0; i < kFile; ++i) inOrder = inOrder && got[body + i] == FileByte(i);
  EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace zelc::http::descriptors
